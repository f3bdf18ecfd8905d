// Build-time application context: version parsing, updater settings, default window icon.
#include "shell/context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include "shell/grants.hpp"
#include "support/number.hpp"
#include "version.hpp"

namespace shell {

namespace {

// Assembles the application context from compiled-in constants and refuses to go on when one of
// them is malformed. build_context fills the structure and throws on a bad address, version or
// grant; build_context_on_thread runs it on a thread with a larger stack and turns such a throw
// into a message and exit status 101. The plug-in settings are written as JSON and read back by
// updater() and deep_link_schemes(), so the key names on both sides have to change together.
constexpr const char* kProductName = velk::kProductName;
// The build's one version, set in CMake.
constexpr const char* kVersion = velk::kVersion;
constexpr const char* kIdentifier = "dev.velkcode.desktop";
constexpr const char* kDevUrl = "http://localhost:1420/";
constexpr const char* kAuthors = "support@velkcode.dev";
constexpr const char* kUpdateEndpoint = "https://updates.velkcode.dev/updates.json";
// Base64 of the minisign public-key file that release signatures are checked against.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUVDNkMzMDk4MTk5QjFGNQpSV1Qxc1ptQkNjUEdYbzd3"
    "L1lHZU9xTC81czRaTFpuMnlQQmFMNDNvWW1pRUhxbDZGYlN6TjRySQo=";
constexpr std::size_t kBuilderStack = 8u * 1024 * 1024;

std::optional<int> number(std::string_view text) {
  // Leading zeros are refused, so "0" passes this test and "01" does not. Nine digits at most
  // keeps the largest value, 999999999, within an int.
  if ((text.size() > 1 && text[0] == '0') || text.size() > 9) return std::nullopt;
  const auto value = support::number::parse_unsigned<unsigned>(text, support::number::Plus::refused);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// A URL of the form scheme://host[:port]/path; enough to refuse a malformed constant.
bool plausible_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  return url.size() > sep + 3;
}

}  // namespace

support::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part comes off first because it may hold a dash of its own: "1.2.3+a-b" gives build
  // "a-b" and no pre-release, while looking for the dash first would split inside the build.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return support::make_error("invalid version {}", text);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre_release.empty()) return support::make_error("invalid version {}", text);
  }
  int* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const std::string_view piece = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return support::make_error("invalid version {}", text);
    auto n = number(piece);
    if (!n) return support::make_error("invalid version {}", text);
    *parts[i] = *n;
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

std::vector<std::uint8_t> default_window_icon() {
  constexpr int size = 32;
  std::vector<std::uint8_t> rgba(size * size * 4, 0);
  // A filled disc, its edge softened by the alpha channel; the corners stay transparent.
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double d = std::hypot(x + 0.5 - size / 2.0, y + 0.5 - size / 2.0);
      // Coverage falls from 1 to 0 between 14 and 15 pixels from the icon's centre. Pixel (1, 16)
      // lies about 14.51 away, so its coverage is 0.49 and its alpha 125; the corner (0, 0), about
      // 21.9 away, clamps to 0.
      const double cover = std::clamp(15.0 - d, 0.0, 1.0);
      auto* px = &rgba[static_cast<std::size_t>((y * size + x) * 4)];
      px[0] = 0x7f;
      px[1] = 0xb4;
      px[2] = 0xff;
      px[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
    }
  }
  return rgba;
}

UpdaterSettings AppContext::updater() const {
  UpdaterSettings settings;
  // at() throws on a missing key, where operator[] on a const object would be undefined behaviour.
  const auto& u = plugins.at("updater");
  for (const auto& e : u.at("endpoints")) settings.endpoints.push_back(e.get<std::string>());
  settings.pubkey = u.at("pubkey").get<std::string>();
  settings.windows_install_mode = u.at("windows").at("installMode").get<std::string>();
  return settings;
}

std::vector<std::string> AppContext::deep_link_schemes() const {
  return plugins.at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
}

AppContext build_context(const assets::AssetTable& assets) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kVersion;
  ctx.identifier = kIdentifier;
  ctx.window.label = "main";
  ctx.window.title = kProductName;
  ctx.window.width = 1200;
  ctx.window.height = 900;
  ctx.window.dark_theme = true;
  ctx.window.resizable = true;
  // Must match the size in default_window_icon, whose 32 * 32 * 4 = 4096 bytes carry no dimensions
  // of their own.
  ctx.window.icon_size = 32;
  ctx.window.icon_rgba = default_window_icon();
  if (!plausible_url(kDevUrl)) throw std::runtime_error("the development address does not parse");
  ctx.dev_url = kDevUrl;
  ctx.frontend_dist = "../dist";
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};

  ctx.plugins = nlohmann::ordered_json::object();
  ctx.plugins["deep-link"] = {{"desktop", {{"schemes", {"velkcode"}}}}};
  ctx.plugins["updater"] = {{"windows", {{"installMode", "passive"}}},
                            {"pubkey", kUpdaterPubkey},
                            {"endpoints", {kUpdateEndpoint}}};

  auto version = parse_semver(kVersion);
  if (!version.ok()) throw std::runtime_error(version.error().message());
  ctx.package = {kProductName, *version, kAuthors, kProductName, "VelkCode"};

  ctx.grants = &grants::GrantTable::built_in();
  for (const auto& [key, list] : ctx.grants->allowed()) {
    for (const auto& grant : list) {
      if (grant.windows.empty() && grant.webviews.empty()) {
        throw std::runtime_error("grant " + key + " names no window");
      }
    }
  }
  // Just the address is kept, so the table must outlive the context.
  ctx.assets = &assets;
  return ctx;
}

AppContext build_context_on_thread(const assets::AssetTable& assets) {
  struct Job {
    const assets::AssetTable* assets;
    std::optional<AppContext> context;
    std::string failure;
  } job{&assets, std::nullopt, {}};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kBuilderStack);
  pthread_t thread;
  // A pthread is used directly because std::thread has no way to set the stack size.
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        // An exception leaving the thread's start function would end the process before the
        // message below, so its text is carried out in the job instead.
        try {
          j->context = build_context(*j->assets);
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fprintf(stderr, "The application context could not be created: no thread\n");
    std::exit(101);
  }
  // job lives on this stack and the thread writes to it, so the join must come before it is read
  // or goes out of scope.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "The application context panicked during creation: %s\n",
                 job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace shell
