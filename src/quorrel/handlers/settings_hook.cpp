// Installing the agent's Stop hook in its settings and reporting whether it is there.
#include "quorrel/handlers/settings_hook.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/settings_hook.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::settings_hook {

using nlohmann::json;
namespace service = services::settings_hook;

namespace {
QuorrelResponse respond(const IpcMessage& msg, json data) {
  return QuorrelResponse{msg.domain, msg.action, std::move(data), msg.quv, msg.agent_id};
}
std::string path_text(const std::filesystem::path& path) { return support::utf8::lossy(path.native()); }
}  // namespace

support::Result<QuorrelResponse> InstallHandler::handle(const IpcMessage& msg) {
  auto path = service::claude_settings_path();
  if (!path.ok()) return path.error();
  auto outcome = service::install_at(*path);
  if (!outcome.ok()) return outcome.error();
  spdlog::info("settings-hook:install path={} already_present={}", path_text(outcome->settings_path),
               outcome->already_present);
  return respond(msg, json{{"installed", outcome->installed},
                           {"settingsPath", path_text(outcome->settings_path)},
                           {"alreadyPresent", outcome->already_present}});
}

support::Result<QuorrelResponse> StatusHandler::handle(const IpcMessage& msg) {
  auto path = service::claude_settings_path();
  if (!path.ok()) return path.error();
  auto outcome = service::status_at(*path);
  if (!outcome.ok()) return outcome.error();
  return respond(msg, json{{"installed", outcome->installed},
                           {"settingsPath", path_text(outcome->settings_path)},
                           {"settingsExists", outcome->settings_exists}});
}

support::Result<json> handle_settings_hook(state::QuorrelState&, const IpcMessage& msg) {
  if (msg.action == "install") return reply_data(InstallHandler().handle(msg));
  if (msg.action == "status") return reply_data(StatusHandler().handle(msg));
  return support::make_error("Unknown settings-hook action: {}", msg.action);
}

}  // namespace quorrel::handlers::settings_hook
