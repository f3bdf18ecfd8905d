// Tests of editor connections: pings, routing and its failures, refused lines, slow readers.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tovik/ipc_server.hpp"
#include "tovik/socket_peer.hpp"
#include "tovik/socket_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using socket_test::eventually;
using socket_test::Peer;
using socket_test::SocketServer;
using tovik::ipc_server::TovikIPCServer;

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

  // A request without its client id (or with one that is not text) could not be answered by
  // it: the connection answers with the missing field, and the router never sees it.
  const json missing = {{"error", "Message missing 'quv' field"}};
  for (const json& request : {json{{"domain", "code"}, {"action", "anonymous"}, {"_msgId", 4}},
                              json{{"domain", "code"}, {"action", "anonymous"}, {"_msgId", 5}, {"quv", 12}}}) {
    SCOPED_TRACE(request.dump());
    peer.send_json(request);
    const auto line = peer.read_line();
    EXPECT_TRUE(line) << "no reply";
    if (line) {
      EXPECT_EQ(json::parse(*line), (json{{"_msgId", request["_msgId"]}, {"action", "anonymous"}, {"data", missing},
                                          {"domain", "code"}, {"quv", quv}}));
    }
  }
  for (const auto& event : rec->snapshot()) EXPECT_EQ(event.find("anonymous"), std::string::npos) << event;
  // Another connection's id is that connection's business: the reply goes there.
  Peer other(socket_path());
  const std::string other_quv = other.handshake("vscode");
  peer.send_json({{"domain", "code"}, {"action", "for-other"}, {"quv", other_quv}});
  EXPECT_EQ(other.read_json(), (json{{"quv", other_quv}, {"reply_to", "for-other"}}));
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
      {{{"domain", "ext"}, {"action", "fail"}, {"_msgId", "a1"}, {"quv", quv}},
       {{"_msgId", "a1"}, {"action", "fail"}, {"data", error}, {"domain", "ext"}, {"quv", quv}}},
      {{{"action", "fail"}, {"quv", quv}},
       {{"_msgId", nullptr}, {"action", "fail"}, {"data", error}, {"domain", "*"}, {"quv", quv}}},
      {{{"domain", "ext"}, {"data", {{"x", 1}}}, {"quv", quv}},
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

}  // namespace
