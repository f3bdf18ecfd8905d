// Socket extension registration, manifest info records and extension front-end commands.
#include "commands/extension_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "extension/loader.hpp"
#include "extension/manifest.hpp"
#include "extension/router.hpp"
#include "support/console.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

namespace commands::extensions {

namespace rec = support::record;
using extension::manifest::ExtensionManifest;
using nlohmann::json;
using bridge::process_manager::ProcessManager;
using rec::field;
using rec::null_when_none;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;

using support::console::out_line;

namespace {

// A path the way error texts show it: in double quotes, special characters escaped.
std::string shown_quoted(const std::filesystem::path& path) {
  // The replace handler turns bytes that are not UTF-8 into U+FFFD, where the default handler
  // would throw while an error text is being built. A file named a"b is shown as "a\"b", and
  // non-ASCII letters stay readable because ensure_ascii is false.
  return json(path.string()).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The whole file as UTF-8 text; the error is the system's text alone.
Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread may start while the file
  // is being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  std::string content;
  struct stat st{};
  // Failures past this point are kept here instead of returned, so that one close below serves all
  // of them and cannot overwrite the errno that is reported.
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    // Opening a directory read-only succeeds on POSIX systems, so the error is set by hand to
    // report it in the system's words.
    err = EISDIR;
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal that interrupts the read before any byte arrives is no failure; the same read
        // is tried again.
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      // The end is found by a read of zero bytes, not by the size from fstat, so a file that grows
      // meanwhile is still read to its end.
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Content read before a failure is dropped: callers get the whole file or an error.
  if (err != 0) return Error(std::strerror(err));
  // Checked on the joined content, not per buffer, because a character of several bytes may
  // straddle a 65536-byte boundary.
  if (!support::utf8::is_valid(content)) return Error("stream did not contain valid UTF-8");
  return content;
}

}  // namespace

// ---- Info records ----------------------------------------------------------------------

const rec::Spec& PanelInfo::record_spec() {
  using R = PanelInfo;
  // Built on the first call and shared by later ones; C++ initialises it once even when threads
  // race. The quoted names are the JSON keys, so renaming a C++ member leaves the front end's
  // format alone, while changing a string or the order of the entries alters it.
  static const rec::Spec spec{"PanelInfo",
                              {
                                  field<&R::id>("id"),
                                  field<&R::title>("title"),
                                  field<&R::location>("location"),
                                  field<&R::icon>("icon", null_when_none),
                                  field<&R::order>("order", null_when_none),
                              }};
  return spec;
}

const rec::Spec& ScreenInfo::record_spec() {
  using R = ScreenInfo;
  // Keys inside these records are in snake case, such as menu_path, unlike the camel case
  // extensionId of the events sent below.
  static const rec::Spec spec{"ScreenInfo",
                              {
                                  field<&R::id>("id"),
                                  field<&R::title>("title"),
                                  field<&R::menu_path>("menu_path"),
                                  field<&R::route>("route"),
                                  field<&R::icon>("icon", null_when_none),
                              }};
  return spec;
}

const rec::Spec& WebComponentInfo::record_spec() {
  using R = WebComponentInfo;
  // panels and screens are lists of records with specs of their own. They carry no null_when_none,
  // since a vector has no absent state.
  static const rec::Spec spec{"WebComponentInfo",
                              {
                                  field<&R::enabled>("enabled"),
                                  field<&R::panels>("panels"),
                                  field<&R::screens>("screens"),
                              }};
  return spec;
}

const rec::Spec& SettingsInfo::record_spec() {
  using R = SettingsInfo;
  // web_component is a plain optional string here, whereas the key of the same name in
  // UIConfigInfo holds a whole WebComponentInfo record.
  static const rec::Spec spec{"SettingsInfo",
                              {
                                  field<&R::enabled>("enabled"),
                                  field<&R::title>("title"),
                                  field<&R::icon>("icon", null_when_none),
                                  field<&R::web_component>("web_component", null_when_none),
                              }};
  return spec;
}

const rec::Spec& UIConfigInfo::record_spec() {
  using R = UIConfigInfo;
  static const rec::Spec spec{"UIConfigInfo",
                              {
                                  field<&R::web_component>("web_component", null_when_none),
                                  field<&R::settings>("settings", null_when_none),
                              }};
  return spec;
}

const rec::Spec& ExtensionManifestInfo::record_spec() {
  using R = ExtensionManifestInfo;
  static const rec::Spec spec{"ExtensionManifestInfo",
                              {
                                  field<&R::id>("id"),
                                  field<&R::name>("name"),
                                  field<&R::version>("version"),
                                  field<&R::description>("description"),
                                  field<&R::ui>("ui", null_when_none),
                              }};
  return spec;
}

ExtensionManifestInfo to_manifest_info(const ExtensionManifest& manifest) {
  // The values are matched to the struct by position. These four are strings, so swapping two of
  // them here, or reordering the members in the header, would still compile and mix up the output.
  ExtensionManifestInfo info{manifest.id, manifest.name, manifest.version, manifest.description,
                             std::nullopt};
  if (!manifest.ui) return info;
  UIConfigInfo ui;
  // The component's path is left behind on purpose of the front end's view; what is taken over is
  // copied, so the result does not depend on the manifest's lifetime.
  if (const auto& wc = manifest.ui->web_component) {
    WebComponentInfo web{wc->enabled, {}, {}};
    for (const auto& p : wc->panels)
      web.panels.push_back({p.id, p.title, p.location, p.icon, p.order});
    // Positional as well: a new member in ScreenInfo has to be added at the matching place here
    // and in its record_spec.
    for (const auto& s : wc->screens)
      web.screens.push_back({s.id, s.title, s.menu_path, s.route, s.icon});
    ui.web_component = std::move(web);
  }
  if (const auto& s = manifest.ui->settings)
    ui.settings = SettingsInfo{s->enabled, s->title, s->icon, s->web_component};
  // Set even when both parts are absent, so an empty UI section stays distinct from none: the
  // first is written as an object with web_component and settings null, the second as ui null.
  info.ui = std::move(ui);
  return info;
}

// ordered_json keeps the order of the spec; the plain json type would sort the keys and put
// description before id.
nlohmann::ordered_json to_json(const ExtensionManifestInfo& info) { return rec::write(info); }

// ---- Registration ----------------------------------------------------------------------

tovik::ipc_server::RegistrationCallback create_registration_callback(
    bridge::AppHandle app, std::shared_ptr<ProcessManager> pm) {
  // The callback holds a weak pointer, so keeping it in the socket server does not keep the
  // process manager alive. The shared pointer locked on each call then holds the manager for the
  // length of that call.
  return [app = std::move(app), weak = std::weak_ptr<ProcessManager>(pm)](const json& data) -> Status {
    const auto pm = weak.lock();
    if (!pm) return Error("Shutdown in progress");
    // For data that is not an object the iterator is just a placeholder; the next condition tests
    // is_object first and so does not dereference it.
    const auto id_it = data.is_object() ? data.find("extensionId") : data.end();
    if (!data.is_object() || id_it == data.end() || !id_it->is_string())
      return Error("Missing extensionId in handshake");
    const std::string extension_id = id_it->get<std::string>();
    // The id names the extension's folder, below which its bundle file is looked for.
    if (!support::fs::is_safe_name_component(extension_id))
      return make_error("Invalid extensionId in handshake: {}", shown_quoted(extension_id));

    // Without a manifest the extension serves no domain; its screen is still kept and announced.
    if (const auto manifest_it = data.find("manifest"); manifest_it != data.end()) {
      // Parsing and the id comparison come before the first write to shared state, which is why a
      // rejected handshake leaves no trace. A manifest key that is present but null still goes to
      // read_manifest; a missing key skips the block.
      auto manifest = extension::manifest::read_manifest(*manifest_it);
      if (!manifest)
        return make_error("Failed to parse extension manifest: {}", manifest.error().message());
      // One id for the router entry, the bundle and the unregistration: an extension cannot
      // take over another one's registration by naming it in its manifest.
      if (manifest->id != extension_id)
        return make_error("Extension manifest id '{}' does not match extensionId '{}'",
                          manifest->id, extension_id);
      out_line("Registering socket extension manifest: {} ({})", manifest->name, extension_id);

      auto record = std::make_shared<extension::loader::Extension>();
      record->id = extension_id;
      record->path = extension::loader::socket_extension_path(extension_id);
      // Copied before the manifest is moved into the record on the next line; read afterwards, the
      // list could already be empty.
      const std::vector<std::string> subscribe = manifest->domains.subscribe;
      record->manifest = std::move(*manifest);
      // Held to the end of this block, so the registration and the logged total belong together.
      // It is released before ui_bundles is locked; the two locks are not held at the same time
      // anywhere here, which rules out a deadlock from opposite lock orders.
      auto router = pm->router.lock();
      // While there is no router the manifest goes unrecorded, yet the handshake succeeds and the
      // bundle and event below still follow.
      if (router->has_value()) {
        (*router)->register_extension({extension_id, subscribe, std::move(record)});
        out_line("Extension {} registered in DomainRouter ({} total)", extension_id,
                 (*router)->extension_ids().size());
      }
    }

    const auto bundle_it = data.find("uiBundle");
    // A uiBundle of another type is ignored, not rejected, and leaves a bundle stored earlier
    // under this id in place.
    if (bundle_it != data.end() && bundle_it->is_string()) {
      // Taken by reference because a bundle can be large; the one copy is made on storing it,
      // which replaces an earlier bundle of the same id.
      const auto& bundle = bundle_it->get_ref<const std::string&>();
      out_line("Storing UI bundle for extension {} ({} bytes)", extension_id, bundle.size());
      (*pm->ui_bundles.lock())[extension_id] = bundle;
    }

    // Sent last and with both locks released, so a front end that answers the event by asking for
    // manifests or the bundle finds them in place.
    app.emit_quietly("extension:registered", {{"extensionId", extension_id}});
    return {};
  };
}

tovik::ipc_server::UnregistrationCallback create_unregistration_callback(
    bridge::AppHandle app, std::shared_ptr<ProcessManager> pm) {
  return [app = std::move(app), weak = std::weak_ptr<ProcessManager>(pm)](const std::string& extension_id) {
    const auto pm = weak.lock();
    // With the process manager gone its maps are gone too, so there is nothing to remove and no
    // event is sent.
    if (!pm) return;
    out_line("Unregistering socket extension: {}", extension_id);
    // The lock is a temporary that ends with this statement, before the router is locked. Erasing
    // an id without a bundle does nothing.
    pm->ui_bundles.lock()->erase(extension_id);
    {
      // The braces release the router before the event goes out.
      auto router = pm->router.lock();
      if (router->has_value()) {
        (*router)->remove_extension(extension_id);
        out_line("Extension {} removed from DomainRouter ({} remaining)", extension_id,
                 (*router)->extension_ids().size());
      }
    }
    // Sent even when there was no router or no stored bundle, since an extension without a
    // manifest was announced too.
    app.emit_quietly("extension:unregistered", {{"extensionId", extension_id}});
  };
}

// ---- Commands --------------------------------------------------------------------------

json get_connected_toviks(ProcessManager& pm) {
  // Starts as an array so that no clients gives [] and not null.
  json out = json::array();
  // Held through the loop, whose bindings refer into the map.
  auto clients = pm.connected_clients.lock();
  for (const auto& [quv, client_type] : *clients)
    out.push_back({{"clientType", client_type}, {"quvId", quv}});
  return out;
}

Result<std::optional<std::string>> read_extension_config() {
  const std::filesystem::path path = support::paths::velk_base_dir() / "config";
  struct stat st{};
  // Having no config is a normal result, an empty optional. A path that passes this test but is a
  // directory, is not UTF-8 or vanishes before it is opened ends in the error below.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  auto text = read_utf8_file(path);
  if (!text) return make_error("Failed to read config file: {}", text.error().message());
  return std::optional<std::string>(std::move(*text));
}

nlohmann::ordered_json get_extension_manifests(ProcessManager& pm) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Kept until the return, because the loop reads the records in place.
  auto router = pm.router.lock();
  if (!router->has_value()) return out;
  for (const auto& [id, record] : (*router)->extensions()) {
    // An entry without a record has no manifest to show and is passed over;
    // get_extension_ui_bundle reports such an entry as not found.
    if (record) out.push_back(to_json(to_manifest_info(record->manifest)));
  }
  return out;
}

Result<std::string> get_extension_ui_bundle(const std::string& extension_id,
                                            ProcessManager& pm) {
  {
    // The text is copied into the result before the lock ends. A hit returns without looking at
    // the router or the manifest.
    auto bundles = pm.ui_bundles.lock();
    if (auto it = bundles->find(extension_id); it != bundles->end()) return it->second;
  }

  // Stays locked to the end, file read included, because registry, ext and wc below are references
  // into what the router holds.
  auto router = pm.router.lock();
  if (!router->has_value()) return Error("Router not initialized");
  const auto& registry = (*router)->extensions();
  const auto it = registry.find(extension_id);
  if (it == registry.end() || !it->second)
    return make_error("Extension '{}' not found", extension_id);
  const extension::loader::Extension& ext = *it->second;
  if (!ext.manifest.ui) return make_error("Extension '{}' has no UI config", extension_id);
  const auto& wc = ext.manifest.ui->web_component;
  if (!wc) return make_error("Extension '{}' has no web component config", extension_id);
  if (!wc->enabled) return make_error("Extension '{}' web component is disabled", extension_id);

  // The manifest comes from the extension itself: its bundle path may not leave its folder.
  auto file = support::fs::confine(ext.path, wc->path);
  // A path such as ../other/main.js, which climbs into a neighbouring extension's folder, ends
  // here. The read below uses the path that confine returned, not a second join of the same parts.
  if (!file)
    return make_error("Extension '{}' UI bundle path {} is outside the extension's folder",
                      extension_id, shown_quoted(wc->path));
  auto text = read_utf8_file(*file);
  if (!text)
    return make_error("Failed to read UI bundle at {}: {}", shown_quoted(*file), text.error().message());
  return std::move(*text);
}

}  // namespace commands::extensions
