// Tests of the bridge set-up: client map, output lines, slots and state lifetime.
#include "bridge/setup.hpp"

#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "commands/extension_commands.hpp"
#include "extension/router.hpp"
#include "kit/temp_home.hpp"

namespace {

using nlohmann::json;
namespace setup = bridge::setup;

// Gives each test a fresh process manager and an AppHandle whose emit records events in place of a
// front end. The tests call the set-up functions and the callbacks they return directly, without
// opening a socket.
class BridgeTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    auto made = app::lifecycle::create_process_manager();
    ASSERT_TRUE(made.ok()) << made.error().display();
    pm = *made;
    // The lock guards the list should a callback emit from another thread. The tests read events
    // without it, after the calls they made have returned.
    app.emit = [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, payload);
    };
  }
  // The server as start-up makes it, with the extension commands' callbacks.
  support::Result<std::shared_ptr<tovik::ipc_server::TovikIPCServer>> init_server() {
    // A Result is returned rather than asserted here, because one test needs this call to fail.
    return setup::init_tovik_ipc_server(app, pm,
                                        {commands::extensions::create_registration_callback(app, pm),
                                         commands::extensions::create_unregistration_callback(app, pm)});
  }

  std::shared_ptr<bridge::process_manager::ProcessManager> pm;
  bridge::AppHandle app;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(BridgeTest, ConnectAndDisconnectKeepTheClientMapAndTellTheFrontEnd) {
  auto connect = setup::create_connect_callback(app, pm);
  auto disconnect = setup::create_disconnect_callback(app, pm);
  connect("vscode-1", "vscode");
  // The guard from lock() is a temporary that ends with the statement, so the disconnect callback
  // below can lock the map again.
  EXPECT_EQ(pm->connected_clients.lock()->at("vscode-1"), "vscode");

  testing::internal::CaptureStdout();
  disconnect("vscode-1");
  // The whole captured text is compared, so any further output from the callback would fail the
  // test.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "IPC client disconnected (quv=vscode-1) — running active-intent cleanup\n");
  EXPECT_TRUE(pm->connected_clients.lock()->empty());
  ASSERT_EQ(events.size(), 2u);
  // The order matters: the connect event comes first and names both type and id, while the
  // disconnect event carries the id alone.
  EXPECT_EQ(events[0], (std::pair<std::string, json>{
                           "tovik:connected", {{"clientType", "vscode"}, {"quvId", "vscode-1"}}}));
  EXPECT_EQ(events[1], (std::pair<std::string, json>{"tovik:disconnected", {{"quvId", "vscode-1"}}}));
}

TEST_F(BridgeTest, OutputLinesReachTheFrontEndUnchanged) {
  auto output = setup::create_output_callback(app);
  output(R"({"domain":"x","quv":"0"})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "x-output");
  // The payload is a JSON string and not a parsed object: the original line stands unaltered after
  // the prefix "OSTREL START:0 ".
  EXPECT_EQ(events[0].second, json(R"(OSTREL START:0 {"domain":"x","quv":"0"})"));

  // A failing emit is ignored.
  app.emit = [](const std::string&, const json&) { throw std::runtime_error("gone"); };
  // No assertion is needed, since an exception that escaped the callback would itself fail the
  // test.
  setup::create_output_callback(app)("hello");
}

// Whichever road made a project current, the core keeps it for a page that connects later: an
// extension's word to the page, or the page's own choice of a recent project or a folder.
TEST_F(BridgeTest, AProjectMadeCurrentOnAnyRoadIsKeptForLaterPages) {
  std::vector<json> kept;
  // Records what the core is asked to keep. The lambda refers to the local list, so the handle
  // must not call it after this test ends.
  app.keep_current_project = [&](const json& project) { kept.push_back(project); };
  auto output = setup::create_output_callback(app);
  // A line counts when its flow is "res" or "brdc", it is code/active-path, and its data is
  // present without an error. A disconnect notice counts too. The request, the reply without data,
  // the note that merely contains the words and the line that is not JSON must leave nothing
  // behind.
  const struct {
    std::string line;
    json kept;  // null: nothing kept
  } lines[] = {
      {R"({"flow":"res","domain":"code","action":"active-path","quv":"0","data":{"root":"/r"}})", {{"root", "/r"}}},
      {R"({"flow":"brdc","domain":"code","action":"active-path","quv":"0","data":{"disconnected":true}})",
       {{"disconnected", true}}},
      {R"({"flow":"req","domain":"code","action":"active-path","quv":"0","data":{"root":"/asked"}})", nullptr},
      {R"({"flow":"res","domain":"code","action":"active-path","quv":"0"})", nullptr},
      {R"({"flow":"res","domain":"ext","action":"note","quv":"0","data":{"text":"active-path"}})", nullptr},
      {R"({"flow":"res","domain":"code","action":"active-path","quv":"0","data":{"error":"no repository"}})", nullptr},
      {R"(not json, but active-path)", nullptr},
  };
  for (const auto& c : lines) {
    kept.clear();
    output(c.line);
    // A null expectation becomes an empty list; otherwise the list must hold exactly one entry, so
    // keeping the same project twice would fail as well.
    EXPECT_EQ(kept, c.kept.is_null() ? std::vector<json>{} : std::vector<json>{c.kept}) << c.line;
  }
  // Every line still reached the page.
  EXPECT_EQ(events.size(), std::size(lines));

  // The page's own commands come as domain, action and reply. For recent/select the reply itself
  // is kept, for code/add just its inner "project" object. The two error replies and the list
  // action keep nothing, so five calls leave two entries.
  kept.clear();
  bridge::router::keep_current_project(app, "recent", "select", {{"root", "/r"}, {"origin", "o"}});
  bridge::router::keep_current_project(app, "recent", "select", {{"error", "Project no longer exists"}, {"removed", true}});
  bridge::router::keep_current_project(app, "code", "add", {{"project", {{"root", "/f"}}}});
  bridge::router::keep_current_project(app, "code", "add", {{"error", "Not a git repository"}});
  bridge::router::keep_current_project(app, "recent", "list", {{"projects", json::array()}});
  EXPECT_EQ(kept, (std::vector<json>{{{"origin", "o"}, {"root", "/r"}}, {{"root", "/f"}}}));
}

TEST_F(BridgeTest, InitialisersFillTheSlots) {
  // Capture starts before both initialisers because their log lines go to the console.
  testing::internal::CaptureStdout();
  auto router = setup::init_router(*pm);
  ASSERT_TRUE(setup::init_stream_manager(*pm).ok());
  // Through the log, whose console lines carry a time and level before the text.
  const std::string printed = testing::internal::GetCapturedStdout();
  // The text is searched for, not compared, because of the prefix. The line feed inside the
  // searched text still pins the end of the line.
  EXPECT_NE(printed.find("Domain router initialized: 0 domains, 0 extensions\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Stream manager initialized (threshold: 64KB)\n"), std::string::npos) << printed;
  // An empty router slot is an optional without a value, while an empty stream manager slot is a
  // null pointer, hence the two kinds of check.
  EXPECT_TRUE(pm->router.lock()->has_value());
  EXPECT_NE(*pm->stream_manager.lock(), nullptr);

  auto server = init_server();
  ASSERT_TRUE(server.ok()) << server.error().display();
  // Compares pointers: the slot and the caller must share one server, not hold two equal ones.
  EXPECT_EQ(*pm->ipc_server.lock(), *server);
  EXPECT_TRUE((*server)->connect_callback && (*server)->disconnect_callback &&
              (*server)->output_callback && (*server)->router_callback &&
              (*server)->registration_callback && (*server)->unregistration_callback);
  const auto dir = support::paths::ostrel_socket_path().parent_path();
  // Masking with perms::all drops the set-id and sticky bits. What remains must be 0700, so other
  // users cannot enter the socket folder.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The server's callbacks reach the application state without owning it, so the state and
// the server go with the state's last holder.
TEST_F(BridgeTest, TheServerDoesNotKeepTheApplicationStateAlive) {
  // This local pointer keeps the server, and with it the callbacks, usable after the process
  // manager has gone.
  auto server = init_server();
  ASSERT_TRUE(server.ok()) << server.error().display();
  const std::weak_ptr<bridge::process_manager::ProcessManager> weak = pm;
  // Drops the fixture's reference. Had a callback captured a shared pointer, the manager would
  // hold the server in its slot and the server would hold the manager, and the weak pointer would
  // not expire.
  pm.reset();
  EXPECT_TRUE(weak.expired());

  // A connection still being served afterwards is answered as during shutdown.
  const auto& s = **server;
  json message = {{"domain", "code"}, {"action", "echo"}, {"quv", "vscode-1"}};
  const auto routed = s.router_callback("code", message.dump(), message);
  ASSERT_FALSE(routed.ok());
  EXPECT_EQ(routed.error().message(), "Shutdown in progress");
  json handshake = {{"extensionId", "ext-1"}};
  EXPECT_FALSE(s.registration_callback(handshake).ok());
  // These three return nothing to check. They must cope with the missing manager without a crash,
  // and the empty event list shows that they told the front end nothing.
  s.connect_callback("vscode-1", "vscode");
  s.disconnect_callback("vscode-1");
  s.unregistration_callback("ext-1");
  EXPECT_TRUE(events.empty());
}

TEST_F(BridgeTest, SocketFolderThatCannotBeMadeIsAnError) {
  // The parent folder must exist first, so that the next line can put an ordinary file where the
  // "sockets" folder belongs and make its creation fail.
  std::filesystem::create_directories(support::paths::velk_base_dir());
  { std::ofstream(support::paths::velk_base_dir() / "sockets") << "in the way"; }
  auto server = init_server();
  ASSERT_FALSE(server.ok());
  // rfind with position 0 tests for a prefix; the rest of the message depends on the path and the
  // system's error text.
  EXPECT_EQ(server.error().display().rfind("Failed to create ", 0), 0u) << server.error().display();
  // A failed set-up must not leave a half-made server in the slot.
  EXPECT_EQ(*pm->ipc_server.lock(), nullptr);
}

}  // namespace
