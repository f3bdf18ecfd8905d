// Tests of the agent session registry: sessions per connection, release on disconnect.
#include "quorrel/services/agents/agent_sessions.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/setup.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;
using quorrel::services::agents::agent_sessions::AgentSessionRegistry;
using Keys = std::vector<std::string>;

// Puts the connection's keys in a form that can be compared: the ids before the last entry are
// sorted, while the last stays where it was so that its place can still be checked. Keys
// {"agent-b", "agent-a", "cli-1"} come back as {"agent-a", "agent-b", "cli-1"}.
Keys sorted_keys(const AgentSessionRegistry& r, const std::string& connection) {
  Keys keys = r.session_keys_for(connection);
  // The connection key is always last; the ids before it come in no set order.
  EXPECT_FALSE(keys.empty());
  // EXPECT_FALSE records a failure but carries on, so this guard keeps back() and end() - 1 away
  // from an empty vector, where both are undefined.
  if (!keys.empty()) {
    EXPECT_EQ(keys.back(), connection);
    std::sort(keys.begin(), keys.end() - 1);
  }
  return keys;
}

TEST(AgentSessionRegistry, RecordsSessionsPerConnection) {
  AgentSessionRegistry r;
  r.record("cli-1", "agent-b");
  r.record("cli-1", "agent-a");
  // Recording the same pair twice must leave one entry, not two.
  r.record("cli-1", "agent-a");
  r.record("cli-2", "agent-c");
  r.record("", "agent-x");
  // An empty session id adds nothing: cli-3 still lists only its own key below.
  r.record("cli-3", "");
  EXPECT_EQ(sorted_keys(r, "cli-1"), (Keys{"agent-a", "agent-b", "cli-1"}));
  EXPECT_EQ(sorted_keys(r, "cli-3"), (Keys{"cli-3"}));
  // A connection's own key is part of the answer even when nothing was recorded for it.
  EXPECT_EQ(sorted_keys(r, "unknown"), (Keys{"unknown"}));
  r.forget("cli-1");
  r.forget("never-seen");
  EXPECT_EQ(sorted_keys(r, "cli-1"), (Keys{"cli-1"}));
  EXPECT_EQ(sorted_keys(r, "cli-2"), (Keys{"agent-c", "cli-2"}));
}

// Gives each test a process manager and an app handle whose emitted events are collected in
// `events`, so a test can check what the front end would be told.
class DisconnectTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    auto made = app::lifecycle::create_process_manager();
    // A fatal failure here keeps the test body from running and stops `*made` from being read when
    // there is no value.
    ASSERT_TRUE(made.ok()) << made.error().display();
    pm = *made;
    app.emit = [this](const std::string& event, const json& payload) { events.emplace_back(event, payload); };
  }

  quorrel::state::QuorrelState& state() { return **pm->quorrel_state.lock(); }

  // Sends one request through the engine's message entry point. The default domain has no handler,
  // yet the call must still return ok. The ASSERT leaves only this helper, so the calling test
  // goes on after a failure.
  void request(const std::string& quv, const json& data, const std::string& domain = "no-such-domain") {
    json r = {{"domain", domain}, {"action", "x"}, {"quv", quv}, {"data", data}};
    ASSERT_TRUE(state().handle_message(r.dump()).ok());
  }

  std::shared_ptr<bridge::process_manager::ProcessManager> pm;
  bridge::AppHandle app;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(DisconnectTest, RequestsRecordAgentsAndADisconnectReleasesWhatTheyHeld) {
  // Recorded before routing, for unknown domains too; only non-empty text agent ids count.
  request("cli-1", {{"_agentId", "agent-a"}});
  request("cli-1", {{"_agentId", "agent-b"}}, "telemetry");
  request("cli-1", {{"_agentId", ""}});
  request("cli-1", {{"_agentId", 5}});
  request("cli-2", {{"_agentId", "agent-c"}});
  EXPECT_EQ(sorted_keys(*state().agent_sessions, "cli-1"), (Keys{"agent-a", "agent-b", "cli-1"}));

  // Current-intent pointers held by the connection's sessions and by the connection itself.
  std::vector<std::pair<std::string, std::string>> pointers = {
      {"slot-1", "agent-a"}, {"slot-2", "cli-1"}, {"slot-1", "agent-c"}};
  std::vector<std::string> marked;
  auto& links = state().agent_links;
  // Returns a list of its own rather than a view of `pointers`, so clear_pointer may erase from
  // `pointers` while the caller walks the result.
  links.active_pointers_of = [&](const std::string& session) {
    std::vector<std::pair<std::string, std::string>> held;
    for (const auto& [slot, key] : pointers) {
      if (key == session) held.emplace_back(slot, "intent-of-" + key);
    }
    return held;
  };
  // Erases only the exact slot and session pair: clearing slot-1 for agent-a leaves slot-1 of
  // agent-c in place.
  links.clear_pointer = [&](const std::string& slot, const std::string& session) {
    std::erase(pointers, std::pair<std::string, std::string>{slot, session});
  };
  // Only agent-b reports a count above zero, which leads to the "Marked 2" line checked below.
  links.mark_references_inactive = [&](const std::string& session) {
    marked.push_back(session);
    return session == "agent-b" ? std::size_t{2} : std::size_t{0};
  };

  testing::internal::CaptureStdout();
  bridge::setup::create_disconnect_callback(app, pm)("cli-1");
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(pointers, (std::vector<std::pair<std::string, std::string>>{{"slot-1", "agent-c"}}));
  // `marked` follows the order of the calls, with the connection's own key expected last, so only
  // the ids before it are sorted.
  std::sort(marked.begin(), marked.end() - 1);
  EXPECT_EQ(marked, (Keys{"agent-a", "agent-b", "cli-1"}));
  EXPECT_EQ(sorted_keys(*state().agent_sessions, "cli-1"), (Keys{"cli-1"}));
  EXPECT_EQ(sorted_keys(*state().agent_sessions, "cli-2"), (Keys{"agent-c", "cli-2"}));
  EXPECT_NE(printed.find("Cleared active intent intent-of-agent-a on disconnect (quv=cli-1, session=agent-a, slot=slot-1)"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Cleared active intent intent-of-cli-1 on disconnect (quv=cli-1, session=cli-1, slot=slot-2)"),
            std::string::npos);
  EXPECT_NE(printed.find("Marked 2 referenced-entities group(s) inactive (session=agent-b)"), std::string::npos);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, json>{"tovik:disconnected", {{"quvId", "cli-1"}}}));
}

TEST_F(DisconnectTest, WithoutLinksADisconnectStillForgetsTheConnection) {
  request("cli-1", {{"_agentId", "agent-a"}});
  testing::internal::CaptureStdout();
  bridge::setup::create_disconnect_callback(app, pm)("cli-1");
  // The whole output is compared, so any "Cleared" or "Marked" line printed without the link
  // handlers would fail the test.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "IPC client disconnected (quv=cli-1) — running active-intent cleanup\n");
  EXPECT_EQ(sorted_keys(*state().agent_sessions, "cli-1"), (Keys{"cli-1"}));
}

}  // namespace
