// The completion gate: live overlaps with a peer's edits hold a completion until they are
// resolved, and which resolved ranges count.
#include "quorrel/services/intents/completion/completion_socket.hpp"
#include "quorrel/services/intents/completion/gate.hpp"

namespace {

using nlohmann::json;
using completion_socket::CompletionOverSocket;
using completion_socket::kCompletionOrigin;
using quorrel::state::QuorrelState;

TEST(CompletionGate, OnlyRangesInsideOneResolutionOfTheSamePeerAndFileAreResolved) {
  using namespace quorrel::services::intents::completion;
  const auto resolved = resolved_ranges_from(
      {{"decisions", {{{"resolvedCollision", {{"peerUid", "u1"}, {"filePath", "a.rs"}, {"ranges", {{10, 20}, {21, 25}, {"1", "9"}, {4294967301LL, 4294967301LL}}}}}},
                      {{"resolvedCollision", {{"peerUid", 7}, {"filePath", "a.rs"}, {"ranges", {{1, 99}}}}}}}}});
  struct Case {
    json collision;
    json want;  // remaining files, or null when the collision is dropped
  };
  const Case cases[] = {
      {{{"uid", "u1"}, {"files", {{{"fpath", "a.rs"}, {"ranges", {{12, 18}}}}}}}, nullptr},
      {{{"uid", "u1"}, {"files", {{{"fpath", "a.rs"}, {"ranges", {{5, 12}, {19, 22}, {3}}}}}}},
       {{{"fpath", "a.rs"}, {"ranges", {{5, 12}, {19, 22}, {3}}}}}},
      {{{"uid", "u2"}, {"files", {{{"fpath", "a.rs"}, {"ranges", {{12, 18}}}}}}},
       {{{"fpath", "a.rs"}, {"ranges", {{12, 18}}}}}},
      {{{"uid", "u1"}, {"files", {{{"fpath", "a.rs"}, {"ranges", {{12, 18}}}}, {{"fpath", "b.rs"}}}}},
       {{{"fpath", "b.rs"}}}},
      {{{"uid", "u1"}}, nullptr},
      // Line numbers past 32 bits are no lines: never wrapped into a small one that a
      // resolution covers (4,294,967,301 is 5 and 4,294,967,306 is 10 in 32 bits).
      {{{"uid", "u1"}, {"files", {{{"fpath", "a.rs"}, {"ranges", {{5, 5}}}}}}},
       {{{"fpath", "a.rs"}, {"ranges", {{5, 5}}}}}},
      {{{"uid", "u1"}, {"files", {{{"fpath", "a.rs"}, {"ranges", {{12, 4294967306LL}, {-4294967286LL, 15}}}}}}},
       {{{"fpath", "a.rs"}, {"ranges", {{12, 4294967306LL}, {-4294967286LL, 15}}}}}},
      {{{"uid", "u1"}, {"files", {{{"fpath", "a.rs"}, {"ranges", {{12, 18446744073709551615ULL}}}}}}},
       {{{"fpath", "a.rs"}, {"ranges", {{12, 18446744073709551615ULL}}}}}},
  };
  for (const auto& c : cases) {
    const json left = filter_unresolved_collisions(json::array({c.collision}), resolved);
    if (c.want.is_null()) {
      EXPECT_TRUE(left.empty()) << c.collision.dump();
    } else {
      ASSERT_EQ(left.size(), 1u) << c.collision.dump();
      EXPECT_EQ(left[0]["files"], c.want) << c.collision.dump();
    }
  }
}

TEST_F(CompletionOverSocket, LiveOverlapsHoldTheCompletionUntilResolved) {
  cloud.on("GET", "/v2/repos/hai-collisions",
           kit::Reply::json(200, {{"collisions", {{{"uid", "u1"}, {"files", {{{"fpath", "src/a.rs"}, {"ranges", {{1, 3}, {8, 9}}}}}}}}}}));
  cloud.on("GET", "/v2/decisions/intent/i1",
           kit::Reply::json(200, {{"decisions", {{{"resolvedCollision", {{"peerUid", "u1"}, {"filePath", "src/a.rs"},
                                                                          {"ranges", {{1, 5}}}}}}}}}));
  const json held = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"}});
  EXPECT_EQ(held["reason"], "resolution_required");
  EXPECT_EQ(held["collisions"][0]["files"][0]["ranges"], (json{{8, 9}}));
  EXPECT_TRUE(held["guardrail"].is_object());
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());

  cloud.on("GET", "/v2/decisions/intent/i1",
           kit::Reply::json(200, {{"decisions", {{{"resolvedCollision", {{"peerUid", "u1"}, {"filePath", "src/a.rs"},
                                                                          {"ranges", {{1, 5}, {7, "x", 10}}}}}}}}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  EXPECT_EQ(ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"}})["success"], true);
}

}  // namespace
