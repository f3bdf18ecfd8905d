// Test helpers: a socket server started with callbacks that record what they saw.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/temp_home.hpp"
#include "tovik/ipc_server.hpp"
#include "tovik/socket_peer.hpp"

namespace socket_test {

using tovik::ipc_server::TovikIPCServer;

// What the callbacks saw, shared with the server's threads (which outlive the test body).
struct Recorder {
  // Guards events: callbacks add from the server's threads while the test reads.
  std::mutex mu;
  std::vector<std::string> events;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Hands out a copy, so has and count search without holding the lock.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  // Matches the whole text of an event, so a connect must be asked for with its type, as in
  // "connect unknown-2 unknown".
  bool has(const std::string& e) {
    auto s = snapshot();
    return std::find(s.begin(), s.end(), e) != s.end();
  }
  std::size_t count(const std::string& e) {
    auto s = snapshot();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), e));
  }
};

class SocketServer : public kit::HomeTest {
 public:
  using Configure = std::function<void(const std::shared_ptr<TovikIPCServer>&)>;

  std::shared_ptr<TovikIPCServer> server;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  // Installs recording callbacks, lets the test adjust the server, then starts accepting.
  void start(const Configure& configure = {}) {
    // A failed create ends only this function: the test body goes on with server still null.
    auto created = TovikIPCServer::create(support::paths::ostrel_socket_path());
    ASSERT_TRUE(created.ok()) << created.error().message();
    server = *created;
    // The callbacks hold their own reference to the recorder and not the fixture, so a late event
    // still has somewhere to go.
    auto r = rec;
    server->connect_callback = [r](const std::string& q, const std::string& t) {
      r->add("connect " + q + " " + t);
    };
    server->disconnect_callback = [r](const std::string& q) { r->add("disconnect " + q); };
    server->output_callback = [r](const std::string& line) { r->add("output " + line); };
    server->registration_callback = [r](const json& data) -> support::Status {
      r->add("register " + data.value("extensionId", std::string()));
      return {};
    };
    server->unregistration_callback = [r](const std::string& id) { r->add("unregister " + id); };
    // Runs after the recording callbacks are set, so a test can replace one, and before the accept
    // loop starts, so limits are in place for the first connection.
    if (configure) configure(server);
    socket_test::run_server(server);
  }

  // A router that records "route <domain> <line>" and answers the sender by its quv.
  void start_with_echo_router(const Configure& more = {}) {
    start([r = rec, more](const std::shared_ptr<TovikIPCServer>& s) {
      // The server stores this callback; a shared_ptr captured here would make the server own
      // itself and never be freed.
      std::weak_ptr<TovikIPCServer> weak = s;
      s->router_callback = [r, weak](const std::string& domain, const std::string& line,
                                     json& msg) -> support::Status {
        // Recorded before the delay and the failure below, so "slow" and "fail" messages leave an
        // event too.
        r->add("route " + domain + " " + line);
        if (msg.value("action", "") == "slow") std::this_thread::sleep_for(300ms);
        if (!msg.contains("action") || msg["action"] == "fail")
          return support::Error("nobody serves it");
        auto srv = weak.lock();
        // The reply finds its way by the quv inside the message: action "big" from vscode-1 gives
        // {"quv":"vscode-1","reply_to":"big"}.
        return srv->route_to_tovik(
            json{{"quv", msg.value("quv", "0")}, {"reply_to", msg.value("action", "")}}.dump());
      };
      if (more) more(s);
    });
  }

  std::filesystem::path socket_path() const { return support::paths::ostrel_socket_path(); }
};

}  // namespace socket_test
