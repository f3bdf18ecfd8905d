// Tests of the pending sync queue: replay, failures kept in order, restarts, unreadable file.
#include <mutex>
#include <sys/stat.h>

#include "cloud_fixture.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"

namespace cloud_test {
namespace {

using nlohmann::json;
using quorrel::services::api::PendingItem;
using quorrel::services::api::PendingKind;
using quorrel::services::api::PendingSyncQueue;

// Drives PendingSyncQueue through queueing, draining and reopening against a fake cloud that
// answers with chosen statuses. The queue holds its entries in memory and mirrors them to a JSON
// file, so the tests look at both sides: ids() reads the memory and file() the disk. A drain sends
// entries in order, forgets those that succeeded or were refused for good, and keeps the rest with
// a higher attempt count. Later tests cover damaged files, failed saves and entries that belong to
// another user.
class PendingQueueTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
  }

  // Each call builds a new queue from the same path, so a second one sees just what the first had
  // saved. This is how the tests imitate a restart.
  std::unique_ptr<PendingSyncQueue> open() { return std::make_unique<PendingSyncQueue>(PendingSyncQueue::default_path()); }

  // Gives null when the file is missing or does not parse, which differs from the empty array that
  // a fully drained queue leaves behind.
  json file() const {
    auto text = support::fs::read_file(PendingSyncQueue::default_path());
    if (!text.ok()) return nullptr;
    auto parsed = support::json::parse(*text);
    return parsed.ok() ? *parsed : json(nullptr);
  }

  // Lists loaded entries in sending order. Entries of an unknown kind do not appear here even
  // while the file still holds them.
  static std::vector<std::string> ids(const PendingSyncQueue& q) {
    std::vector<std::string> out;
    for (const auto& e : q.entries()) out.push_back(e.item.intent_id);
    return out;
  }
};

TEST_F(PendingQueueTest, ReplaysEachKindWithItsMethodPathAndBody) {
  auto queue = open();
  (void)queue->enqueue({PendingKind::IntentPatch, "i/1", {{"status", "done"}}});
  (void)queue->enqueue({PendingKind::DecisionsSync, "i2", {{"decisions", json::array({1})}}});
  cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply::json(200, json::object()));
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, json::object()));

  auto outcome = queue->drain_attempt(*api);
  EXPECT_EQ(outcome.succeeded, 2u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_TRUE(queue->is_empty());
  auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PATCH");
  // The slash in the id "i/1" is escaped, so the id stays a single path segment.
  EXPECT_EQ(sent[0].target, "/v2/intents/i%2F1");
  EXPECT_EQ(sent[0].json(), (json{{"status", "done"}}));
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].target, "/v2/decisions/sync");
  EXPECT_EQ(sent[1].json(), (json{{"decisions", json::array({1})}}));
  EXPECT_EQ(file(), json::array());
}

// A gets 503 while C is being queued, then B succeeds. A must come back ahead of C, which keeps
// the original order of the changes.
TEST_F(PendingQueueTest, FailuresGoBackToTheFrontAheadOfNewEntries) {
  auto queue = open();
  (void)queue->enqueue({PendingKind::IntentPatch, "A", json::object()});
  (void)queue->enqueue({PendingKind::IntentPatch, "B", json::object()});
  // The handler runs while drain_attempt() waits for its reply, so the queue must not hold its
  // lock during a request: enqueue() here would then block and the drain would never get its
  // answer.
  cloud.on("PATCH", "/v2/intents/A", [&](const kit::Request&) {
    // Entries queued during a drain wait behind the ones it keeps.
    (void)queue->enqueue({PendingKind::DecisionsSync, "C", json::object()});
    return kit::Reply{503, "busy"};
  });
  cloud.on("PATCH", "/v2/intents/B", kit::Reply::json(200, json::object()));

  auto outcome = queue->drain_attempt(*api);
  EXPECT_EQ(outcome.succeeded, 1u);
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_EQ(ids(*queue), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(queue->entries()[0].attempt, 1u);
  // Zero attempts show that C, queued during the drain, was left for the next one.
  EXPECT_EQ(queue->entries()[1].attempt, 0u);

  // Replaces the handler above, which would otherwise queue another C on each further drain.
  cloud.on("PATCH", "/v2/intents/A", kit::Reply{503, "busy"});
  cloud.on("POST", "/v2/decisions/sync", kit::Reply{429, "later"});
  queue->drain_attempt(*api);
  queue->drain_attempt(*api);
  EXPECT_EQ(ids(*queue), (std::vector<std::string>{"A", "C"}));
  // A had one attempt and two more drains make 3; C started at 0 and reaches 2.
  EXPECT_EQ(queue->entries()[0].attempt, 3u);
  EXPECT_EQ(queue->entries()[1].attempt, 2u);
}

TEST_F(PendingQueueTest, PermanentRefusalsAreDroppedOthersKept) {
  struct Case {
    int status;
    bool kept;
  };
  // 408 and 429 are client errors by number but pass with time, so they are kept like the 5xx
  // replies. The other 4xx codes here would fail the same way again.
  const std::vector<Case> cases = {{400, false}, {404, false}, {409, false}, {422, false},
                                   {408, true},  {429, true},  {500, true},  {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new queue for each case, so an entry kept after 408 does not add to the count for 429.
    PendingSyncQueue queue;
    (void)queue.enqueue({PendingKind::IntentPatch, "i", json::object()});
    cloud.on("PATCH", "/v2/intents/i", kit::Reply{c.status, "no"});
    auto outcome = queue.drain_attempt(*api);
    EXPECT_EQ(queue.len(), c.kept ? 1u : 0u);
    EXPECT_EQ(outcome.dropped, c.kept ? 0u : 1u);
    EXPECT_EQ(outcome.succeeded, 0u);
  }
}

TEST_F(PendingQueueTest, QueueSurvivesARestartAndADrainThatStopsMidway) {
  {
    // The inner block destroys this queue before the next is opened, so what the second one holds
    // can only come from the file.
    auto queue = open();
    (void)queue->enqueue({PendingKind::IntentPatch, "A", {{"n", 1}}});
    (void)queue->enqueue({PendingKind::IntentPatch, "B", {{"n", 2}}});
    (void)queue->enqueue({PendingKind::DecisionsSync, "C", {{"n", 3}}});
  }
  struct stat st {};
  ASSERT_EQ(::stat(PendingSyncQueue::default_path().c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits, which must allow
  // reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto queue = open();
  EXPECT_EQ(ids(*queue), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(queue->entries()[2].item.body, (json{{"n", 3}}));

  // While B is being sent, the file already lacks A (done) and still holds B and C.
  // Under a lock: the server thread's write reaches this thread only through the socket.
  std::mutex seen_mu;
  json seen_during_b;
  cloud.on("PATCH", "/v2/intents/A", kit::Reply::json(200, json::object()));
  cloud.on("PATCH", "/v2/intents/B", [&](const kit::Request&) {
    // Reads the file before taking the lock, which guards just the hand-over of the result.
    json seen = file();
    std::lock_guard lock(seen_mu);
    seen_during_b = std::move(seen);
    return kit::Reply{503, "busy"};
  });
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, json::object()));
  queue->drain_attempt(*api);
  std::unique_lock seen_lock(seen_mu);
  ASSERT_TRUE(seen_during_b.is_array());
  // The file is rewritten after each finished entry and not once at the end. If the application
  // stopped here, A would not be sent a second time and B would not be lost.
  ASSERT_EQ(seen_during_b.size(), 2u);
  EXPECT_EQ(seen_during_b[0]["intentId"], "B");
  EXPECT_EQ(seen_during_b[1]["intentId"], "C");

  auto reopened = open();
  EXPECT_EQ(ids(*reopened), (std::vector<std::string>{"B"}));
  // The attempt count is saved too, so it goes on from 1 after a restart.
  EXPECT_EQ(reopened->entries()[0].attempt, 1u);
}

TEST_F(PendingQueueTest, UnreadableFileIsSetAsideNotLost) {
  const auto path = PendingSyncQueue::default_path();
  ASSERT_TRUE(support::fs::atomic_write(path, "{not json", 0600).ok());
  auto queue = open();
  EXPECT_TRUE(queue->is_empty());
  bool found_aside = false;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    // Finds the renamed file by its prefix, since the rest of the name varies. The old content
    // must still be in it unchanged.
    if (e.path().filename().string().rfind(path.filename().string() + ".unreadable-", 0) == 0) {
      found_aside = support::fs::read_file(e.path()).value_or("") == "{not json";
    }
  }
  EXPECT_TRUE(found_aside);

  // One unreadable entry among good ones is skipped alone.
  ASSERT_TRUE(support::fs::atomic_write(path,
                                        R"([{"kind":"intent-patch","intentId":"A","body":{}},)"
                                        R"({"kind":"mystery","intentId":"X","body":{}},)"
                                        R"({"kind":"decisions-sync","intentId":"B","body":[1]}])",
                                        0600)
                  .ok());
  EXPECT_EQ(ids(*open()), (std::vector<std::string>{"A", "B"}));
}

// Entries written by another version (an unknown kind, members this one does not know) are
// kept through loading and saving, for the version that can send them.
TEST_F(PendingQueueTest, EntriesOfAnotherVersionAreKeptAsTheyCame) {
  const auto path = PendingSyncQueue::default_path();
  const json mystery = {{"kind", "mystery"}, {"intentId", "X"}, {"body", {{"n", 1}}}};
  ASSERT_TRUE(support::fs::atomic_write(path,
                                        json::array({{{"kind", "intent-patch"}, {"intentId", "A"}, {"body", json::object()},
                                                      {"priority", 3}},
                                                     mystery})
                                            .dump(),
                                        0600)
                  .ok());
  auto queue = open();
  EXPECT_EQ(ids(*queue), (std::vector<std::string>{"A"}));
  ASSERT_TRUE(queue->enqueue({PendingKind::DecisionsSync, "B", json::object()}).ok());
  const json saved = file();
  // Known entries are written first and unknown ones after them, so B lands between A and the
  // mystery entry although it was queued last.
  ASSERT_EQ(saved.size(), 3u) << saved.dump();
  EXPECT_EQ(saved[0]["priority"], 3);
  EXPECT_EQ(saved[1]["intentId"], "B");
  EXPECT_EQ(saved[2], mystery);

  cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply::json(200, json::object()));
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, json::object()));
  // The mystery entry is neither sent nor counted, and it is all that remains in the file
  // afterwards.
  EXPECT_EQ(queue->drain_attempt(*api).succeeded, 2u);
  EXPECT_EQ(file(), json::array({mystery}));
}

// A queued write that could not be saved says so: it would be lost at the next restart.
TEST_F(PendingQueueTest, EnqueueThatCannotBeSavedSaysSo) {
  const auto path = PendingSyncQueue::default_path();
  auto queue = open();
  // A directory with something in it takes the place of the queue file, so saving has to fail.
  std::filesystem::create_directories(path / "in-the-way");
  auto queued = queue->enqueue({PendingKind::IntentPatch, "A", json::object()});
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().message(), "the queued change could not be saved");
  EXPECT_EQ(queue->len(), 1u);  // still sent while the application runs
  std::filesystem::remove_all(path);
  EXPECT_TRUE(queue->enqueue({PendingKind::IntentPatch, "B", json::object()}).ok());
  // Each save writes the whole queue, so the one for B also brings A, whose own save had failed,
  // to disk.
  EXPECT_EQ(ids(*open()), (std::vector<std::string>{"A", "B"}));
}

// Entries are tagged with who queued them and are never sent under another sign-in; a clear
// (a sign-out) forgets them with the file, also during a drain.
TEST_F(PendingQueueTest, EntriesBelongToTheUserWhoQueuedThem) {
  std::string owner = "u1";
  // The callback is asked at each enqueue and its answer is stored with the entry. The owner
  // variable and the sign-in of the api are separate, so the test has to change both.
  PendingSyncQueue queue(PendingSyncQueue::default_path(), [&] { return owner; });
  ASSERT_TRUE(queue.enqueue({PendingKind::IntentPatch, "A", json::object()}).ok());
  owner = "u2";
  ASSERT_TRUE(queue.enqueue({PendingKind::IntentPatch, "B", json::object()}).ok());
  EXPECT_EQ(file()[0]["owner"], "u1");
  cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply::json(200, json::object()));

  json second = cloud_test::auth_reply("access-2", "refresh-2");
  second["user"]["_id"] = "u2";
  api->set_auth(quorrel::services::api::AuthResponse::from_json(second).value());
  // B belongs to u2, the user now signed in, and goes out. A belongs to u1 and waits in the queue
  // without being sent.
  EXPECT_EQ(queue.drain_attempt(*api).succeeded, 1u);
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/B").size(), 1u);
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/A").empty());
  EXPECT_EQ(ids(queue), (std::vector<std::string>{"A"}));

  // A sign-out while a drain waits on the cloud: nothing of it comes back.
  owner = "u1";
  // The sign-in must match the owner of A again, otherwise A would not be sent and the handler
  // that clears the queue would not run.
  sign_in();
  ASSERT_TRUE(queue.enqueue({PendingKind::IntentPatch, "C", json::object()}).ok());
  cloud.on("PATCH", "/v2/intents/A", [&](const kit::Request&) {
    // Clears the queue while A is on its way. The 503 would normally put A back at the front, but
    // after a clear neither A nor C may return, and the drain may not write the file again.
    queue.clear();
    return kit::Reply{503, "busy"};
  });
  queue.drain_attempt(*api);
  EXPECT_TRUE(queue.is_empty());
  EXPECT_FALSE(std::filesystem::exists(PendingSyncQueue::default_path()));
}

// Work whose sign-in ended while it waited queues nothing: the entry would carry the next
// user's id and go out under that user's token.
TEST_F(PendingQueueTest, WorkOfAnEndedSignInQueuesNothing) {
  std::optional<std::string> owner;
  // An empty owner means that nobody is signed in for this work. enqueue() then refuses it before
  // anything reaches memory or disk, and the same queue accepts entries once an owner is set.
  PendingSyncQueue queue(PendingSyncQueue::default_path(), [&] { return owner; });
  const auto refused = queue.enqueue({PendingKind::IntentPatch, "A", json::object()});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(queue.is_empty());
  EXPECT_FALSE(std::filesystem::exists(PendingSyncQueue::default_path()));
  owner = "u1";
  ASSERT_TRUE(queue.enqueue({PendingKind::IntentPatch, "B", json::object()}).ok());
  EXPECT_EQ(ids(*open()), (std::vector<std::string>{"B"}));
}

}  // namespace
}  // namespace cloud_test
