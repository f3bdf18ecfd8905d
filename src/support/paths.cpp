// Locations of home, settings, socket, log and work folders, and the local API switch.
#include "support/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/lowercase.hpp"
#include "support/utf8.hpp"

namespace support::paths {

namespace {
// Works out each location and the local API switch from the environment at the time of the call;
// nothing is cached and no folder is created. An unset or empty variable counts as absent and
// leads to a default under the home folder. An empty path from env_dir is the signal for that, so
// its callers test empty() before they append anything.
std::filesystem::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  std::filesystem::path p(v);
  // XDG requires absolute paths; a relative one is ignored.
  return p.is_absolute() ? p : std::filesystem::path{};
}

// The UTF-8 forms of the Unicode white-space characters.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// White space may be mixed in any order, so passes over the table repeat until one removes
// nothing: "\t \t1" loses a tab and the blank in the first pass, the second tab in the next. The
// result is a view into the caller's bytes.
std::string_view trim_white_space(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (const std::string_view ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        again = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return s;
}
}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // The entry belongs to the C library and a later lookup may overwrite it; returning the name as
  // a path copies it at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                  *pw->pw_dir != '\0') {
    return pw->pw_dir;
  }
  return ".";
}

std::filesystem::path velk_base_dir() { return home_dir() / ".velk-code"; }

std::filesystem::path ostrel_socket_path() { return velk_base_dir() / "sockets" / "ostrel"; }

std::filesystem::path logs_dir() {
  auto base = env_dir("XDG_DATA_HOME");
  if (base.empty()) base = home_dir() / ".local" / "share";
  return base / "velk-code" / "logs";
}

std::filesystem::path work_dir() {
  auto base = env_dir("XDG_CACHE_HOME");
  if (base.empty()) base = home_dir() / ".cache";
  return base / ".velk-code";
}

bool is_local_api() {
  const char* v = std::getenv("LOCAL_API");
  // Validity comes first because the trimming compares raw bytes: in valid UTF-8 a match at either
  // end is a whole character. An invalid value counts as off, and so does "yes".
  if (v == nullptr || !support::utf8::is_valid(v)) return false;
  const std::string s = support::text::to_lower_ascii(trim_white_space(v));
  return s == "true" || s == "1";
}

}  // namespace support::paths
