// Tests of the local socket server: handshake, ids, routing, extensions, limits, peers.
#include "tovik/ipc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/paths.hpp"
#include "kit/eventually.hpp"
#include "kit/gate.hpp"
#include "kit/temp_home.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using socket_test::eventually;
using socket_test::Peer;
using tovik::ipc_server::TovikIPCServer;

// What the callbacks saw, shared with the server's threads (which outlive the test body).
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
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
    auto created = TovikIPCServer::create(app::paths::ostrel_socket_path());
    ASSERT_TRUE(created.ok()) << created.error().message();
    server = *created;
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
    if (configure) configure(server);
    socket_test::run_server(server);
  }

  // A router that records "route <domain> <line>" and answers the sender by its quv.
  void start_with_echo_router(const Configure& more = {}) {
    start([r = rec, more](const std::shared_ptr<TovikIPCServer>& s) {
      std::weak_ptr<TovikIPCServer> weak = s;
      s->router_callback = [r, weak](const std::string& domain, const std::string& line,
                                     json& msg) -> support::Status {
        r->add("route " + domain + " " + line);
        if (msg.value("action", "") == "slow") std::this_thread::sleep_for(300ms);
        if (!msg.contains("action") || msg["action"] == "fail")
          return support::Error("nobody serves it");
        auto srv = weak.lock();
        return srv->route_to_tovik(
            json{{"quv", msg.value("quv", "0")}, {"reply_to", msg.value("action", "")}}.dump());
      };
      if (more) more(s);
    });
  }

  std::filesystem::path socket_path() const { return app::paths::ostrel_socket_path(); }
};

// A connection to the socket made in a forked child: nothing here allocates, since another
// thread may have held malloc's lock at the fork. -1 when it cannot connect.
int connect_in_child(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const timeval wait_limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SocketServer, SocketFolderAndSocketArePrivate) {
  start();
  EXPECT_EQ(mode_of(socket_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(socket_path()), 0600u);
}

TEST_F(SocketServer, EditorIdsAreCountedPerTypeAndNeverReused) {
  start();
  struct Case {
    json client_type;  // null: no clientType at all
    std::string id;
  };
  const std::vector<Case> cases = {
      {"vscode", "vscode-1"}, {"vscode", "vscode-2"}, {"VSCode", "VSCode-1"},
      {nullptr, "unknown-1"}, {42, "unknown-2"},      {"", "-1"},
      {"my-tool", "my-tool-1"},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& c : cases) {
    auto peer = std::make_unique<Peer>(socket_path());
    json data = json::object();
    if (!c.client_type.is_null()) data["clientType"] = c.client_type;
    peer->send_json({{"action", "handshake"}, {"data", data}, {"domain", "system"}});
    const auto line = peer->read_line();
    ASSERT_TRUE(line) << c.id;
    EXPECT_EQ(*line, R"({"action":"handshake","data":{"quv":")" + c.id + R"("},"domain":"system"})");
    peers.push_back(std::move(peer));
  }
  // A closed client's number is not handed out again.
  peers[0]->close();
  ASSERT_TRUE(eventually([&] { return rec->has("disconnect vscode-1"); }));
  Peer next(socket_path());
  EXPECT_EQ(next.handshake("vscode"), "vscode-3");
  EXPECT_TRUE(rec->has("connect unknown-2 unknown"));
}

TEST_F(SocketServer, HandshakeReplyArrivesBeforeTheConnectCallbackReturns) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  start([&](const std::shared_ptr<TovikIPCServer>& s) {
    auto r = rec;
    s->connect_callback = [r, released](const std::string& q, const std::string&) {
      released.wait_for(10s);
      r->add("connect " + q);
    };
  });
  Peer peer(socket_path());
  EXPECT_EQ(peer.handshake("vscode"), "vscode-1");
  EXPECT_FALSE(rec->has("connect vscode-1"));
  release->set_value();
  EXPECT_TRUE(eventually([&] { return rec->has("connect vscode-1"); }));
}

TEST_F(SocketServer, FirstLinesThatAreNoHandshakeCloseWithoutReply) {
  start();
  const std::vector<std::string> lines = {
      R"({"domain":"system","action":"ping"})",
      "[1,2,3]",
      R"({"domain":"System","action":"handshake"})",
      R"({"domain":"system","action":["handshake"]})",
  };
  for (const auto& line : lines) {
    Peer peer(socket_path());
    peer.send_line(line);
    EXPECT_TRUE(peer.closed_without_reply()) << line;
  }
  {
    // A first line that is not JSON at all is told so before the connection closes.
    Peer peer(socket_path());
    peer.send_line("not json");
    const json reply = peer.read_json();
    EXPECT_EQ(reply["flow"], "err");
    EXPECT_EQ(reply["data"]["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << reply;
    EXPECT_TRUE(peer.closed_without_reply());
  }
  {
    Peer silent(socket_path());  // sends nothing and leaves
  }
  // Connections that never shook hands are gone once their readers have seen them close.
  EXPECT_TRUE(kit::eventually([&] { return server->get_all_client_ids().empty(); }));
  for (const auto& e : rec->snapshot()) EXPECT_EQ(e.rfind("connect", 0), std::string::npos) << e;
}

TEST_F(SocketServer, NamesUnfitForFilesAreRefusedWithAnErrorReply) {
  start();
  const std::vector<json> handshakes = {
      {{"clientType", "../evil"}},
      {{"clientType", "a b"}},
      {{"clientType", "x/y"}},
      {{"clientType", "extension"}, {"extensionId", "../up"}},
      {{"clientType", "extension"}, {"extensionId", ".."}},
      {{"clientType", "extension"}, {"extensionId", "a/b"}},
  };
  for (const auto& data : handshakes) {
    Peer peer(socket_path());
    peer.send_json({{"action", "handshake"}, {"data", data}, {"domain", "system"}});
    const json reply = peer.read_json();
    EXPECT_EQ(reply["flow"], "err") << data;
    EXPECT_EQ(reply["action"], "handshake") << data;
    EXPECT_TRUE(reply["data"]["error"].is_string()) << data;
    EXPECT_FALSE(reply["data"].contains("quv")) << data;
    EXPECT_TRUE(peer.closed_without_reply()) << data;
  }
  EXPECT_TRUE(server->get_all_client_ids().empty());
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST_F(SocketServer, PaddedHandshakeLineIsAccepted) {
  start();
  Peer peer(socket_path());
  peer.send_raw("   {\"action\":\"handshake\",\"data\":{\"clientType\":\"zed\"},\"domain\":\"system\"}  \r\n");
  EXPECT_EQ(peer.read_json()["data"]["quv"], "zed-1");
}

TEST_F(SocketServer, PingIsAnsweredWithItsMessageId) {
  start();
  Peer peer(socket_path());
  peer.handshake();
  peer.send_line("this is not json");  // answered; the connection goes on
  EXPECT_EQ(peer.read_json()["data"]["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
  struct Case {
    json msg_id;  // null: absent
    std::string raw_prefix;
  };
  const std::vector<Case> cases = {
      {7, R"({"_msgId":7,"action":"ping","data":{"success":true,"timestamp":)"},
      {"m-1", R"({"_msgId":"m-1","action":"ping","data":{"success":true,"timestamp":)"},
      {nullptr, R"({"_msgId":null,"action":"ping","data":{"success":true,"timestamp":)"},
  };
  for (const auto& c : cases) {
    json ping = {{"domain", "system"}, {"action", "ping"}};
    if (!c.msg_id.is_null()) ping["_msgId"] = c.msg_id;
    peer.send_json(ping);
    const auto line = peer.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(c.raw_prefix, 0), 0u) << *line;
    const json reply = json::parse(*line);
    EXPECT_TRUE(reply["data"]["timestamp"].is_number_unsigned());
    EXPECT_EQ(reply["flow"], "res");
    EXPECT_EQ(reply["domain"], "system");
  }
}

TEST_F(SocketServer, RequestsReachTheRouterUnchangedAndRepliesReturnByQuv) {
  start_with_echo_router();
  Peer peer(socket_path());
  const std::string quv = peer.handshake("vscode");

  const std::string odd = R"({ "domain" : "code", "action":"first", "quv":")" + quv + R"(" })";
  peer.send_line(odd);
  EXPECT_EQ(peer.read_json(), (json{{"quv", quv}, {"reply_to", "first"}}));
  EXPECT_TRUE(rec->has("route code " + odd));

  // Without a domain the routing domain is "*"; lines are answered in the order sent.
  peer.send_line(R"({"action":"slow","quv":")" + quv + R"("})");
  peer.send_line(R"({"domain":"x","action":"fast","quv":")" + quv + R"("})");
  EXPECT_EQ(peer.read_json()["reply_to"], "slow");
  EXPECT_EQ(peer.read_json()["reply_to"], "fast");
  EXPECT_TRUE(rec->has(R"(route * {"action":"slow","quv":")" + quv + R"("})"));

  // Without its own quv in the request the client gets no reply (it went to "0").
  peer.send_json({{"domain", "code"}, {"action", "anonymous"}});
  EXPECT_TRUE(peer.silent_for(300ms));
}

// A connection that ends in the middle of a line: what it sent of that line is no message.
TEST_F(SocketServer, UnfinishedLastLineIsNeverRouted) {
  start_with_echo_router();
  struct Case {
    std::string name;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"whole request without its line feed", R"({"domain":"code","action":"partial"})"},
      {"cut inside the request", R"({"domain":"code","action":"cut",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_unique<Peer>(socket_path());
    const std::string quv = peer->handshake("vscode");
    const std::string whole = R"({"domain":"code","action":"whole","quv":")" + quv + R"("})";
    peer->send_raw(whole + "\n" + c.tail);
    EXPECT_EQ(peer->read_json()["reply_to"], "whole");
    peer.reset();
    ASSERT_TRUE(eventually([&] { return rec->has("disconnect " + quv); }));
    EXPECT_TRUE(rec->has("route code " + whole));
    EXPECT_FALSE(rec->has("route code " + c.tail));
  }
}

TEST_F(SocketServer, RoutingFailuresAreAnsweredWithAnErrorReply) {
  start_with_echo_router();
  Peer peer(socket_path());
  const std::string quv = peer.handshake("vscode");
  struct Case {
    json request;
    json expected;
  };
  const json error = {{"error", "Routing failed: nobody serves it"}};
  const std::vector<Case> cases = {
      {{{"domain", "ext"}, {"action", "fail"}, {"_msgId", "a1"}},
       {{"_msgId", "a1"}, {"action", "fail"}, {"data", error}, {"domain", "ext"}, {"quv", quv}}},
      {{{"action", "fail"}},
       {{"_msgId", nullptr}, {"action", "fail"}, {"data", error}, {"domain", "*"}, {"quv", quv}}},
      {{{"domain", "ext"}, {"data", {{"x", 1}}}},
       {{"_msgId", nullptr}, {"action", nullptr}, {"data", error}, {"domain", "ext"}, {"quv", quv}}},
  };
  for (const auto& c : cases) {
    peer.send_json(c.request);
    const auto line = peer.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.expected.dump());
  }
}

TEST_F(SocketServer, DisconnectRunsTheCallbackThenForgetsTheClient) {
  start_with_echo_router();
  auto peer = std::make_unique<Peer>(socket_path());
  const std::string quv = peer->handshake("cursor");
  EXPECT_TRUE(server->quv_manager->is_live(quv));
  EXPECT_EQ(server->get_all_client_ids(), std::vector<std::string>{quv});
  peer.reset();
  ASSERT_TRUE(eventually([&] { return server->get_all_client_ids().empty(); }));
  EXPECT_TRUE(rec->has("disconnect " + quv));
  EXPECT_FALSE(server->quv_manager->is_live(quv));
  // A reply produced for a client that has gone is dropped without error.
  EXPECT_TRUE(server->route_to_tovik(json{{"quv", quv}}.dump()).ok());
  EXPECT_EQ(server->route_to_tovik(json{{"data", 1}}.dump()).error().message(),
            "Message missing 'quv' field");
}

TEST_F(SocketServer, ExtensionIdsShareOneCounterAndRegisterTheirDomains) {
  start();
  auto a = std::make_unique<Peer>(socket_path());
  a->send_json({{"action", "handshake"},
                {"data",
                 {{"clientType", "extension"},
                  {"extensionId", "A"},
                  {"domains", {"x", 5, "y", nullptr}}}},
                {"domain", "system"}});
  EXPECT_EQ(*a->read_line(),
            R"({"action":"handshake","data":{"extensionId":"A","quv":"extension-A-1"},"domain":"system"})");
  Peer b(socket_path());
  EXPECT_EQ(b.extension_handshake("B", {"y"}), "extension-B-2");

  EXPECT_EQ(server->get_extension_ids_for_domain("x"), std::vector<std::string>{"A"});
  EXPECT_EQ(server->get_extension_ids_for_domain("y"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(server->get_extension_ids_for_domain("*").empty());
  EXPECT_TRUE(rec->has("register A"));
  EXPECT_TRUE(server->get_all_client_ids().empty());  // extensions are not editors

  a.reset();
  ASSERT_TRUE(eventually([&] { return rec->has("unregister A"); }));
  EXPECT_TRUE(server->get_extension_ids_for_domain("x").empty());
  EXPECT_EQ(server->get_extension_ids_for_domain("y"), std::vector<std::string>{"B"});

  Peer again(socket_path());
  EXPECT_EQ(again.extension_handshake("A", {"x"}), "extension-A-3");
}

TEST_F(SocketServer, SecondLiveConnectionOfAnExtensionIsRefused) {
  start();
  auto first = std::make_unique<Peer>(socket_path());
  const std::string conn = first->extension_handshake("A", {"x"});
  ASSERT_EQ(conn, "extension-A-1");

  Peer second(socket_path());
  second.send_json({{"action", "handshake"},
                    {"data", {{"clientType", "extension"}, {"extensionId", "A"}, {"domains", {"x"}}}},
                    {"domain", "system"}});
  const json refusal = second.read_json();
  EXPECT_EQ(refusal["flow"], "err");
  EXPECT_EQ(refusal["data"]["error"], "Extension 'A' is already connected");
  EXPECT_TRUE(second.closed_without_reply());

  // The live registration is untouched: one subscription, one delivery, no unregistration.
  EXPECT_EQ(server->get_extension_ids_for_domain("x"), std::vector<std::string>{"A"});
  ASSERT_TRUE(server->route_to_extension("A", R"({"n":1})").ok());
  EXPECT_EQ(first->read_line(), R"({"n":1})");
  EXPECT_TRUE(first->silent_for(100ms));
  EXPECT_EQ(rec->count("register A"), 1u);
  EXPECT_EQ(rec->count("unregister A"), 0u);

  first.reset();
  ASSERT_TRUE(eventually([&] { return rec->has("unregister A"); }));
  EXPECT_EQ(rec->count("unregister A"), 1u);
  EXPECT_TRUE(server->get_extension_ids_for_domain("x").empty());
}

// An extension that closes its connection and connects again at once may find its old
// connection not yet unregistered (its thread is still busy, here with a request). A held
// connection that its peer has closed does not count: the new one takes over, and the old
// one's late end removes neither the extension nor its domains.
TEST_F(SocketServer, AnExtensionReconnectingBeforeItsOldConnectionIsUnregisteredIsServed) {
  auto held = std::make_shared<kit::Gate>();
  start([held](const std::shared_ptr<TovikIPCServer>& s) {
    s->router_callback = [held](const std::string&, const std::string&, json&) -> support::Status {
      held->wait();
      return {};
    };
  });
  struct OpenAtEnd {
    std::shared_ptr<kit::Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{held};
  auto first = std::make_unique<Peer>(socket_path());
  ASSERT_EQ(first->extension_handshake("A", {"x"}), "extension-A-1");
  first->send_json({{"flow", "req"}, {"domain", "x"}, {"action", "work"}, {"_msgId", 1}});
  ASSERT_TRUE(held->await_reached());
  first.reset();  // closed while its request is still being routed

  Peer second(socket_path());
  EXPECT_EQ(second.extension_handshake("A", {"x"}), "extension-A-2");
  held->open();
  ASSERT_TRUE(server->route_to_extension("A", R"({"n":1})").ok());
  EXPECT_EQ(second.read_line(), R"({"n":1})");

  // The old connection's end came and went: A is still registered, once, under the new one.
  EXPECT_TRUE(eventually([&] { return server->route_to_extension_quv("extension-A-1", "x").ok() == false; }));
  EXPECT_EQ(rec->count("unregister A"), 0u);
  EXPECT_EQ(rec->count("register A"), 2u);
  EXPECT_EQ(server->get_extension_ids_for_domain("x"), std::vector<std::string>{"A"});
  ASSERT_TRUE(server->route_to_extension_quv("extension-A-2", R"({"n":2})").ok());
  EXPECT_EQ(second.read_line(), R"({"n":2})");
}

// A-B's connection id begins with "extension-A-": matched by that prefix, A's messages would
// reach A-B too.
TEST_F(SocketServer, DeliveryToAnExtensionMatchesItsExactId) {
  start();
  Peer a(socket_path());
  Peer ab(socket_path());
  const std::string a_conn = a.extension_handshake("A", {"d"});
  const std::string ab_conn = ab.extension_handshake("A-B", {"d"});

  ASSERT_TRUE(server->route_to_extension("A", "to-A").ok());
  EXPECT_EQ(a.read_line(), "to-A");
  EXPECT_TRUE(ab.silent_for(150ms));

  ASSERT_TRUE(server->route_to_extension_quv(ab_conn, "to-AB").ok());
  EXPECT_EQ(ab.read_line(), "to-AB");
  EXPECT_TRUE(a.silent_for(150ms));

  EXPECT_EQ(server->route_to_extension("C", "x").error().message(),
            "Extension 'C' not connected via socket");
  EXPECT_EQ(server->route_to_extension_quv("extension-C-9", "x").error().message(),
            "Extension quv 'extension-C-9' not connected via socket");
}

// "A-B"'s connection id begins with "extension-A-", yet it is no connection of "A": when A's
// own connection ends, A and its domains go.
TEST_F(SocketServer, AnExtensionWhoseIdPrefixesAnothersIsUnregisteredWhenItsOwnConnectionEnds) {
  start();
  auto a = std::make_unique<Peer>(socket_path());
  Peer ab(socket_path());
  a->extension_handshake("A", {"da"});
  ab.extension_handshake("A-B", {"db"});
  ASSERT_EQ(server->get_extension_ids_for_domain("da"), std::vector<std::string>{"A"});

  a.reset();
  ASSERT_TRUE(eventually([&] { return rec->has("unregister A"); }));
  EXPECT_TRUE(server->get_extension_ids_for_domain("da").empty());
  EXPECT_EQ(server->get_extension_ids_for_domain("db"), std::vector<std::string>{"A-B"});
  EXPECT_EQ(server->route_to_extension("A", "x").error().message(), "Extension 'A' not connected via socket");
}

TEST_F(SocketServer, ExtensionBroadcastReachesEveryEditorWithItsOwnId) {
  start();
  std::vector<std::unique_ptr<Peer>> editors;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    editors.push_back(std::make_unique<Peer>(socket_path()));
    ids.push_back(editors.back()->handshake("vscode"));
  }
  Peer ext(socket_path());
  ext.extension_handshake("notes", {"notes"});

  const std::string object_line =
      R"({"flow":"brdc","domain":"notes","action":"changed","data":{"n":1},"quv":"*"})";
  ext.send_line(object_line);
  for (std::size_t i = 0; i < editors.size(); ++i) {
    const json got = editors[i]->read_json();
    EXPECT_EQ(got["quv"], ids[i]);
    EXPECT_EQ(got["data"], (json{{"n", 1}}));
  }
  ASSERT_TRUE(eventually([&] { return rec->has("output " + object_line); }));

}

TEST_F(SocketServer, ExtensionResponsesAreDeliveredByQuv) {
  start();
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  Peer ext(socket_path());
  ext.extension_handshake("notes", {"notes"});

  const std::string reply = R"({"flow":"res", "quv":")" + quv + R"(", "data":{"k":"v"}})";
  ext.send_line(reply);
  EXPECT_EQ(editor.read_line(), reply);  // byte for byte

  const std::string to_front = R"({"flow":"res","quv":"0","data":1})";
  ext.send_line(to_front);
  EXPECT_TRUE(eventually([&] { return rec->has("output " + to_front); }));

  ext.send_line(R"({"flow":"res","quv":"gone-7"})");
  ext.send_line(R"({"flow":"res"})");
  ext.send_line(R"({"domain":"system","action":"ping"})");
  EXPECT_TRUE(editor.silent_for(200ms));
  EXPECT_TRUE(ext.silent_for(100ms));
}

TEST_F(SocketServer, ExtensionRequestsGoThroughTheRouter) {
  start_with_echo_router();
  Peer ext(socket_path());
  const std::string conn = ext.extension_handshake("tool", {"tool"});

  const std::string request = R"({"flow":"req","domain":"code","action":"go","quv":"0"})";
  ext.send_line(request);
  EXPECT_TRUE(eventually([&] { return rec->has("route code " + request); }));

  ext.send_line(R"({"flow":"req","action":"fail","_msgId":9})");
  const auto line = ext.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"_msgId":9,"action":"fail","data":{"error":"Routing failed: nobody serves it"},"domain":"","flow":"err"})");
}

TEST_F(SocketServer, OverlongLinesAreRefusedAndTheNextLineIsServed) {
  start([](const std::shared_ptr<TovikIPCServer>& s) { s->limits.max_line_bytes = 1000; });
  const std::string big(2000, 'x');

  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  editor.send_line(big);
  const json refusal = editor.read_json();
  EXPECT_EQ(refusal["quv"], quv);
  EXPECT_EQ(refusal["data"]["error"], "Line too long: the limit is 1000 bytes");
  editor.send_json({{"domain", "system"}, {"action", "ping"}});
  EXPECT_EQ(editor.read_json()["flow"], "res");

  Peer ext(socket_path());
  ext.extension_handshake("tool", {"tool"});
  ext.send_line(big);
  const json ext_refusal = ext.read_json();
  EXPECT_EQ(ext_refusal["flow"], "err");
  EXPECT_EQ(ext_refusal["data"]["error"], "Line too long: the limit is 1000 bytes");

  Peer greedy(socket_path());
  greedy.send_line(big);
  EXPECT_EQ(greedy.read_json()["flow"], "err");
  EXPECT_TRUE(greedy.closed_without_reply());
}

// 64 MiB through a socket takes seconds alone and far longer on a loaded machine.
TEST_F(SocketServer, DefaultLineLimitIs64MiB) {
  start();
  Peer editor(socket_path());
  editor.handshake("vscode");
  std::string line = R"({"domain":"system","action":"ping","pad":")";
  line.resize(std::size_t{64} * 1024 * 1024 + 1, 'p');
  std::thread sender([&] { editor.send_line(line); });
  const json refusal = editor.read_json(120s);
  sender.join();
  EXPECT_EQ(refusal["data"]["error"], "Line too long: the limit is 67108864 bytes");
  editor.send_json({{"domain", "system"}, {"action", "ping"}});
  EXPECT_EQ(editor.read_json()["flow"], "res");
}

TEST_F(SocketServer, ClientThatStopsReadingIsDroppedWithoutStallingOthers) {
  start([](const std::shared_ptr<TovikIPCServer>& s) { s->limits.write_timeout = 300ms; });
  Peer stuck(socket_path());
  const std::string stuck_id = stuck.handshake("stuck");
  Peer reader(socket_path());
  const std::string reader_id = reader.handshake("reader");

  const std::string pad(256 * 1024, 'z');
  bool failed = false;
  for (int i = 0; i < 400 && !failed; ++i) {
    // The drop shows as a failed write, or, once the teardown ran, as the client being gone.
    const auto ids = server->get_all_client_ids();
    failed = !server->route_to_tovik(json{{"quv", stuck_id}, {"pad", pad}}.dump()).ok() ||
             std::find(ids.begin(), ids.end(), stuck_id) == ids.end();
  }
  EXPECT_TRUE(failed) << "a peer that reads nothing must not be written to forever";
  ASSERT_TRUE(eventually([&] { return rec->has("disconnect " + stuck_id); }));
  EXPECT_EQ(server->get_all_client_ids(), std::vector<std::string>{reader_id});

  ASSERT_TRUE(server->route_to_tovik(json{{"quv", reader_id}, {"n", 1}}.dump()).ok());
  EXPECT_EQ(reader.read_json()["n"], 1);
}

TEST_F(SocketServer, ConnectionsWithoutAHandshakeAreClosedAtTheDeadline) {
  start([](const std::shared_ptr<TovikIPCServer>& s) { s->limits.handshake_timeout = 200ms; });
  Peer silent(socket_path());
  Peer partial(socket_path());
  partial.send_raw(R"({"action":"handshake",)");
  EXPECT_TRUE(silent.closed_without_reply());
  EXPECT_TRUE(partial.closed_without_reply());
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));

  // The deadline is for the handshake only: a quiet editor stays.
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  EXPECT_EQ(quv, "vscode-1");
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
  editor.send_json({{"domain", "system"}, {"action", "ping"}});
  EXPECT_EQ(editor.read_json()["flow"], "res");
}

TEST_F(SocketServer, ConnectionsPastTheCapMakeRoomOrAreRefused) {
  start([](const std::shared_ptr<TovikIPCServer>& s) {
    s->limits.max_connections = 3;
    s->limits.handshake_timeout = std::chrono::hours(1);
  });
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<Peer>(socket_path()));
    ASSERT_TRUE(eventually([&] { return server->open_connections() == silent.size(); }));
  }

  // Editors get in by closing the connections that never sent a handshake, oldest first.
  std::vector<std::unique_ptr<Peer>> editors;
  for (int i = 0; i < 3; ++i) {
    editors.push_back(std::make_unique<Peer>(socket_path()));
    EXPECT_EQ(editors.back()->handshake("vscode"), "vscode-" + std::to_string(i + 1));
    EXPECT_TRUE(silent[i]->closed_without_reply());
  }

  // With only live editors left, one more is refused with a reason.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 3; }));
  Peer extra(socket_path());
  const json refusal = extra.read_json();
  EXPECT_EQ(refusal["flow"], "err");
  EXPECT_EQ(refusal["data"]["error"], "Too many connections: the limit is 3");
  EXPECT_TRUE(extra.closed_without_reply());

  editors[0]->close();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
  Peer next(socket_path());
  EXPECT_EQ(next.handshake("vscode"), "vscode-4");
}

// One process that keeps many connections open and idle leaves room for other editors.
TEST_F(SocketServer, OneProcessCannotTakeEveryConnection) {
  start([](const std::shared_ptr<TovikIPCServer>& s) {
    s->limits.max_connections = 8;
    s->limits.max_connections_per_process = 3;
  });
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Peer>(socket_path()));
    idle.back()->handshake("idle");
  }
  Peer more(socket_path());
  const json refusal = more.read_json();
  EXPECT_EQ(refusal["data"]["error"], "Too many connections from one process: the limit is 3");
  EXPECT_TRUE(more.closed_without_reply());

  // Another process still gets in.
  const std::string path = socket_path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = connect_in_child(path.c_str());
    if (fd < 0) ::_exit(2);
    static const char hello[] = R"({"action":"handshake","data":{"clientType":"other"},"domain":"system"})" "\n";
    if (::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello - 1)) ::_exit(3);
    static char reply[4096];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::_exit(n > 0 && ::memmem(reply, static_cast<std::size_t>(n), "other-1", 7) != nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A connection that ends gives its place back to its process.
  idle[0]->close();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
  Peer again(socket_path());
  EXPECT_EQ(again.handshake("idle"), "idle-4");
}

TEST_F(SocketServer, UnfinishedLinesOfAllConnectionsShareOneBudget) {
  constexpr std::size_t kib = 1024;
  start_with_echo_router([](const std::shared_ptr<TovikIPCServer>& s) {
    s->limits.max_held_line_bytes = 1024 * kib;
  });
  Peer first(socket_path());
  const std::string first_id = first.handshake("vscode");
  Peer second(socket_path());
  const std::string second_id = second.handshake("vscode");
  ASSERT_TRUE(eventually([&] { return server->held_line_bytes() == 0; }));

  // Most of the budget sits in one unfinished line...
  const std::string head = json{{"action", "big"}, {"quv", first_id}}.dump();
  first.send_raw(head.substr(0, head.size() - 1) + R"(,"pad":")" + std::string(700 * kib, 'p'));
  ASSERT_TRUE(eventually([&] { return server->held_line_bytes() >= 700 * kib; }));

  // ...so a line of another connection that does not fit beside it is refused, not held.
  second.send_line(std::string(500 * kib, 'q'));
  const json refusal = second.read_json();
  EXPECT_EQ(refusal["quv"], second_id);
  EXPECT_EQ(refusal["data"]["error"],
            "Line refused: the unfinished lines of all connections would hold more than 1048576 "
            "bytes");
  second.send_json({{"domain", "system"}, {"action", "ping"}});
  EXPECT_EQ(second.read_json()["flow"], "res");

  // The held line is served once it ends, and its bytes go back.
  first.send_line(R"("})");
  EXPECT_EQ(first.read_json()["reply_to"], "big");
  ASSERT_TRUE(eventually([&] { return server->held_line_bytes() == 0; }));

  // A connection that closes in the middle of a line gives its bytes back too.
  first.send_raw(std::string(300 * kib, 'r'));
  ASSERT_TRUE(eventually([&] { return server->held_line_bytes() >= 300 * kib; }));
  first.close();
  EXPECT_TRUE(eventually([&] { return server->held_line_bytes() == 0; }));
}

// Three editors that never read and one that does get broadcasts in turn: the healthy one gets
// every broadcast, the others are dropped once a queue cap is reached.
void stuck_editors_are_dropped(SocketServer& t, std::size_t own_cap, std::size_t total_cap) {
  t.start([own_cap, total_cap](const std::shared_ptr<TovikIPCServer>& s) {
    // Long enough that only the queue caps can end the stuck readers within the test.
    s->limits.write_timeout = std::chrono::hours(1);
    s->limits.max_queued_bytes = own_cap;
    s->limits.max_queued_total_bytes = total_cap;
  });
  auto& server = t.server;
  auto& rec = t.rec;
  const auto socket_path = [&] { return t.socket_path(); };
  std::vector<std::unique_ptr<Peer>> stuck;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(std::make_unique<Peer>(socket_path()));
    ids.push_back(stuck.back()->handshake("stuck"));
  }
  Peer healthy(socket_path());
  const std::string healthy_id = healthy.handshake("healthy");
  ids.push_back(healthy_id);

  // Broadcasts go to each editor in turn, the healthy one last.
  constexpr int rounds = 24;
  const std::string pad(64 * 1024, 'z');
  std::thread broadcaster([&] {
    for (int n = 0; n < rounds; ++n)
      for (const auto& id : ids)
        (void)server->route_to_tovik(json{{"quv", id}, {"n", n}, {"pad", pad}}.dump());
  });
  // A broadcaster stuck in a write to an editor that does not read ends when it closes.
  struct Finish {
    std::vector<std::unique_ptr<Peer>>& stuck;
    std::thread& thread;
    ~Finish() {
      stuck.clear();
      thread.join();
    }
  } finish{stuck, broadcaster};

  for (int n = 0; n < rounds; ++n) {
    const json got = healthy.read_json();
    ASSERT_EQ(got.value("n", -1), n);
  }
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(eventually([&] { return rec->has("disconnect " + ids[i]); }))
        << "an editor that fell too far behind is dropped";
  EXPECT_EQ(server->get_all_client_ids(), std::vector<std::string>{healthy_id});
}

TEST_F(SocketServer, EditorsThatDoNotReadNeitherDelayNorSwellDeliveriesToOthers) {
  stuck_editors_are_dropped(*this, 512 * 1024, std::size_t{1} << 30);
}

// Each within its own cap, together past the cap of all peers.
TEST_F(SocketServer, EditorsThatDoNotReadAreBoundedTogether) {
  stuck_editors_are_dropped(*this, std::size_t{32} << 20, 512 * 1024);
  EXPECT_TRUE(eventually([&] { return server->queued_line_bytes() == 0; }));
}

TEST_F(SocketServer, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  // Let the other user reach the socket at all, so only the peer check stands in the way.
  for (auto p = socket_path().parent_path(); p != home.path().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  ::chmod(socket_path().c_str(), 0666);

  const std::string path = socket_path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = connect_in_child(path.c_str());
    if (fd < 0) ::_exit(2);
    const char hello[] = "{\"action\":\"handshake\",\"data\":{},\"domain\":\"system\"}\n";
    (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0: closed without a reply; a time-out means the server kept the connection open.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(server->get_all_client_ids().empty());

  Peer own(socket_path());
  EXPECT_EQ(own.handshake("vscode"), "vscode-1");
}

TEST_F(SocketServer, RunningServerIsNotReplacedByASecondOne) {
  start();
  auto second = TovikIPCServer::create(socket_path());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("already listening"), std::string::npos);
  Peer peer(socket_path());
  EXPECT_EQ(peer.handshake("vscode"), "vscode-1");
}

TEST_F(SocketServer, LeftoverSocketFileIsReplaced) {
  std::filesystem::create_directories(socket_path().parent_path());
  {
    // A socket file whose server is gone.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const timeval wait_limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  start();
  Peer peer(socket_path());
  EXPECT_EQ(peer.handshake("vscode"), "vscode-1");
}

TEST_F(SocketServer, SocketFolderThatCannotBeMadeIsReported) {
  std::filesystem::create_directories(app::paths::velk_base_dir());
  std::ofstream(app::paths::velk_base_dir() / "sockets") << "a file where the folder belongs";
  auto created = TovikIPCServer::create(socket_path());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message().rfind("Failed to create socket directory: ", 0), 0u)
      << created.error().message();
}

}  // namespace
