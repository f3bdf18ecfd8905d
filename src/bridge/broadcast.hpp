// Messages to every interested client that are not replies to that client.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bridge/app_handle.hpp"
#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}

// Messages to every interested client that are not replies to that client.
namespace bridge::broadcast {

// The sign-in state as {authenticated, user, tokens}, from the bridge's source of it (the
// engine's own cloud client unless the bridge was given another), taking the engine mutex.
nlohmann::json auth_snapshot(process_manager::ProcessManager& pm);

support::Status broadcast_auth_info(process_manager::ProcessManager& pm);
support::Status broadcast_to_tovik(process_manager::ProcessManager& pm, const std::string& domain,
                                   const std::string& action, const nlohmann::json& data);
support::Status broadcast_head_changed(process_manager::ProcessManager& pm,
                                       const std::string& origin, const std::string& old_sha,
                                       const std::string& new_sha,
                                       const std::string& workspace_root,
                                       const std::string& reason);
support::Status broadcast_extension_ready(process_manager::ProcessManager& pm);
// The user's file watch limit was reached: the front end's event "quorrel:watch:limit" and
// the broadcast "repo" "watch-limit" to editors and extensions, both carrying `data`.
support::Status announce_watch_limit(process_manager::ProcessManager& pm, const AppHandle& app,
                                     const nlohmann::json& data);
support::Status broadcast_language_change(process_manager::ProcessManager& pm,
                                          const std::string& language,
                                          const std::string& source_quv);

}  // namespace bridge::broadcast
