// Installing the agent's Stop hook in its settings and reporting whether it is there.
#include "quorrel/handlers/settings_hook.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/services/settings_hook.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::settings_hook {

using nlohmann::json;
namespace service = services::settings_hook;

namespace {
// Installs the Stop hook in the agent's settings file or reports on it. Both actions first ask the
// service for the settings path, then work on that path, and either step's error ends the request.
// Paths pass through a lossy UTF-8 conversion, because nlohmann's dump throws by default on text
// that is not valid UTF-8.
std::string path_text(const std::filesystem::path& path) { return support::utf8::lossy(path.native()); }

state::Outcome install(state::QuorrelState&, const IpcMessage&) {
  auto path = service::claude_settings_path();
  if (!path.ok()) return path.error();
  auto outcome = service::install_at(*path);
  if (!outcome.ok()) return outcome.error();
  spdlog::info("settings-hook:install path={} already_present={}", path_text(outcome->settings_path),
               outcome->already_present);
  // A hook that was there before is reported through alreadyPresent, not as an error.
  return json{{"installed", outcome->installed},
              {"settingsPath", path_text(outcome->settings_path)},
              {"alreadyPresent", outcome->already_present}};
}

state::Outcome status(state::QuorrelState&, const IpcMessage&) {
  auto path = service::claude_settings_path();
  if (!path.ok()) return path.error();
  auto outcome = service::status_at(*path);
  if (!outcome.ok()) return outcome.error();
  // settingsExists lets the client tell a missing settings file from one that merely lacks the
  // hook.
  return json{{"installed", outcome->installed},
              {"settingsPath", path_text(outcome->settings_path)},
              {"settingsExists", outcome->settings_exists}};
}

}  // namespace

void bind_actions(state::Binder& binder) {
  binder.bind("settings-hook", "install", install);
  binder.bind("settings-hook", "status", status);
}

}  // namespace quorrel::handlers::settings_hook
