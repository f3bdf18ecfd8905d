// Tests of the completion service's pure steps: resolved collision ranges and commit claims.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/services/intents/completion/gate.hpp"

namespace {

using nlohmann::json;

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

TEST(CommitClaim, MatchesFinishedIntentsByPrefix) {
  using quorrel::services::intents::completion::find_commit_claim;
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    json intents;
    std::string sha;
    json want_id;  // null: no claim
  };
  const Case cases[] = {
      {{{{"id", "a"}, {"status", "done"}, {"commitSha", full}}}, "  0123456789ABCDEF ", "a"},
      {{{{"id", "a"}, {"status", "done"}, {"commitSha", full.substr(0, 8)}}}, full, "a"},
      {{{{"id", "a"}, {"status", "done"}, {"commitSha", full}}}, full.substr(0, 6), nullptr},
      {{{{"id", "a"}, {"status", "active"}, {"commitSha", full}}, {{"id", "b"}, {"status", "pushed"}, {"commitSha", full}}},
       full, "b"},
      {{{{"id", "a"}, {"status", "done"}, {"commitSha", "fedcba98"}}}, full, nullptr},
  };
  for (const auto& c : cases) {
    const json claim = find_commit_claim(c.intents, c.sha);
    if (c.want_id.is_null()) {
      EXPECT_TRUE(claim.is_null()) << c.sha;
    } else {
      EXPECT_EQ(claim.value("id", json()), c.want_id) << c.sha;
    }
  }
}

}  // namespace
