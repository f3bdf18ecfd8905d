// The bridge over the real socket for tests: an engine with test domains, a server and a shell.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bridge/app_handle.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "tovik/ipc_server.hpp"
#include "tovik/socket_peer.hpp"

namespace bridge_test {

using bridge::AppHandle;
using bridge::process_manager::ProcessManager;
using nlohmann::json;
using quorrel::handlers::IpcMessage;
using quorrel::state::QuorrelState;
using support::Result;
using tovik::ipc_server::TovikIPCServer;

// Front-end events, shared with the server's threads.
struct Shell {
  // Guards events, which emit fills from the server's threads while the test thread reads. Take it
  // for any direct access to the list.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;

  // Returns a copy made under the lock, so the caller can walk it while further events arrive.
  std::vector<std::pair<std::string, json>> emitted() {
    std::lock_guard lock(mu);
    return events;
  }
  // Gives the first event of that name, or nothing if none has come yet; later ones of the same
  // name need emitted(). The loop walks a copy, so the lock is not held during the search.
  std::optional<json> event(const std::string& name) {
    for (const auto& [n, p] : emitted())
      if (n == name) return p;
    return std::nullopt;
  }
};

// Test domains of the engine: each action shows one thing the bridge must do with a reply.
inline void add_test_domains(QuorrelState& state) {
  // The keys with a leading underscore are marks for the bridge, placed beside ordinary data such
  // as "x". An unlisted action gives an error, which lets tests follow a failing handler through
  // the bridge.
  state.domains().add("code", [](QuorrelState&, const IpcMessage& m) -> Result<json> {
    if (m.action == "echo") return json{{"echo", m.data}};
    if (m.action == "flag-editors") return json{{"_broadcast_to_tovik", true}, {"x", 1}};
    if (m.action == "login") return json{{"_broadcast_auth_change", true}};
    if (m.action == "active-path") return json{{"project", "p"}};
    return support::make_error("Unknown code action: {}", m.action);
  });
  state.domains().add("user", [](QuorrelState& s, const IpcMessage& m) -> Result<json> {
    const std::string lang = m.data.value("language", "en");
    // The language is stored under the sender's quv before the reply is returned, so it is already
    // in place when the bridge acts on the mark. A missing field counts as "en".
    s.set_user_language(m.quv, lang);
    return json{{"_broadcast_language_change", true}, {"language", lang}};
  });
  state.domains().add("context", [](QuorrelState&, const IpcMessage& m) -> Result<json> {
    return json{{"line", m.data.value("line", 0)}};
  });
  state.domains().add("recent", [](QuorrelState&, const IpcMessage& m) -> Result<json> {
    // A successful Result whose body holds an error: the bridge has to look into the reply to tell
    // it from a real selection. The presence of "gone" is enough, whatever its value.
    if (m.data.contains("gone")) return json{{"error", "Project no longer exists"}, {"removed", true}};
    return json{{"root", m.data.value("root", "")}};
  });
}

// Runs a server on the real socket path in front of an engine that has the test domains. SetUp
// works from the inside out: engine, domains, router, callback, and the running server last.
class SocketBridge : public kit::HomeTest {
 protected:
  // Where the bridge reads who is signed in; empty: the engine's own.
  ProcessManager::AuthSource auth_source;
  std::shared_ptr<ProcessManager> pm;
  // Shared so that the emit callback can own it as well, and an event from a late server thread
  // still finds a live list.
  std::shared_ptr<Shell> shell = std::make_shared<Shell>();
  std::shared_ptr<TovikIPCServer> server;

  void SetUp() override {
    // auth_source is read here, so a derived fixture has to set it before this SetUp runs, for
    // example in its constructor.
    pm = std::make_shared<ProcessManager>(auth_source);
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> state = std::move(created).value();
    // Registered before the engine goes into its slot and before the server runs, so no request
    // can meet an engine without these domains.
    add_test_domains(*state);
    *pm->quorrel_state.lock() = state;
    // Fills the optional router slot with a default router; until then the slot has no value.
    pm->router.lock()->emplace();

    auto made = TovikIPCServer::create(support::paths::ostrel_socket_path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    server = *made;
    AppHandle app;
    // Captures the shell by value instead of the fixture's this pointer, so the callback does not
    // depend on the fixture's lifetime.
    app.emit = [s = shell](const std::string& name, const json& payload) {
      std::lock_guard lock(s->mu);
      s->events.emplace_back(name, payload);
    };
    // Must be set before the server starts running, as a client could connect and send a message
    // at once.
    server->router_callback = bridge::router::create_router_callback(app, pm);
    *pm->ipc_server.lock() = server;
    socket_test::run_server(server);
  }

  // Empties the slot so that the process manager stops holding the engine, however long the
  // manager itself is still referenced.
  void TearDown() override { pm->quorrel_state.lock()->reset(); }

  std::filesystem::path socket_path() const { return support::paths::ostrel_socket_path(); }
};

}  // namespace bridge_test
