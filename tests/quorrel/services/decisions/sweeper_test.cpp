// Tests of the decision sweeper: settings, stale and final buckets, failures, conflicts, loop.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/log_capture.hpp"
#include "quorrel/services/decisions/conflict_detector.hpp"
#include "quorrel/services/decisions/pipeline_fixture.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "quorrel/services/git/repo_mutex.hpp"
#include "quorrel/services/git/workspace.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/decisions/sweeper.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace quorrel::services::decisions::sweeper;
using quorrel::services::decisions::ephemeral_store::EphemeralStore;
using pipeline_test::decisions_reply;
using pipeline_test::model_reply;

// Drives SweeperService by hand: a test captures decisions into the ephemeral store, shifts a
// clock through ahead or wall_ahead, then calls tick or auto_finalize. Finalising a bucket fetches
// its intent, has the model distil the decisions, checks the result for conflicts and then syncs
// it. The tests see how far a bucket got by counting requests at the fake cloud and the fake
// provider, and they read announcements from the broadcast channel. After a failure or a conflict
// the bucket must be in the store again, unless the sign-in has changed.
constexpr const char* kOrigin = "host:owner/repo";
constexpr const char* kIntentPath = "/v2/intents/i1";

TEST(SweeperSettings, IntervalAndThresholdsFallBackToTheirDefaults) {
  // Only plain digits with an optional plus sign are accepted. 999 falls back while 5000 is kept,
  // so there is a lower bound between them, and a number too large to hold falls back instead of
  // wrapping.
  const std::vector<std::pair<std::optional<std::string>, Millis>> intervals = {
      {std::nullopt, DEFAULT_INTERVAL}, {"+5000", 5000ms}, {"5000", 5000ms},  {"5 000", DEFAULT_INTERVAL},
      {"5000ms", DEFAULT_INTERVAL},     {"-5000", DEFAULT_INTERVAL},         {"", DEFAULT_INTERVAL},
      {"1e3", DEFAULT_INTERVAL},        {"999", DEFAULT_INTERVAL},           {"0", DEFAULT_INTERVAL},
      {"99999999999999999999999", DEFAULT_INTERVAL}};
  for (const auto& [text, want] : intervals) {
    // Unset and empty are separate inputs, so a missing value is passed on as nullopt and not as
    // an empty string.
    EXPECT_EQ(parse_interval(text ? std::optional<std::string_view>(*text) : std::nullopt), want) << text.value_or("unset");
  }
  // Hours may be fractions or use an exponent: 0.5 h is 0.5 * 3,600,000 = 1,800,000 ms. 1e300 is a
  // finite number but does not fit in milliseconds, so it falls back like the malformed ones.
  const std::vector<std::pair<std::string, Millis>> hours = {
      {"0.5", 1'800'000ms}, {"2", 7'200'000ms}, {"1e1", 36'000'000ms}, {"word", DEFAULT_STALE_AFTER},
      {"-1", DEFAULT_STALE_AFTER}, {"inf", DEFAULT_STALE_AFTER}, {"nan", DEFAULT_STALE_AFTER}, {" 2", DEFAULT_STALE_AFTER},
      {"1e300", DEFAULT_STALE_AFTER}, {"0x10", DEFAULT_STALE_AFTER}};
  for (const auto& [text, want] : hours) {
    EXPECT_EQ(parse_hours(text, DEFAULT_STALE_AFTER, "VELK_SWEEPER_STALE_HOURS"), want) << text;
  }
  // The default is 1,800,000 ms, half an hour; a fraction is printed only when the seconds are not
  // whole.
  EXPECT_EQ(format_interval(DEFAULT_INTERVAL), "1800s");
  EXPECT_EQ(format_interval(1500ms), "1.5s");
}

class SweeperTest : public pipeline_test::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // Values from the surrounding environment would move the four-hour and one-day limits the
    // tests count on, so both are cleared before the sweeper is built.
    env.unset("VELK_SWEEPER_STALE_HOURS");
    env.unset("VELK_SWEEPER_FINALIZE_HOURS");
    SweeperDeps deps;
    // Replaces the plain store from the member initialiser with one that follows the session
    // generation. The sweeper gets the same object, so what capture adds is what tick sees.
    ephemeral = new_ephemeral_store();
    deps.ephemeral = ephemeral;
    deps.distiller = std::make_shared<quorrel::services::decisions::distiller::DistillerService>(api);
    deps.detector = std::make_shared<quorrel::services::decisions::conflict_detector::ConflictDetector>(api);
    deps.repo_locks = std::make_shared<quorrel::services::git::repo_mutex::RepoMutexRegistry>();
    deps.api = api;
    // The broadcaster runs on steady, which no test advances, so its repeat window never runs out
    // however far ahead is moved.
    deps.orchestration = std::make_shared<quorrel::services::agents::orchestration_broadcast::OrchestrationBroadcaster>(
        channel, [this] { return steady; });
    deps.repo = std::make_shared<quorrel::services::repo::RepoService>(nullptr, nullptr, nullptr, nullptr, api,
                                                                      60000ms, 30000ms);
    deps.workspaces = std::make_shared<quorrel::services::git::workspace::WorkspaceRegistry>();
    deps.channel = channel;
    // The lambda reads ahead at each call, so a test can move time after the sweeper is built. The
    // store gets no such clock, so captures keep real time and appear older by the amount in
    // ahead.
    deps.now = [this] { return std::chrono::steady_clock::now() + ahead; };
    deps.wall = [this] { return std::chrono::system_clock::now() + wall_ahead; };
    sweeper = std::make_shared<SweeperService>(std::move(deps));

    // By default every step succeeds: an active intent, no conflicts, an accepted sync. A test
    // overrides only the reply it is about.
    cloud.on("GET", kIntentPath, kit::Reply::json(200, {{"intent", {{"title", "Cache"}, {"status", "active"}}}}));
    cloud.on("POST", "/v2/decisions/check-conflicts", kit::Reply::json(200, {{"conflicts", json::array()}}));
    cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, {{"success", true}}));
  }

  void capture(const std::string& intent = "i1") {
    ephemeral->append_for_intent(intent, kOrigin, {captured("keep a local cache", {"t1"})});
  }
  // Events sent so far, by type.
  std::vector<json> events() {
    // Reading takes the messages off the receiver, so each call returns only what was sent since
    // the last one.
    std::vector<json> out;
    while (auto got = rx.try_recv()) out.push_back(*got.value);
    return out;
  }
  static kit::Reply one_decision() {
    return model_reply(decisions_reply({{{"type", "tradeoff"}, {"summary", "Cache locally"}, {"rationale", "offline"}}}));
  }

  support::Broadcast<json> channel{64};
  // Must be declared after channel, which it is initialised from. It subscribes before any sweep,
  // so no event is missed.
  support::Broadcast<json>::Receiver rx = channel.subscribe();
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration ahead{0};     // time passed, as the monotonic clock counts it
  std::chrono::system_clock::duration wall_ahead{0};  // how far the wall clock was set ahead
  std::shared_ptr<EphemeralStore> ephemeral = std::make_shared<EphemeralStore>();
  std::shared_ptr<SweeperService> sweeper;
};

TEST_F(SweeperTest, QuietBucketIsStaleAfterFourHoursAndFinalisedAfterADay) {
  provider.on("POST", "/v1/messages", one_decision());
  capture();
  kit::LogCapture logs;
  // 239 minutes, one short of the 240-minute stale limit.
  ahead = 3h + 59min;
  sweeper->tick();
  EXPECT_TRUE(events().empty());

  // The age is cut to whole minutes, so 5 h 59 min 59 s is reported as 359. The missing second
  // leaves room for the real time the test itself takes.
  ahead = 5h + 59min + 59s;
  sweeper->tick();
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"type", "orchestration:bucket-stale"}, {"intentId", "i1"}, {"repoOrigin", kOrigin},
                           {"ageMinutes", 359}, {"decisionCount", 1}}));
  sweeper->tick();  // within the broadcaster's window: not repeated
  EXPECT_TRUE(events().empty());
  // One line for each of the three ticks so far, including the one whose event was held back. The
  // limits print in minutes: 4 h is 240 and 24 h is 1440.
  EXPECT_EQ(logs.count("SWEEPER: tick — 1 buckets in store; stale_after=240m finalize_after=1440m"), 3u);

  // The bucket is now past both limits, yet only the finalisation is announced.
  ahead = 25h;
  sweeper->tick();
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"type", "orchestration:sweeper-auto-finalized"}, {"intentId", "i1"},
                           {"repoOrigin", kOrigin}, {"decisionCount", 1}}));
  EXPECT_TRUE(ephemeral->snapshot().empty());

  EXPECT_EQ(cloud.requests_for("GET", kIntentPath).at(0).target, "/v2/intents/i1?origin=host%3Aowner%2Frepo");
  const json check = cloud.requests_for("POST", "/v2/decisions/check-conflicts").at(0).json();
  // The intent's own earlier decisions are left out of the conflict check.
  EXPECT_EQ(check["excludeIntentId"], "i1");
  const json body = cloud.requests_for("POST", "/v2/decisions/sync").at(0).json();
  EXPECT_EQ(body["origin"], kOrigin);
  EXPECT_EQ(body["intentIds"], json::array({"i1"}));
  EXPECT_TRUE(body.contains("workspaceId"));
  EXPECT_EQ(body["decisions"][0]["summary"], "Cache locally");
  // The intent reply has no template type, so "feature" is filled in on this side.
  EXPECT_NE(prompts().at(0).find("  title: Cache\n  templateType: feature\n"), std::string::npos);
}

// Quiet time is what the monotonic clock counted: a wall clock set two days ahead right after a
// capture distils nothing, and a bucket finalised later is stamped with the wall clock of then.
TEST_F(SweeperTest, AWallClockSetAheadDistilsNothingAndStampsTheSync) {
  provider.on("POST", "/v1/messages", one_decision());
  capture();
  wall_ahead = 48h;
  for (int i = 0; i < 3; ++i) sweeper->tick();
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/decisions/sync").empty());
  EXPECT_EQ(ephemeral->snapshot().size(), 1u);

  ahead = 25h;
  // Taken before the tick, so the stamp cannot be earlier than this.
  const auto before = std::chrono::system_clock::now() + wall_ahead;
  sweeper->tick();
  const auto syncs = cloud.requests_for("POST", "/v2/decisions/sync");
  ASSERT_EQ(syncs.size(), 1u);
  const std::string stamp = syncs[0].json()["decisions"][0]["timestamp"];
  // Compares text, which works because dates written year first sort in time order. Only the ten
  // date characters are used; a stamp from the unshifted clock would be two days lower and fail.
  EXPECT_GE(stamp, quorrel::services::decisions::format_utc(before, false).substr(0, 10)) << stamp;
}

// Another user signs in while the model distils a bucket: nothing more of it is sent under
// the new sign-in, and it is not put back for him.
TEST_F(SweeperTest, ASignInChangeDuringTheSweepSendsNothingMoreAndKeepsNothing) {
  provider.on("POST", "/v1/messages", [this](const kit::Request&) {
    json reply = cloud_test::auth_reply("access-bo", "refresh-bo");
    reply["user"]["_id"] = "bo";
    // Signing in inside the reply handler puts the change between the model request and its
    // answer, when the bucket is already out of the store.
    api->set_auth(*quorrel::services::api::AuthResponse::from_json(reply));
    return one_decision();
  });
  capture();
  ahead = 25h;
  sweeper->tick();
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/decisions/check-conflicts").empty());
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/decisions/sync").empty());
  EXPECT_EQ(ephemeral->size(), 0u);
  // A second sweep shows that nothing was left behind to distil again.
  sweeper->tick();
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(SweeperTest, TransientFailuresPutTheBucketBack) {
  struct Case {
    const char* label;
    std::vector<kit::Reply> model;
    kit::Reply intent;
    kit::Reply check;
    kit::Reply sync;
    // Expected increases for one case, not totals.
    std::size_t model_calls;
    std::size_t syncs;
  };
  const kit::Reply active = kit::Reply::json(200, {{"title", "Cache"}});  // bare record, no status: active
  const kit::Reply no_conflicts = kit::Reply::json(200, {{"conflicts", json::array()}});
  const kit::Reply synced = kit::Reply::json(200, {{"success", true}});
  // The counts show the order of the steps: a failed or inactive intent costs no model call, and a
  // failed conflict check sends no sync. The 400 from the model and the 500 from the sync are each
  // tried once.
  const std::vector<Case> cases = {
      {"garbage model reply", {model_reply("I would rather not.")}, active, no_conflicts, synced, 1, 0},
      {"model call fails", {kit::Reply::json(400, {{"error", {{"message", "no"}}}})}, active, no_conflicts, synced, 1, 0},
      {"intent fetch fails", {one_decision()}, kit::Reply::json(500, "down"), no_conflicts, synced, 0, 0},
      {"intent no longer active", {one_decision()}, kit::Reply::json(200, {{"status", "done"}}), no_conflicts, synced, 0, 0},
      {"conflict check fails", {one_decision()}, active, kit::Reply::json(503, "busy"), synced, 1, 0},
      {"sync fails", {one_decision()}, active, no_conflicts, kit::Reply::json(500, "down"), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    provider.on("POST", "/v1/messages", c.model);
    cloud.on("GET", kIntentPath, c.intent);
    cloud.on("POST", "/v2/decisions/check-conflicts", c.check);
    cloud.on("POST", "/v2/decisions/sync", c.sync);
    // The fake servers keep their requests from case to case, so each case compares against the
    // count at its start.
    const auto calls_before = provider.requests().size();
    const auto syncs_before = cloud.requests_for("POST", "/v2/decisions/sync").size();
    capture();
    const auto before = ephemeral->snapshot().at(0).last_activity;
    ahead = 48h;
    // Called directly, so the outcome does not hang on tick choosing the bucket by age.
    sweeper->auto_finalize("i1", kOrigin);
    const auto after = ephemeral->snapshot();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].decision_count, 1u);
    // Putting a bucket back may refresh its activity time but must not make it look older.
    EXPECT_GE(after[0].last_activity, before);
    EXPECT_EQ(provider.requests().size() - calls_before, c.model_calls);
    EXPECT_EQ(cloud.requests_for("POST", "/v2/decisions/sync").size() - syncs_before, c.syncs);
    EXPECT_TRUE(events().empty());
    // Empties the store for the next case; otherwise its bucket would hold two decisions and the
    // count check would fail.
    ephemeral->drain_for_intent("i1");
  }
}

TEST_F(SweeperTest, ConflictsAreAnnouncedAndTheBucketKept) {
  provider.on("POST", "/v1/messages", one_decision());
  const json conflict = {{"proposedDecisionId", "p"}, {"proposedDecisionSummary", "Cache locally"},
                         {"proposedDecisionRationale", "offline"},
                         {"conflictsWith", {{"decisionId", "d9"}, {"summary", "No caches"}}}};
  cloud.on("POST", "/v2/decisions/check-conflicts", kit::Reply::json(200, {{"conflicts", {conflict}}}));
  capture();
  // Past the one-day limit, so the tick tries to finalise. The conflict stops it after the model
  // call and before the sync.
  ahead = 30h;
  sweeper->tick();
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "orchestration:conflicts-detected");
  EXPECT_EQ(sent[0]["source"], "sweeper");
  EXPECT_EQ(sent[0]["conflicts"][0]["conflictsWith"]["decisionId"], "d9");
  EXPECT_EQ(ephemeral->snapshot().size(), 1u);
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/decisions/sync").empty());
}

TEST_F(SweeperTest, EmptyBucketIsDroppedWithoutAModelCall) {
  // Appending an empty list still creates a bucket, which the sweeper then has to clear away.
  ephemeral->append_for_intent("i1", kOrigin, {});
  // The age is these 24 hours plus the moment since the append, so it is never below the limit.
  ahead = 24h;
  sweeper->tick();
  EXPECT_TRUE(ephemeral->snapshot().empty());
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(events().at(0)["decisionCount"], 0);
}

TEST_F(SweeperTest, LoopSweepsAfterEachInterval) {
  std::vector<Millis> waits;
  // The sleep returns true, true, then false: three waits but two sweeps, since each wait comes
  // before its sweep and a false ends the loop.
  int ticks_left = 2;
  SweeperDeps deps;
  // The other services stay unset, which works only because the store is empty and no bucket
  // reaches them.
  deps.ephemeral = ephemeral;
  deps.sleep = [&](const std::stop_token&, Millis d) {
    waits.push_back(d);
    return ticks_left-- > 0;
  };
  SweeperService looped(std::move(deps));
  kit::LogCapture logs;
  // A default stop token can never request a stop, so the sleep's false is the only way out of
  // this loop.
  looped.run_loop(std::stop_token{}, DEFAULT_INTERVAL);
  EXPECT_EQ(waits, (std::vector<Millis>{DEFAULT_INTERVAL, DEFAULT_INTERVAL, DEFAULT_INTERVAL}));
  EXPECT_EQ(logs.count("SWEEPER: started (interval: 1800s)"), 1u);
  EXPECT_EQ(logs.count("SWEEPER: tick"), 0u);  // an empty store logs no sweep
}

}  // namespace
