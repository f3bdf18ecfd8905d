// Extension bridge set-up: router, stream manager, socket server callbacks, broadcasts.
#include "bridge/setup.hpp"

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/paths.hpp"
#include "bridge/broadcast.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "extension/router.hpp"
#include "extension/stream_manager.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"
#include "support/fs.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "support/workers.hpp"

namespace bridge::setup {

using nlohmann::json;

namespace {

// The cloud service drops what the removed agent projects published; on a kept thread, since
// the connection's thread should not wait for the cloud.
void tear_down_agent_diffs(std::vector<quorrel::services::repo::RemovedAgentProject> removed,
                           std::shared_ptr<quorrel::services::api::ApiService> api) {
  try {
    // The worker owns the project list and shares the API service, so both outlive the disconnect
    // callback that handed them over.
    support::workers::run([removed = std::move(removed), api = std::move(api)] {
      for (const auto& project : removed) {
        // A failed delete is logged and the loop goes on, so one project's error does not keep the
        // others from being dropped.
        if (auto st = api->delete_agent_diff(project.origin, project.agent_id); !st.ok()) {
          support::console::err_line("HAI agent GC: delete_agent_diff failed (origin={}, aid={}): {}",
                                     project.origin, project.agent_id, st.error().message());
        }
      }
    });
  } catch (const std::system_error& e) {
    // Catching the failed thread start here lets the disconnect callback carry on: the client is
    // still erased and its event still sent, only the cloud deletes are not made.
    spdlog::error("HAI agent GC: failed to spawn thread: {}", e.what());
  }
}

}  // namespace

extension::router::DomainRouter init_router(process_manager::ProcessManager& pm) {
  extension::router::DomainRouter router(std::vector<extension::router::Registration>{});
  *pm.router.lock() = router;
  spdlog::info("Domain router initialized: {} domains, {} extensions", router.domain_subscribers().size(),
               router.extension_ids().size());
  // The process manager was given a copy above, so the caller receives its own DomainRouter object
  // beside the stored one.
  return router;
}

support::Status init_stream_manager(process_manager::ProcessManager& pm) {
  auto manager = extension::stream_manager::ExtensionStreamManager::create(
      support::paths::velk_base_dir() / "streams", EXTENSION_BUFFER_SIZE, EXTENSION_ROTATION_MS);
  // On failure the function returns before the assignment below, so whatever the process manager
  // held as its stream manager stays in place.
  if (!manager.ok()) {
    return support::make_error("Failed to create stream manager: {}", manager.error().display());
  }
  *pm.stream_manager.lock() = std::move(*manager);
  // The threshold is only reported here; the manager itself was created from the buffer size and
  // the rotation interval of 30000 ms, that is 30 seconds.
  spdlog::info("Stream manager initialized (threshold: {}KB)", ROUTING_THRESHOLD_KB);
  return {};
}

support::Result<std::shared_ptr<tovik::ipc_server::TovikIPCServer>> init_tovik_ipc_server(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm, ExtensionCallbacks extensions) {
  const auto socket_path = support::paths::ostrel_socket_path();
  const auto dir = socket_path.parent_path();
  std::error_code ec;
  // A path without a parent folder skips this step. The error_code overload does not throw: if the
  // check itself fails it yields false, and the creation below then reports the real problem.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    // The socket folder is private to the user; other users must not reach the socket.
    if (auto made = support::fs::create_private_dir(dir); !made.ok()) {
      return support::make_error("Failed to create socket directory: {}", made.error().display());
    }
  }
  auto server = tovik::ipc_server::TovikIPCServer::create(socket_path);
  if (!server.ok()) {
    return support::make_error("Failed to create Tovik IPC server: {}", server.error().display());
  }
  // The callbacks are set through this reference before the server is stored in the process
  // manager, so code that fetches it from there finds them in place.
  auto& s = **server;
  s.router_callback = router::create_router_callback(app, pm);
  s.registration_callback = std::move(extensions.registered);
  s.unregistration_callback = std::move(extensions.unregistered);
  s.output_callback = create_output_callback(app);
  s.disconnect_callback = create_disconnect_callback(app, pm);
  s.connect_callback = create_connect_callback(app, pm);
  s.open_urls_callback = app.open_scheme_urls;
  *pm->ipc_server.lock() = *server;
  // Ownership is shared between the process manager and the caller. The error returns above leave
  // the stored pointer as it was.
  return *server;
}

tovik::ipc_server::OutputCallback create_output_callback(AppHandle app) {
  return [app = std::move(app)](const std::string& line) {
    // Sent before the filter below, so the page receives each line, including those that are not
    // valid JSON.
    app.emit_quietly("x-output", "OSTREL START:0 " + line);
    // An extension's word to the page may make a project current: the core keeps it too, so a
    // page that connects later shows it. Only such lines are read.
    if (line.find("active-path") == std::string::npos) return;
    // The substring test is only a cheap first filter, as the words may stand anywhere in the
    // line. Text that does not parse becomes null rather than an error.
    const json message = support::json::parse(line).value_or(json(nullptr));
    const json* data = support::json::member(message, "data");
    // A request only asks, so it must not change the kept project. For example, a
    // "code"/"active-path" line with data goes on to keep_current_project, but the same line with
    // "flow" set to "req" stops here.
    if (data == nullptr || support::json::text_member_or(message, "flow", "") == "req") return;
    router::keep_current_project(app, support::json::text_member_or(message, "domain", ""),
                                 support::json::text_member_or(message, "action", ""), *data);
  };
}

tovik::ipc_server::ConnectCallback create_connect_callback(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm) {
  // A strong pointer here would close a cycle, process manager to server to callback and back, and
  // neither would be freed.
  return [app = std::move(app), weak = std::weak_ptr<process_manager::ProcessManager>(pm)](
             const std::string& quv, const std::string& client_type) {
    const auto pm = weak.lock();
    if (!pm) return;
    (*pm->connected_clients.lock())[quv] = client_type;
    // The map's lock was a temporary of the statement above, so it is already released when the
    // event goes out. A repeated quv has simply had its type overwritten.
    app.emit_quietly("tovik:connected", json{{"clientType", client_type}, {"quvId", quv}});
  };
}

tovik::ipc_server::DisconnectCallback create_disconnect_callback(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm) {
  // Clean-up runs in two passes over the engine state, with the client's removal from
  // connected_clients between them. The front end is told last.
  return [app = std::move(app), weak = std::weak_ptr<process_manager::ProcessManager>(pm)](
             const std::string& quv) {
    const auto pm = weak.lock();
    if (!pm) return;
    support::console::out_line("IPC client disconnected (quv={}) — running active-intent cleanup", quv);
    // Declared outside the locked block so that the results survive it, and the cloud clean-up
    // starts only after the engine mutex is released.
    std::vector<quorrel::services::repo::RemovedAgentProject> removed;
    std::shared_ptr<quorrel::services::api::ApiService> api;
    {
      // Waits for the engine request in progress. The client's agent projects and the
      // current intents of its agent sessions are released here.
      auto state = pm->quorrel_state.lock();
      if (*state && (*state)->agent_sessions) {
        quorrel::services::agents::agent_sessions::release_intent_pointers(*(*state)->agent_sessions,
                                                                   (*state)->agent_links, quv);
      }
      if (*state && (*state)->repo) {
        removed = (*state)->repo->gc_agent_projects_for_quv(quv);
        // The service pointer is copied while the lock is held; the worker can then use it without
        // touching the engine state.
        if (!removed.empty()) api = (*state)->api;
      }
    }
    if (!removed.empty() && api) tear_down_agent_diffs(std::move(removed), std::move(api));
    // Done between the two engine locks, so the engine mutex is not held while this one is taken.
    pm->connected_clients.lock()->erase(quv);
    {
      auto state = pm->quorrel_state.lock();
      // The mutex was free since the first pass, so the pointers are tested again instead of
      // relying on the earlier check.
      if (*state && (*state)->agent_sessions) {
        quorrel::services::agents::agent_sessions::release_references_and_forget(*(*state)->agent_sessions,
                                                                         (*state)->agent_links, quv);
      }
    }
    app.emit_quietly("tovik:disconnected", json{{"quvId", quv}});
  };
}

void install_watch_limit_notice(AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm) {
  auto state = pm->quorrel_state.lock();
  // The engine state must exist before this is called: without it, or without its repo service, no
  // reporter is installed and nothing retries later.
  if (!*state || !(*state)->repo) return;
  // Weak: the process manager owns the engine state, not the other way round.
  (*state)->repo->set_watch_limit_reporter(
      [app = std::move(app), weak = std::weak_ptr<process_manager::ProcessManager>(pm)](
          const quorrel::services::repo::WatchLimitNotice& notice) {
        auto owner = weak.lock();
        // With the process manager gone there is nobody to notify, and the notice is dropped.
        if (!owner) return;
        const json data = {{"message", notice.message}, {"path", notice.path}, {"projectId", notice.project_id},
                           {"root", notice.root}, {"setting", notice.setting}};
        (void)broadcast::announce_watch_limit(*owner, app, data);
      });
}

void broadcast_after_startup(process_manager::ProcessManager& pm, bool auth_flag) {
  spdlog::info("Broadcasting extension:ready to extensions after startup");
  // A failure is logged and not returned, so the sign-in broadcast below still gets its chance.
  if (auto sent = broadcast::broadcast_extension_ready(pm); !sent.ok()) {
    spdlog::warn("Failed to broadcast extension:ready on startup: {}", sent.error().display());
  }
  if (!auth_flag) return;
  spdlog::info("Broadcasting auth:info to extensions after startup");
  if (auto sent = broadcast::broadcast_auth_info(pm); !sent.ok()) {
    spdlog::warn("Failed to broadcast auth info on startup: {}", sent.error().display());
  }
}

}  // namespace bridge::setup
