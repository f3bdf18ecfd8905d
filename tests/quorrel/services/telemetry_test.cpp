// Tests of telemetry: record shape, defaults, turns, session id, one sender, bounded queue.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kit/gate.hpp"
#include "kit/log_capture.hpp"
#include "kit/threads.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::services::telemetry::ACTED_ON_PATH;
using quorrel::services::telemetry::CONTEXT_INJECTED_PATH;
using quorrel::services::telemetry::resolve_session_id;
using quorrel::services::telemetry::TelemetryService;

const std::string INJECTED = std::string("/v2") + CONTEXT_INJECTED_PATH;
const std::string ACTED = std::string("/v2") + ACTED_ON_PATH;

class TelemetryTest : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    cloud.on("POST", INJECTED, kit::Reply::json(201, json::object()));
    cloud.on("POST", ACTED, kit::Reply::json(201, json::object()));
  }

  // The bodies of the first `n` posts to `path`, as sent.
  std::vector<std::string> bodies(const std::string& path, std::size_t n) {
    EXPECT_TRUE(cloud.wait_for_requests("POST", path, n)) << path;
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_for("POST", path)) out.push_back(r.body);
    out.resize(std::min(out.size(), n));
    return out;
  }

  // The engine's run time, where the sender runs.
  quorrel::runtime::Runtime runtime{1};
};

TEST_F(TelemetryTest, ContextInjectedRecordIsSentWithFloatsSortedKeysAndTheSessionTurn) {
  TelemetryService telemetry(api, runtime);
  telemetry.record({{"type", "decisions"},
                    {"tokensEst", 12},
                    {"itemCount", 3},
                    {"_agentId", "agent-7"},
                    {"repoOriginHash", "abc123"},
                    {"decisionIds", {"d1", "d2"}},
                    {"ts", "2024-05-01T10:00:00Z"},
                    {"extra", "ignored"}});
  telemetry.acted_on({{"type", "decision"}, {"_agentId", "agent-7"}, {"refId", "d2"}, {"repoOriginHash", "abc123"}});

  EXPECT_EQ(bodies(INJECTED, 1),
            std::vector<std::string>{
                R"({"decisionIds":["d1","d2"],"itemCount":3.0,"repoOriginHash":"abc123","sessionId":"agent-7",)"
                R"("tokensEst":12.0,"ts":"2024-05-01T10:00:00Z","turnId":"agent-7:1","type":"decisions"})"});
  EXPECT_EQ(bodies(ACTED, 1),
            std::vector<std::string>{
                R"({"refId":"d2","repoOriginHash":"abc123","sessionId":"agent-7","turnId":"agent-7:1","type":"decision"})"});
  const auto sent = cloud.requests_for("POST", INJECTED);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");
}

// Members of the wrong type fall back to their defaults; optional keys are left out.
TEST_F(TelemetryTest, WrongOrMissingMembersFallBackToDefaults) {
  struct Case {
    json data;
    std::string body;
  };
  const std::vector<Case> cases = {
      {json::object(), R"({"itemCount":0.0,"repoOriginHash":"","sessionId":"","tokensEst":0.0,"type":""})"},
      {json(nullptr), R"({"itemCount":0.0,"repoOriginHash":"","sessionId":"","tokensEst":0.0,"type":""})"},
      {{{"tokensEst", "12"}, {"itemCount", true}, {"type", 5}, {"repoOriginHash", json::array()}},
       R"({"itemCount":0.0,"repoOriginHash":"","sessionId":"","tokensEst":0.0,"type":""})"},
      {{{"decisionIds", "d1"}, {"ts", 1714557600}, {"tokensEst", 2.5}},
       R"({"itemCount":0.0,"repoOriginHash":"","sessionId":"","tokensEst":2.5,"type":""})"},
      {{{"decisionIds", json::array()}, {"sessionId", "s-1"}},
       R"({"decisionIds":[],"itemCount":0.0,"repoOriginHash":"","sessionId":"s-1","tokensEst":0.0,"turnId":"s-1:1","type":""})"},
  };
  TelemetryService telemetry(api, runtime);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    telemetry.record(c.data);
    expected.push_back(c.body);
  }
  // One sender posts the records one after another, in order.
  EXPECT_EQ(bodies(INJECTED, cases.size()), expected);
}

TEST_F(TelemetryTest, ActedOnNeverOpensATurnAndFollowsTurnEnds) {
  TelemetryService telemetry(api, runtime);
  const json acted = {{"sessionId", "s"}, {"type", "t"}};
  telemetry.acted_on(acted);
  telemetry.acted_on(acted);
  telemetry.record({{"sessionId", "s"}});
  telemetry.acted_on(acted);
  telemetry.turn_tracker().end_turn("s");
  telemetry.acted_on(acted);
  telemetry.record({{"sessionId", "s"}});
  telemetry.acted_on({{"sessionId", ""}, {"_agentId", "s"}, {"type", "t"}});

  const std::string no_turn = R"({"repoOriginHash":"","sessionId":"s","type":"t"})";
  EXPECT_EQ(bodies(ACTED, 5),
            (std::vector<std::string>{no_turn, no_turn,
                                      R"({"repoOriginHash":"","sessionId":"s","turnId":"s:1","type":"t"})", no_turn,
                                      R"({"repoOriginHash":"","sessionId":"s","turnId":"s:2","type":"t"})"}));
  const auto injected = bodies(INJECTED, 2);
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(json::parse(injected[0])["turnId"], "s:1");
  EXPECT_EQ(json::parse(injected[1])["turnId"], "s:2");
}

TEST(TelemetrySessionTest, ResolvesTheSessionId) {
  struct Case {
    json data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"sessionId", "s-1"}, {"_agentId", "a-1"}}, "s-1"},
      {{{"_agentId", "a-1"}}, "a-1"},
      {{{"sessionId", ""}, {"_agentId", "a-1"}}, "a-1"},
      {{{"sessionId", 7}, {"_agentId", "a-1"}}, "a-1"},
      {{{"sessionId", ""}, {"_agentId", ""}}, ""},
      {{{"_agentId", 42}}, ""},
      {json::object(), ""},
      {json(nullptr), ""},
      {json::array({"s-1"}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_session_id(c.data), c.expected) << c.data.dump();
}

// A burst of records neither starts a thread per record nor grows without bound: one sender
// posts them, and what does not fit the queue is dropped with a single warning.
TEST_F(TelemetryTest, ABurstGoesThroughOneSenderAndABoundedQueue) {
  kit::LogCapture log;
  constexpr std::size_t capacity = 32;
  auto telemetry = std::make_unique<TelemetryService>(api, runtime, capacity);
  auto gate = std::make_shared<kit::Gate>();
  cloud.on("POST", INJECTED, kit::Handler([gate](const kit::Request&) {
             gate->wait();
             return kit::Reply::json(201, json::object());
           }));
  // Declared after the service, so the gate opens before the service joins its sender, also
  // when an assertion ends the test early.
  struct Opener {
    std::shared_ptr<kit::Gate> gate;
    ~Opener() { gate->open(); }
  } opener{gate};

  telemetry->record({{"sessionId", "s"}, {"itemCount", 0}});
  ASSERT_TRUE(cloud.wait_for_requests("POST", INJECTED, 1)) << "the first post is in flight and held";

  const std::size_t threads_before = kit::thread_count();
  for (int i = 1; i < 1000; ++i) telemetry->record({{"sessionId", "s"}, {"itemCount", i}});
  EXPECT_LE(kit::thread_count(), threads_before + 2) << "records must not start threads of their own";
  EXPECT_EQ(log.count("telemetry queue full"), 1u);

  gate->open();
  // Generous: the posts go one after another, and the machine may be busy.
  ASSERT_TRUE(cloud.wait_for_requests("POST", INJECTED, capacity + 1, 60s));
  telemetry.reset();  // waits for the sender: nothing more can arrive
  const auto sent = cloud.requests_for("POST", INJECTED);
  ASSERT_EQ(sent.size(), capacity + 1);
  // The oldest records were kept, in order; the newest ones were dropped.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].json()["itemCount"], static_cast<double>(i));
  }
}

// Records queued while one user was signed in are sent under nobody else's token: not when
// the next user signs in over him, nor after his sign-out and the next one's sign-in.
TEST_F(TelemetryTest, RecordsQueuedForOneUserAreNotSentUnderTheNext) {
  auto telemetry = std::make_unique<TelemetryService>(api, runtime);
  auto gate = std::make_shared<kit::Gate>();
  cloud.on("POST", INJECTED, kit::Handler([gate](const kit::Request&) {
             gate->wait();
             return kit::Reply::json(201, json::object());
           }));
  struct Opener {
    std::shared_ptr<kit::Gate> gate;
    ~Opener() { gate->open(); }
  } opener{gate};

  telemetry->record({{"sessionId", "s"}, {"itemCount", 0}});
  ASSERT_TRUE(cloud.wait_for_requests("POST", INJECTED, 1)) << "the first post is in flight and held";
  for (int i = 1; i < 4; ++i) telemetry->record({{"sessionId", "s"}, {"itemCount", i}});
  json next = cloud_test::auth_reply("access-bo", "refresh-bo");
  next["user"]["_id"] = "bo";
  api->set_auth(*quorrel::services::api::AuthResponse::from_json(next));
  telemetry->record({{"sessionId", "s"}, {"itemCount", 9}});
  gate->open();
  ASSERT_TRUE(cloud.wait_for_requests("POST", INJECTED, 2));
  telemetry.reset();  // waits for the sender: nothing more can arrive
  const auto sent = cloud.requests_for("POST", INJECTED);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer access-bo");
  EXPECT_EQ(sent[1].json()["itemCount"], 9.0);
}

TEST_F(TelemetryTest, DestroyingTheServiceDropsQueuedRecords) {
  cloud.on("POST", INJECTED, kit::Reply(201, "{}", {}, 200ms));
  auto telemetry = std::make_unique<TelemetryService>(api, runtime);
  for (int i = 0; i < 50; ++i) telemetry->record({{"sessionId", "s"}});
  telemetry.reset();
  EXPECT_LE(cloud.requests_for("POST", INJECTED).size(), 1u) << "only a post already in flight is finished";
}

}  // namespace
