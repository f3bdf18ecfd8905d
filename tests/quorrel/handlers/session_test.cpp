// The session domain over the socket: referenced entities recorded, resolved and released with
// their connection.
#include "quorrel/handlers/board_socket.hpp"

namespace {

using nlohmann::json;
using board_socket::BoardOverSocket;
using board_socket::kUuid;
using quorrel::state::QuorrelState;

TEST_F(BoardOverSocket, ReferencesAreRecordedResolvedAndReleasedWithTheirConnection) {
  bridge::AppHandle app;
  app.emit = [events = bridge.events](const std::string& name, const json& payload) {
    std::lock_guard lock(events->mu);
    events->list.emplace_back(name, payload);
  };
  ASSERT_TRUE(bridge::forwarders::start_sse_sync_event_listener(app, bridge.pm).ok());

  cloud.on("GET", "/v2/decisions/by-prefix/0a1b2c3d",
           kit::Reply::json(200, {{"decision", {{"decisionId", kUuid}, {"summary", "Use tokens"}}}}));
  const json recorded = data("session", "referenced-entities",
                             {{"repoOrigin", "github.com:team/app"},
                              {"sessionId", "agent-1"},
                              {"_agentId", "agent-1"},
                              {"candidates", {"0A1B2C3D", "zzz", "0a1b2c3d"}},
                              {"label", "Claude"}});
  EXPECT_EQ(recorded, (json{{"recorded", 1}, {"success", true}}));
  // A second origin within the same window still reaches the front end.
  data("session", "referenced-entities", {{"repoOrigin", "github.com:team/web"}, {"sessionId", "agent-2"}});
  // The same origin again within the window: its event waits for the window's end, which
  // this test does not reach; the engine goes away with the delivery still scheduled.
  data("session", "referenced-entities", {{"repoOrigin", "github.com:team/app"}, {"sessionId", "agent-1"}});
  EXPECT_EQ(data("session", "referenced-entities", {{"repoOrigin", ""}, {"sessionId", ""}}),
            (json{{"error", "sessionId is required"}, {"success", false}}));
  EXPECT_EQ(err("session", "referenced-entities", {{"repoOrigin", ""}, {"sessionId", "x"}}), "repoOrigin is required");
  EXPECT_EQ(err("session", "list"), "Unknown session action: list");

  const json listed = data("session", "list-referenced", {{"repoOrigin", "github.com:team/app"}});
  EXPECT_EQ(listed["count"], 1);
  const json group = listed["groups"][0];
  EXPECT_EQ(group["aid"], "agent-1");
  EXPECT_EQ(group["label"], "Claude");
  EXPECT_EQ(group["entries"], (json{{{"count", 1}, {"id", "0a1b2c3d"}, {"kind", "decision"}, {"label", "Use tokens"}, {"seq", 1}}}));
  EXPECT_TRUE(group["active"].get<bool>());

  std::set<std::string> updated;
  ASSERT_TRUE(kit::eventually([&] {
    std::lock_guard lock(bridge.events->mu);
    updated.clear();
    for (const auto& [name, payload] : bridge.events->list) {
      if (name == "quorrel:orchestration:event" && payload["type"] == "orchestration:referenced-updated") {
        updated.insert(payload["repoOrigin"].get<std::string>());
      }
    }
    return updated.size() == 2;
  }));

  // The editor that reported the session goes away: its record turns inactive, seen from b.
  bridge.a->close();
  ASSERT_TRUE(kit::eventually([&] {
    bridge.b->send_json({{"domain", "session"}, {"action", "list-referenced"}, {"quv", bridge.qb}, {"_msgId", "l"},
                         {"data", {{"repoOrigin", "github.com:team/app"}}}});
    const json reply = bridge.b->read_json();
    return reply["data"]["groups"][0]["active"] == false;
  }));
  bridge.b->send_json({{"domain", "session"}, {"action", "remove-referenced"}, {"quv", bridge.qb}, {"_msgId", "r"},
                       {"data", {{"repoOrigin", "github.com:team/app"}, {"aid", "agent-1"}}}});
  EXPECT_EQ(bridge.b->read_json()["data"], (json{{"removed", true}, {"success", true}}));
}

}  // namespace
