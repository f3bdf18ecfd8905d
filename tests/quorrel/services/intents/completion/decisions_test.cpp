// The captured decisions of an intent at completion: distilled, checked against the project's
// decisions, parked when they conflict, and synced.
#include "quorrel/services/intents/completion/completion_socket.hpp"
#include "quorrel/services/intents/completion/decisions.hpp"
#include "kit/blocked_file.hpp"

namespace {

using nlohmann::json;
using completion_socket::CompletionOverSocket;
using completion_socket::kCompletionOrigin;
using quorrel::state::QuorrelState;

TEST_F(CompletionOverSocket, CapturedDecisionsAreDistilledCheckedParkedAndSynced) {
  repo.write("src/a.rs", "fn a2() {}\n");
  const std::string sha = repo.commit("touch a");
  state->ephemeral->append_for_intent("i1", kCompletionOrigin, {captured("cache in memory", {"src/a.rs"}),
                                                      captured("rename helpers", {"src/zzz.rs"})});
  const std::string cache_id = script_one_conflict();

  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "committed"}, {"intentId", "i1"},
                                          {"commitSha", sha}});
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["committedDecisionCount"], 1);
  ASSERT_EQ(reply["deferredConflicts"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["deferredConflicts"][0]["proposedDecisionId"], cache_id);

  // Only the in-scope decision went to the model; the other waits as an orphan.
  const std::string prompt = provider.requests_for("POST", "/v1/messages").at(0).json()["messages"][0]["content"];
  EXPECT_NE(prompt.find("cache in memory"), std::string::npos);
  EXPECT_EQ(prompt.find("rename helpers"), std::string::npos);
  EXPECT_EQ(state->ephemeral->take_orphans(kCompletionOrigin).size(), 1u);

  const json synced = cloud.requests_for("POST", "/v2/decisions/sync").at(0).json();
  ASSERT_EQ(synced["decisions"].size(), 1u);
  EXPECT_EQ(synced["intentIds"], json::array({"i1"}));
  const auto parked = state->conflict_store->get(kCompletionOrigin, "i1");
  ASSERT_TRUE(parked);
  EXPECT_NE(parked->dump().find(cache_id), std::string::npos);

  // A model failure leaves the intent open and the decisions in its bucket.
  state->ephemeral->append_for_intent("i2", kCompletionOrigin, {captured("later", {})});
  provider.on("POST", "/v1/messages", kit::Reply::json(500, {{"error", "overloaded"}}));
  const json failed = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i2"}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["reason"], "transient-failure");
  EXPECT_EQ(failed["failedStage"], "distiller");
  EXPECT_EQ(failed.size(), 9u) << "the stage's facts beside the text, nothing else: " << failed.dump();
  for (const char* key : {"intentId", "intentTitle", "previousStatus", "status", "error", "conflicts"}) {
    EXPECT_TRUE(failed.contains(key)) << key;
  }
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i2").empty());
  const auto back = state->ephemeral->drain_for_intent("i2");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->decisions.size(), 1u);
  // The earlier parked result stays until a new one replaces it.
  EXPECT_TRUE(state->conflict_store->get(kCompletionOrigin, "i1"));
}

// Conflicting decisions that the store cannot park (a full or read-only disk) are not lost:
// the completion stops for now with nothing sent and every decision back in its bucket, and
// the next attempt parks them.
TEST_F(CompletionOverSocket, DecisionsTheStoreCannotParkStayInTheirBucket) {
  state->ephemeral->append_for_intent("i1", kCompletionOrigin, {captured("cache in memory", {}), captured("retry", {})});
  const std::string cache_id = script_one_conflict();
  const json request = {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"}};
  {
    const kit::BlockedFile full(state->storage->path());
    json failed = ok_data("complete", request);
    EXPECT_EQ(failed["success"], false) << failed.dump();
    EXPECT_EQ(failed["reason"], "transient-failure");
    EXPECT_EQ(failed["failedStage"], "conflict-store");
    EXPECT_EQ(failed["status"], "active");
  }
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/decisions/sync").empty());
  EXPECT_TRUE(ok_data("list-decision-conflicts", json::object())["conflicts"].empty());

  // The disk has room again: the same decisions are distilled, parked and listed.
  json done = ok_data("complete", request);
  EXPECT_EQ(done["success"], true) << done.dump();
  ASSERT_EQ(done["deferredConflicts"].size(), 1u) << done.dump();
  EXPECT_EQ(provider.requests_for("POST", "/v1/messages").size(), 2u);
  const json listed = ok_data("list-decision-conflicts", json::object())["conflicts"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].dump().find(cache_id), std::string::npos);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/decisions/sync").at(0).json()["decisions"].size(), 1u);
}

}  // namespace
