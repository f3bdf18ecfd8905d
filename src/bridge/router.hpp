// The socket server's router callback, and engine requests in their turn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bridge/app_handle.hpp"
#include "support/error.hpp"
#include "tovik/ipc_server.hpp"

namespace quorrel::state {
class QuorrelState;
bool is_engine_domain(std::string_view domain);
}
namespace bridge::process_manager {
class ProcessManager;
}

// Carries requests to the engine, one at a time in their turn, and the socket's other lines
// to the extensions of their domain.
namespace bridge::router {

// The error of a request whose caller (a socket editor, the page) left before its turn came:
// the request is dropped unrun.
inline constexpr const char* CALLER_GONE = "The caller went away before its request ran";

// Runs `body` on the engine in the request's turn with the engine mutex held. A wait on a peer
// inside (a cloud call) gives both up and takes them back before the body goes on. Fails when
// there is no engine or the caller has gone.
support::Status run_in_turn(process_manager::ProcessManager& pm,
                            const std::function<void(quorrel::state::QuorrelState&)>& body);

// A reply or message that makes a project the page's current one, on any road besides the
// engine's own event (an extension's "code"/"active-path" to the page, the page's choice of a
// recent project or a folder): kept for pages that connect later.
void keep_current_project(const AppHandle& app, std::string_view domain, std::string_view action,
                          const nlohmann::json& data);

// The domains that the engine binds; every other domain belongs to extensions.
using quorrel::state::is_engine_domain;

// Carries one request line from an editor or a socket extension to the engine or to the
// extensions of its domain, and delivers the engine's reply to the requester.
tovik::ipc_server::RouterCallback create_router_callback(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm);

}  // namespace bridge::router
