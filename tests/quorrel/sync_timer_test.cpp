// Tests of the periodic sync tick: HEADs, diff uploads, queue replay, log cleanup, extends.
#include "quorrel/sync_timer.hpp"

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "quorrel/services/api/log_cleanup.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/repo/repo_sync_fixture.hpp"

namespace {

using namespace repo_sync_test;
using nlohmann::json;
using quorrel::services::api::LogCleanup;
using quorrel::services::api::PendingItem;
using quorrel::services::api::PendingKind;
using quorrel::services::api::PendingSyncQueue;
using quorrel::services::agents::orchestration_broadcast::OrchestrationBroadcaster;
using quorrel::sync_timer::FeatureExtender;
using quorrel::sync_timer::FeatureExtendOutcome;
using quorrel::sync_timer::SyncTimerInputs;
using SystemClock = std::chrono::system_clock;

// One recorded call of broadcast_head_changed. The defaulted equality lets a test compare the
// whole list at once, so a wrong argument, an extra call or a changed order all fail the same
// check.
struct HeadMove {
  std::string origin, old_head, new_head, root, reason;
  bool operator==(const HeadMove&) const = default;
};

// Takes the place of the model-backed build. It notes each origin it is asked for and answers with
// the fixed figures 12, 2 and 1, which come back in the log line the extend test looks for.
struct RecordingExtender : FeatureExtender {
  std::vector<std::string> origins;
  bool fail = false;
  support::Result<FeatureExtendOutcome> extend(const std::string& origin) override {
    // Noted before the failure check, so a failed attempt counts as a call too.
    origins.push_back(origin);
    if (fail) return support::Error("model unavailable");
    return FeatureExtendOutcome{12, 2, 1};
  }
};

// Wires the timer's inputs to the fixture's services and to recorders, with a clock that stands
// still until a test moves it. Ticks are called directly, so no test here waits for real time to
// pass.
class SyncTimerTest : public RepoSyncTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the inputs copy its api and service.
    RepoSyncTest::SetUp();
    inputs.api = api;
    inputs.repo = service;
    inputs.pending = pending;
    // Sends on sync_tx, which events listens to. This is how recovery_events sees what a tick
    // announces.
    inputs.orchestration = std::make_shared<OrchestrationBroadcaster>(sync_tx);
    inputs.feature_extender = extender;
    inputs.broadcast_head_changed = [this](const std::string& origin, const std::string& old_head,
                                           const std::string& new_head, const std::string& root,
                                           const std::string& reason) -> support::Status {
      moves.push_back({origin, old_head, new_head, root, reason});
      return support::ok_status();
    };
    inputs.cleanup_logs = [this] { cleanup.run_if_needed(); };
    // Reads wall at each call instead of copying it, so advancing wall in a test moves the timer
    // and the log clean-up together.
    inputs.now = [this] { return wall; };
  }

  // Makes a log file under the temporary home that is eight days old by its modification time. A
  // clean-up that runs deletes it, so whether the file still exists tells whether the clean-up
  // ran.
  fs::path old_log(const std::string& name) {
    const fs::path dir = home.path() / ".velk-code" / "logs";
    fs::create_directories(dir);
    const fs::path file = dir / name;
    std::ofstream(file) << "old";
    // Must follow the write: the temporary stream above is closed at the end of its statement, so
    // nothing touches the modification time after this.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    return file;
  }

  // Takes out what has arrived since the last call, so a later tick's events are not mixed with
  // earlier ones.
  std::vector<json> recovery_events() {
    std::vector<json> out;
    while (auto got = events.try_recv()) out.push_back(*got.value);
    return out;
  }

  // Whole seconds, the unit in which the last-run and pending stamps are stored.
  std::int64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  }

  support::Broadcast<json> sync_tx{16};
  // Declared after sync_tx, since members are initialised in order, and subscribed before a test
  // sends anything, since a broadcast without a subscriber is lost.
  support::Broadcast<json>::Receiver events = sync_tx.subscribe();
  std::shared_ptr<PendingSyncQueue> pending = std::make_shared<PendingSyncQueue>();
  std::shared_ptr<RecordingExtender> extender = std::make_shared<RecordingExtender>();
  // Starts at the real time because old_log dates its files by the real file clock; the two must
  // agree for a file to count as old.
  SystemClock::time_point wall = SystemClock::now();
  LogCleanup cleanup{[this] { return wall; }};
  std::vector<HeadMove> moves;
  SyncTimerInputs inputs;
};

// Three ticks share one state: the recorded HEADs, the queue's attempt counts and the day of the
// last clean-up carry over from each tick to the next, so the order of the sections matters.
TEST_F(SyncTimerTest, TicksTrackHeadsUploadDiffsReplayTheQueueAndCleanLogsDaily) {
  kit::GitRepo other;
  other.write("b.txt", "b");
  const std::string other_head = other.commit("b");
  // Tracked and synced; synced only (no remote); tracked only (no cSHA yet).
  Project p1("p1", "app", git.path(), "github.com:team/app");
  p1.csha = kSha40;
  // Its folder is a real repository, so it is the origin "local" alone that leaves its head unset
  // after the tick.
  Project p2("p2", "scratch", other.path(), "local");
  p2.csha = kSha40;
  Project p3("p3", "b", other.path(), "github.com:team/b");
  for (const auto& p : {p1, p2, p3}) service->add_project_sync(p);

  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, {{"ok", true}}));
  // The refused item sits between two that succeed, so i3 being sent shows that a failure does not
  // end the replay.
  cloud.on("POST", "/v2/decisions/sync", kit::Reply(503, "busy"));
  cloud.on("PATCH", "/v2/intents/i3", kit::Reply::json(200, {{"ok", true}}));
  (void)pending->enqueue(PendingItem{PendingKind::IntentPatch, "i1", {{"status", "done"}}});
  (void)pending->enqueue(PendingItem{PendingKind::DecisionsSync, "i2", {{"decisions", json::array()}}});
  (void)pending->enqueue(PendingItem{PendingKind::IntentPatch, "i3", {{"status", "done"}}});
  const fs::path first_log = old_log("first.log");

  // First tick: HEADs are recorded without a broadcast.
  {
    kit::LogCapture log;
    quorrel::sync_timer::run_tick(inputs);
    EXPECT_EQ(log.count("SYNC_TIMER: Running periodic sync"), 1u);
    // Counts the registered projects, not the uploads: p3 is included although, having no cSHA, it
    // sends nothing.
    EXPECT_EQ(log.count("SYNC_TIMER: Syncing diffs for 3 projects"), 1u);
    EXPECT_EQ(log.count("SYNC_TIMER: pending-sync drain \u2014 succeeded: 2, failed: 1, remaining: 1"), 1u);
    EXPECT_EQ(log.count("SYNC_TIMER: Periodic sync completed"), 1u);
  }
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(must_get("p1").head, first_commit);
  EXPECT_FALSE(must_get("p2").head);
  EXPECT_EQ(must_get("p3").head, other_head);
  auto uploads = upload_log();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].project_id, "p1");
  EXPECT_EQ(uploads[1].project_id, "p2");
  for (const auto& u : uploads) {
    EXPECT_EQ(u.client_id, "sync-timer");
    // Unforced, so the timer's uploads can still be held back when throttled or unchanged.
    EXPECT_FALSE(u.force);
  }
  ASSERT_EQ(pending->len(), 1u);
  // Delivered items leave the queue; the failed one stays, with its attempt counted.
  EXPECT_EQ(pending->entries()[0].item.intent_id, "i2");
  EXPECT_EQ(pending->entries()[0].attempt, 1u);
  EXPECT_EQ(recovery_events(),
            (std::vector<json>{{{"type", "orchestration:api-sync-recovered"}, {"succeeded", 2}, {"remaining", 1}}}));
  EXPECT_FALSE(fs::exists(first_log));

  // An hour later HEAD has moved: one broadcast, then the new HEAD is recorded. The log
  // clean-up already ran today, and a replay that fails again sends no event.
  const std::string moved = git.commit("second");
  // Already eight days old when created, so only the daily limit keeps it alive through the next
  // tick.
  const fs::path second_log = old_log("second.log");
  wall += std::chrono::hours(1);
  {
    kit::LogCapture log;
    quorrel::sync_timer::run_tick(inputs);
    EXPECT_EQ(log.count("SYNC_TIMER: HEAD changed for github.com:team/app (" + first_commit.substr(0, 7) +
                        " \u2192 " + moved.substr(0, 7) + ")"),
              1u);
  }
  // One entry only: p3's HEAD is unchanged and p2 is not tracked.
  EXPECT_EQ(moves, (std::vector<HeadMove>{
                       {"github.com:team/app", first_commit, moved, git.path().string(), "sync"}}));
  EXPECT_EQ(must_get("p1").head, moved);
  EXPECT_TRUE(fs::exists(second_log));
  EXPECT_TRUE(recovery_events().empty());
  EXPECT_EQ(pending->entries()[0].attempt, 2u);

  // A day after the first clean-up it runs again; the same HEAD is not announced twice.
  wall += std::chrono::hours(24);
  // wall is now 25 hours past the first clean-up, so second.log, spared by the previous tick,
  // goes.
  quorrel::sync_timer::run_tick(inputs);
  EXPECT_EQ(moves.size(), 1u);
  EXPECT_FALSE(fs::exists(second_log));
  // Three ticks with two uploads each, from p1 and p2.
  EXPECT_EQ(upload_log().size(), 6u);
}

TEST_F(SyncTimerTest, FailuresOfOneProjectDoNotStopTheOthers) {
  kit::TempDir plain;
  // Comes before p1 both by insertion and by id, so its failure happens ahead of p1's turn. The
  // folder is an empty directory, not a repository, which makes reading HEAD fail.
  Project broken("a-broken", "gone", plain.path(), "github.com:team/gone");
  broken.csha = kSha40;
  broken.head = "0123";
  Project p1("p1", "app", git.path(), "github.com:team/app");
  p1.csha = kSha40;
  p1.head = "0123";  // shorter than seven characters: logged whole
  for (const auto& p : {broken, p1}) service->add_project_sync(p);
  then_answer([](const DiffUploadRequest&) -> support::Result<DiffUploadOutcome> {
    return support::Error("upload refused");
  });
  // Takes whatever arguments the callback is given and fails, to show that the new HEAD is
  // recorded regardless.
  inputs.broadcast_head_changed = [](auto&&...) -> support::Status { return support::Error("no bridge"); };

  kit::LogCapture log;
  quorrel::sync_timer::run_tick(inputs);
  // The expected text stops after the colon, so the wording of the underlying error is not pinned
  // down.
  EXPECT_EQ(log.count("SYNC_TIMER: Failed to get HEAD for project a-broken: "), 1u);
  EXPECT_EQ(log.count("SYNC_TIMER: HEAD changed for github.com:team/app (0123 \u2192 " +
                      first_commit.substr(0, 7) + ")"),
            1u);
  EXPECT_EQ(log.count("SYNC_TIMER: Failed to broadcast HEAD change for github.com:team/app: no bridge"), 1u);
  EXPECT_EQ(must_get("p1").head, first_commit);  // recorded although the broadcast failed
  // The broken project's upload fails (no repository to read); p1's goes through.
  EXPECT_EQ(log.count("SYNC_TIMER: Failed to sync diffs for project a-broken: "), 1u);
  EXPECT_EQ(log.count("SYNC_TIMER: Synced diffs for project p1"), 0u);
  EXPECT_EQ(log.count("SYNC_TIMER: Failed to sync diffs for project p1: upload refused"), 1u);
  EXPECT_EQ(log.count("SYNC_TIMER: Periodic sync completed"), 1u);
}

// The log says what happened: a project whose upload was held back (throttled, unchanged)
// is not reported as synced.
TEST_F(SyncTimerTest, OnlyAnUploadThatWentOutIsLoggedAsSynced) {
  Project p1("p1", "app", git.path(), "github.com:team/app");
  p1.csha = kSha40;
  service->add_project_sync(p1);
  struct Case {
    bool uploaded;
    std::size_t synced;
  };
  // Both answers are successful results; only the uploaded flag differs, so the log line has to
  // follow the flag and not the mere absence of an error.
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.uploaded);
    then_answer([c](const DiffUploadRequest&) -> support::Result<DiffUploadOutcome> {
      DiffUploadOutcome out;
      out.uploaded = c.uploaded;
      return out;
    });
    kit::LogCapture log;
    quorrel::sync_timer::run_tick(inputs);
    EXPECT_EQ(log.count("SYNC_TIMER: Synced diffs for project p1"), c.synced);
  }
}

TEST_F(SyncTimerTest, SignedOutTicksDoNothing) {
  register_repo("p1");
  bool cleaned = false;
  inputs.cleanup_logs = [&] { cleaned = true; };
  (void)pending->enqueue(PendingItem{PendingKind::IntentPatch, "i1", {}});
  // Signed out only after a project and a queued item exist, so there is work the tick would
  // otherwise do.
  api->clear_auth();

  kit::LogCapture log;
  quorrel::sync_timer::run_tick(inputs);
  // Compares the entire log, so any further step that logged something would fail here.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"SYNC_TIMER: Skipping sync - not authenticated"}));
  EXPECT_TRUE(upload_log().empty());
  EXPECT_FALSE(cleaned);
  EXPECT_EQ(pending->len(), 1u);
}

TEST_F(SyncTimerTest, TheFirstTickComesOneIntervalAfterTheStart) {
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::size_t> ticks_before_wait;
  std::size_t ticks = 0;
  inputs.interval = std::chrono::milliseconds(60000);
  // Each full tick calls the log clean-up once, which makes it a tick counter.
  inputs.cleanup_logs = [&] { ++ticks; };
  // Replaces the real wait: it notes the interval and how many ticks came before, and returns
  // false on the third call, which ends the loop.
  inputs.sleep = [&](const std::stop_token&, std::chrono::milliseconds d) {
    waits.push_back(d);
    ticks_before_wait.push_back(ticks);
    return waits.size() < 3;
  };
  kit::LogCapture log;
  // The empty stop token can never ask for a stop, so the loop ends, and this call returns, only
  // through the sleep function.
  quorrel::sync_timer::start_periodic_sync(inputs, {});
  EXPECT_EQ(log.count("SYNC_TIMER: Periodic sync timer started (interval: 60000ms)"), 1u);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(60000)));
  // Zero ticks before the first wait shows that the loop sleeps first; after that one tick falls
  // between two waits.
  EXPECT_EQ(ticks_before_wait, (std::vector<std::size_t>{0, 1, 2}));
}

TEST_F(SyncTimerTest, FeatureExtendsRunWhenTheirModeSaysTheyAreDue) {
  struct Case {
    const char* name;
    std::string mode;
    std::uint32_t days;
    // Ages in seconds before the current time; no value means that no stamp is stored at all.
    std::optional<std::int64_t> last_run_ago;
    std::optional<std::int64_t> pending_ago;
    bool builds;
  };
  // The limits are inclusive: with 7 days, an age of 604799 s is too early and 604800 s is due.
  // Mode names are case-sensitive, so "Debounced" builds nothing even though it has never run.
  const Case cases[] = {
      {"debounced, never run", "debounced", 7, std::nullopt, std::nullopt, true},
      {"debounced 0 days counts as 1, not yet", "debounced", 0, 86399, std::nullopt, false},
      {"debounced 0 days counts as 1, due", "debounced", 0, 86400, std::nullopt, true},
      {"debounced 7 days, not yet", "debounced", 7, 7 * 86400 - 1, std::nullopt, false},
      {"debounced 7 days, due", "debounced", 7, 7 * 86400, std::nullopt, true},
      {"on-completion, 29 s", "on-completion", 7, std::nullopt, 29, false},
      {"on-completion, 30 s", "on-completion", 7, std::nullopt, 30, true},
      {"on-completion, not flagged", "on-completion", 7, std::nullopt, std::nullopt, false},
      {"manual", "manual", 7, std::nullopt, 3600, false},
      {"unknown text", "Debounced", 7, std::nullopt, 3600, false},
  };
  // Two projects of one origin and one without a remote.
  service->add_project_sync(Project("a", "app", git.path(), "github.com:team/app"));
  // Shares its origin with project a, yet a due case expects a single call: extends go by origin,
  // not by project.
  service->add_project_sync(Project("b", "app", git.path(), "github.com:team/app"));
  service->add_project_sync(Project("c", "local", git.path(), "local"));
  const std::string origin = "github.com:team/app";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extender->origins.clear();
    ASSERT_TRUE(store->write([&](json& root) {
      // Written straight into the store, so 0 days and the unknown mode reach the timer as they
      // stand, without going through save_feature_extend_mode.
      root["userSettings"]["featureExtendMode"] = {{"mode", c.mode}, {"intervalDays", c.days}};
    }).ok());
    const std::int64_t now = wall_seconds();
    // A case that builds leaves a last-run stamp behind, so both stamps are removed before each
    // row sets its own.
    ASSERT_TRUE(api->clear_feature_extend_pending(origin).ok());
    ASSERT_TRUE(store->write([&](json& root) { root.erase("featureExtendLastRun"); }).ok());
    if (c.last_run_ago) {
      ASSERT_TRUE(api->set_feature_extend_last_run(origin, now - *c.last_run_ago).ok());
    }
    if (c.pending_ago) {
      ASSERT_TRUE(api->set_feature_extend_pending(origin, now - *c.pending_ago).ok());
    }

    kit::LogCapture log;
    quorrel::sync_timer::run_feature_extends_if_due(inputs);
    EXPECT_EQ(extender->origins, c.builds ? std::vector<std::string>{origin} : std::vector<std::string>{});
    if (c.builds) {
      // Exact equality holds because wall does not move during the test. A build stamps the run
      // and takes the pending flag away.
      EXPECT_EQ(api->get_feature_extend_last_run(origin), now);
      EXPECT_FALSE(api->get_feature_extend_pending(origin));
      EXPECT_EQ(log.count("SYNC_TIMER: feature extend for " + origin + " \u2192 12 features (2 drift, 1 fallback)"), 1u);
    }
  }

  // A failed build is logged and not retried before its next turn.
  extender->origins.clear();
  extender->fail = true;
  ASSERT_TRUE(api->save_feature_extend_mode("debounced", 1).ok());
  ASSERT_TRUE(store->write([&](json& root) { root.erase("featureExtendLastRun"); }).ok());
  kit::LogCapture log;
  quorrel::sync_timer::run_feature_extends_if_due(inputs);
  // Run again at the same frozen time. With no stored run the first call was due; its failure
  // still uses up the turn, so the extender is called once.
  quorrel::sync_timer::run_feature_extends_if_due(inputs);
  EXPECT_EQ(extender->origins.size(), 1u);
  EXPECT_EQ(log.count("SYNC_TIMER: feature extend failed for " + origin + ": model unavailable"), 1u);
}

}  // namespace
