// Extension host commands: registration, manifest info, connected editors, configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/app_handle.hpp"
#include "support/error.hpp"
#include "tovik/ipc_server.hpp"

namespace support::record {
struct Spec;
}
namespace extension::manifest {
struct ExtensionManifest;
}
namespace bridge::process_manager {
class ProcessManager;
}

// The front end's view of the extension host: registration of socket extensions, their
// manifests and UI bundles, the connected editors and the extension configuration file.
namespace commands::extensions {

// The manifest as the front end sees it: no paths, no program, no domains. Written with the
// members in declaration order; a value that is not given is written as null.
struct PanelInfo {
  std::string id;
  std::string title;
  std::string location;
  std::optional<std::string> icon;
  std::optional<std::int32_t> order;

  static const support::record::Spec& record_spec();
};

struct ScreenInfo {
  std::string id;
  std::string title;
  std::string menu_path;
  std::string route;
  std::optional<std::string> icon;

  static const support::record::Spec& record_spec();
};

struct WebComponentInfo {
  bool enabled = false;
  std::vector<PanelInfo> panels;
  std::vector<ScreenInfo> screens;

  static const support::record::Spec& record_spec();
};

struct SettingsInfo {
  bool enabled = false;
  std::string title;
  std::optional<std::string> icon;
  std::optional<std::string> web_component;

  static const support::record::Spec& record_spec();
};

struct UIConfigInfo {
  std::optional<WebComponentInfo> web_component;
  std::optional<SettingsInfo> settings;

  static const support::record::Spec& record_spec();
};

struct ExtensionManifestInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::optional<UIConfigInfo> ui;

  static const support::record::Spec& record_spec();
};

ExtensionManifestInfo to_manifest_info(const extension::manifest::ExtensionManifest& manifest);
// Compact-ready JSON with the members in their fixed order.
nlohmann::ordered_json to_json(const ExtensionManifestInfo& info);

// Called by the socket server with a socket extension's handshake `data`: records the
// extension in the domain router, keeps its UI bundle and tells the front end
// ("extension:registered"). A failure leaves nothing registered or stored.
tovik::ipc_server::RegistrationCallback create_registration_callback(
    bridge::AppHandle app, std::shared_ptr<bridge::process_manager::ProcessManager> pm);
// Called when the extension's last connection ends; never fails ("extension:unregistered").
tovik::ipc_server::UnregistrationCallback create_unregistration_callback(
    bridge::AppHandle app, std::shared_ptr<bridge::process_manager::ProcessManager> pm);

// [{clientType, quvId}] of the connected editors.
nlohmann::json get_connected_toviks(bridge::process_manager::ProcessManager& pm);

// The text of the data directory's `config` file; nothing when there is no such file.
support::Result<std::optional<std::string>> read_extension_config();

// One info record per registered extension; empty before the router exists.
nlohmann::ordered_json get_extension_manifests(bridge::process_manager::ProcessManager& pm);

// The bundle the extension sent in its handshake, else the bundle file of its enabled web
// component, which must lie inside the extension's own folder.
support::Result<std::string> get_extension_ui_bundle(const std::string& extension_id,
                                                     bridge::process_manager::ProcessManager& pm);

}  // namespace commands::extensions
