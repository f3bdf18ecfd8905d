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

class PendingQueueTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
  }

  std::unique_ptr<PendingSyncQueue> open() { return std::make_unique<PendingSyncQueue>(PendingSyncQueue::default_path()); }

  json file() const {
    auto text = support::fs::read_file(PendingSyncQueue::default_path());
    if (!text.ok()) return nullptr;
    auto parsed = support::json::parse(*text);
    return parsed.ok() ? *parsed : json(nullptr);
  }

  static std::vector<std::string> ids(const PendingSyncQueue& q) {
    std::vector<std::string> out;
    for (const auto& e : q.entries()) out.push_back(e.item.intent_id);
    return out;
  }
};

TEST_F(PendingQueueTest, ReplaysEachKindWithItsMethodPathAndBody) {
  auto queue = open();
  queue->enqueue({PendingKind::IntentPatch, "i/1", {{"status", "done"}}});
  queue->enqueue({PendingKind::DecisionsSync, "i2", {{"decisions", json::array({1})}}});
  cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply::json(200, json::object()));
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, json::object()));

  auto outcome = queue->drain_attempt(*api);
  EXPECT_EQ(outcome.succeeded, 2u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_TRUE(queue->is_empty());
  auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].target, "/v2/intents/i%2F1");
  EXPECT_EQ(sent[0].json(), (json{{"status", "done"}}));
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].target, "/v2/decisions/sync");
  EXPECT_EQ(sent[1].json(), (json{{"decisions", json::array({1})}}));
  EXPECT_EQ(file(), json::array());
}

TEST_F(PendingQueueTest, FailuresGoBackToTheFrontAheadOfNewEntries) {
  auto queue = open();
  queue->enqueue({PendingKind::IntentPatch, "A", json::object()});
  queue->enqueue({PendingKind::IntentPatch, "B", json::object()});
  cloud.on("PATCH", "/v2/intents/A", [&](const kit::Request&) {
    // Entries queued during a drain wait behind the ones it keeps.
    queue->enqueue({PendingKind::DecisionsSync, "C", json::object()});
    return kit::Reply{503, "busy"};
  });
  cloud.on("PATCH", "/v2/intents/B", kit::Reply::json(200, json::object()));

  auto outcome = queue->drain_attempt(*api);
  EXPECT_EQ(outcome.succeeded, 1u);
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_EQ(ids(*queue), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(queue->entries()[0].attempt, 1u);
  EXPECT_EQ(queue->entries()[1].attempt, 0u);

  cloud.on("PATCH", "/v2/intents/A", kit::Reply{503, "busy"});
  cloud.on("POST", "/v2/decisions/sync", kit::Reply{429, "later"});
  queue->drain_attempt(*api);
  queue->drain_attempt(*api);
  EXPECT_EQ(ids(*queue), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(queue->entries()[0].attempt, 3u);
  EXPECT_EQ(queue->entries()[1].attempt, 2u);
}

TEST_F(PendingQueueTest, PermanentRefusalsAreDroppedOthersKept) {
  struct Case {
    int status;
    bool kept;
  };
  const std::vector<Case> cases = {{400, false}, {404, false}, {409, false}, {422, false},
                                   {408, true},  {429, true},  {500, true},  {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    PendingSyncQueue queue;
    queue.enqueue({PendingKind::IntentPatch, "i", json::object()});
    cloud.on("PATCH", "/v2/intents/i", kit::Reply{c.status, "no"});
    auto outcome = queue.drain_attempt(*api);
    EXPECT_EQ(queue.len(), c.kept ? 1u : 0u);
    EXPECT_EQ(outcome.dropped, c.kept ? 0u : 1u);
    EXPECT_EQ(outcome.succeeded, 0u);
  }
}

TEST_F(PendingQueueTest, QueueSurvivesARestartAndADrainThatStopsMidway) {
  {
    auto queue = open();
    queue->enqueue({PendingKind::IntentPatch, "A", {{"n", 1}}});
    queue->enqueue({PendingKind::IntentPatch, "B", {{"n", 2}}});
    queue->enqueue({PendingKind::DecisionsSync, "C", {{"n", 3}}});
  }
  struct stat st {};
  ASSERT_EQ(::stat(PendingSyncQueue::default_path().c_str(), &st), 0);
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
    json seen = file();
    std::lock_guard lock(seen_mu);
    seen_during_b = std::move(seen);
    return kit::Reply{503, "busy"};
  });
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, json::object()));
  queue->drain_attempt(*api);
  std::unique_lock seen_lock(seen_mu);
  ASSERT_TRUE(seen_during_b.is_array());
  ASSERT_EQ(seen_during_b.size(), 2u);
  EXPECT_EQ(seen_during_b[0]["intentId"], "B");
  EXPECT_EQ(seen_during_b[1]["intentId"], "C");

  auto reopened = open();
  EXPECT_EQ(ids(*reopened), (std::vector<std::string>{"B"}));
  EXPECT_EQ(reopened->entries()[0].attempt, 1u);
}

TEST_F(PendingQueueTest, UnreadableFileIsSetAsideNotLost) {
  const auto path = PendingSyncQueue::default_path();
  ASSERT_TRUE(support::fs::atomic_write(path, "{not json", 0600).ok());
  auto queue = open();
  EXPECT_TRUE(queue->is_empty());
  bool found_aside = false;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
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

}  // namespace
}  // namespace cloud_test
