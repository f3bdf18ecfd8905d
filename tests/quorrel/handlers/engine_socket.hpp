// Test fixture: a signed-in engine behind the real socket server with two editors connected.
#pragma once

// A real engine behind the real socket server and router callback, with two editors
// connected, as the application wires them.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "bridge/setup.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"
#include "tovik/socket_peer.hpp"

namespace engine_socket {

using nlohmann::json;

// An engine signed in to the fake cloud, with the repository at `root` registered as project
// "p1" under `origin`; null (and a test failure) when the engine cannot start.
inline std::shared_ptr<quorrel::state::QuorrelState> signed_in_engine(const std::filesystem::path& root,
                                                                      const std::string& origin) {
  auto created = quorrel::state::QuorrelState::create();
  EXPECT_TRUE(created.ok()) << created.error().chain();
  if (!created.ok()) return nullptr;
  std::shared_ptr<quorrel::state::QuorrelState> state = std::move(created).value();
  state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
  state->repo->add_project_sync(quorrel::services::repo::Project("p1", "App", root, origin));
  return state;
}

class Bridge {
 public:
  struct Events {
    std::mutex mu;
    std::vector<std::pair<std::string, json>> list;
  };

  // Serves `state` on the socket and connects editors "vscode" (a) and "cursor" (b).
  void start(std::shared_ptr<quorrel::state::QuorrelState> state) {
    *pm->quorrel_state.lock() = std::move(state);
    pm->router.lock()->emplace();
    auto made = tovik::ipc_server::TovikIPCServer::create(support::paths::ostrel_socket_path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    server = *made;
    bridge::AppHandle app;
    app.emit = [events = events](const std::string& name, const json& payload) {
      std::lock_guard lock(events->mu);
      events->list.emplace_back(name, payload);
    };
    server->router_callback = bridge::router::create_router_callback(app, pm);
    if (disconnect_cleanup) {
      server->disconnect_callback = bridge::setup::create_disconnect_callback(app, pm);
    }
    *pm->ipc_server.lock() = server;
    socket_test::run_server(server);

    a = std::make_unique<socket_test::Peer>(support::paths::ostrel_socket_path());
    qa = a->handshake("vscode");
    b = std::make_unique<socket_test::Peer>(support::paths::ostrel_socket_path());
    qb = b->handshake("cursor");
  }

  void stop() { pm->quorrel_state.lock()->reset(); }

  // Editor a's request and the reply to it.
  json request(const std::string& domain, const std::string& action,
               const json& data = json::object()) {
    a->send_json({{"domain", domain}, {"action", action}, {"quv", qa}, {"_msgId", action}, {"data", data}});
    json reply = a->read_json();
    EXPECT_EQ(reply["_msgId"], action);
    return reply;
  }

  // Editor b's request, answered within `wait` (while editor a's may still run).
  json request_b(const std::string& domain, const std::string& action,
                 std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    b->send_json({{"domain", domain}, {"action", action}, {"quv", qb}, {"_msgId", action}});
    json reply = b->read_json(wait);
    EXPECT_EQ(reply["_msgId"], action) << reply.dump();
    EXPECT_FALSE(reply.contains("err")) << reply.dump();
    return reply;
  }

  // Runs the application's clean-up when an editor disconnects; set before start().
  bool disconnect_cleanup = false;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<bridge::process_manager::ProcessManager> pm =
      std::make_shared<bridge::process_manager::ProcessManager>();
  std::shared_ptr<tovik::ipc_server::TovikIPCServer> server;
  std::unique_ptr<socket_test::Peer> a;
  std::unique_ptr<socket_test::Peer> b;
  std::string qa;
  std::string qb;
};

}  // namespace engine_socket
