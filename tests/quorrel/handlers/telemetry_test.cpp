// Tests of the telemetry domain: actions, echoed requests, turn ends, unreachable cloud.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kit/log_capture.hpp"
#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/telemetry.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::state::QuorrelState;

// A real engine state in a temporary home, signed in, with its cloud at `api_url`.
class TelemetryDomainTest : public ::testing::Test {
 protected:
  void start(const std::string& api_url) {
    env.set("VELK_API_URL", api_url);
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
  }

  // The whole reply envelope.
  json ask(const std::string& action, const json& data) {
    json request = {{"domain", "telemetry"}, {"action", action}, {"data", data}, {"quv", "cli-2"}, {"_msgId", 11}};
    auto reply = state->handle_message(request.dump());
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? json::parse(*reply) : json();
  }

  kit::TempHome home;
  kit::LogCapture log;  // outlives the state, whose sender logs
  kit::ScopedEnv env;
  std::unique_ptr<QuorrelState> state;
};

TEST_F(TelemetryDomainTest, KnownActionsAlwaysSucceedAndOthersAreRefused) {
  kit::FakeHttpServer cloud;
  cloud.set_default(kit::Reply::json(201, json::object()));
  start(cloud.url() + "/v2");

  const json success = {{"_msgId", 11}, {"action", ""}, {"data", {{"success", true}}}, {"domain", "telemetry"}, {"quv", "cli-2"}};
  for (const char* action : {"record", "acted_on", "turn_end"}) {
    for (const json& data : {json::object(), json(nullptr), json::array({1}), json("text"),
                             json{{"sessionId", 5}, {"_agentId", false}, {"tokensEst", "many"}}}) {
      json expected = success;
      expected["action"] = action;
      EXPECT_EQ(ask(action, data), expected) << action << " " << data.dump();
    }
  }
  for (const char* action : {"Record", "turn-end", ""}) {
    EXPECT_EQ(ask(action, json::object()),
              (json{{"_msgId", 11}, {"action", action}, {"domain", "telemetry"},
                    {"err", std::string("Unknown telemetry action: ") + action}, {"quv", "cli-2"}}));
  }
}

TEST_F(TelemetryDomainTest, OkEchoesTheRequest) {
  quorrel::handlers::IpcMessage msg{"telemetry", "acted_on", json::object(), "cli-2", "agent-1"};
  const auto r = quorrel::handlers::telemetry::ok("acted_on", msg);
  EXPECT_EQ(r.domain, "telemetry");
  EXPECT_EQ(r.action, "acted_on");
  EXPECT_EQ(r.quv, "cli-2");
  EXPECT_EQ(r.agent_id, "agent-1");
  EXPECT_EQ(r.data, (json{{"success", true}}));
}

// turn_end finds the session the way the records do, so the next record opens the next turn.
TEST_F(TelemetryDomainTest, TurnEndMovesTheAgentToItsNextTurn) {
  kit::FakeHttpServer cloud;
  cloud.on("POST", "/v2/telemetry/context-injected", kit::Reply::json(201, json::object()));
  start(cloud.url() + "/v2");

  ask("record", {{"_agentId", "agent-1"}});
  ask("record", {{"_agentId", "agent-1"}});
  ask("turn_end", {{"sessionId", ""}, {"_agentId", "agent-1"}});
  ask("record", {{"_agentId", "agent-1"}});
  ask("turn_end", json::object());  // the empty session: nothing to end, still a success

  ASSERT_TRUE(cloud.wait_for_requests("POST", "/v2/telemetry/context-injected", 3));
  std::vector<json> turns;
  for (const auto& r : cloud.requests_for("POST", "/v2/telemetry/context-injected")) turns.push_back(r.json()["turnId"]);
  EXPECT_EQ(turns, (std::vector<json>{"agent-1:1", "agent-1:1", "agent-1:2"}));
}

TEST_F(TelemetryDomainTest, UnreachableCloudStillAnswersSuccessAndWarnsOnce) {
  start("http://127.0.0.1:1/v2");
  EXPECT_EQ(ask("record", {{"sessionId", "s"}, {"tokensEst", 40}})["data"], (json{{"success", true}}));

  const std::string warning = "telemetry forward to /telemetry/context-injected failed (non-fatal): ";
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (log.matching(warning).empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  state.reset();  // joins the sender: no later line can appear
  EXPECT_EQ(log.matching(warning).size(), 1u);
}

}  // namespace
