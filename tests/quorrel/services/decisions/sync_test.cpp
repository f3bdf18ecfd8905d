// Tests of decision uploads: the five lists sent, accepted only on a literal true.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/decisions/sync.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::decisions;

// Checks both ends of a decision upload: how decision points become upload items, and how the
// cloud's answer becomes a result. prepare_decisions is static and needs no sign-in, while
// upload_decisions goes through the signed-in client of the cloud fixture. The helper merges extra
// fields over a minimal valid decision, so each test names only what it changes.
DecisionPoint decision(json extra = json::object()) {
  json d = {{"id", "d1"}, {"timestamp", "2025-03-04T10:15:30.25Z"}, {"type", "dependency"}, {"summary", "s"},
            {"rationale", "r"}};
  d.update(extra);
  auto read = DecisionPoint::from_json(d);
  EXPECT_TRUE(read.ok()) << read.error().message();
  return *read;
}

TEST(DecisionUploadItems, AlwaysSendsFiveListsAndRenamesKeys) {
  const auto items = DecisionSyncService::prepare_decisions({decision()});
  ASSERT_EQ(items.size(), 1u);
  const json out = items[0].to_json();
  // Compares the whole object, so it also proves that optional keys such as surface and source are
  // absent when not set. The time gains a third fraction digit and a numeric offset: 30.25Z
  // becomes 30.250+00:00.
  EXPECT_EQ(out, (json{{"decisionId", "d1"},
                       {"timestamp", "2025-03-04T10:15:30.250+00:00"},
                       {"decisionType", "dependency"},
                       {"summary", "s"},
                       {"rationale", "r"},
                       {"alternatives", json::array()},
                       {"relatedFiles", json::array()},
                       {"supersedes", json::array()},
                       {"constraintsChecked", json::array()},
                       {"constraintViolations", json::array()}}));

  const json full = DecisionSyncService::prepare_decisions(
                        {decision({{"surface", json::array()}, {"source", "agent"}, {"contradicts", {"x"}},
                                   {"sourceThoughtIds", {"t"}},
                                   {"constraint_violations", {{{"alternative", "a"}, {"constraint", "c"}, {"reason", "r"}}}}})})[0]
                        .to_json();
  // An empty surface that was given is sent as an empty list, unlike one that was never set.
  EXPECT_EQ(full["surface"], json::array());
  EXPECT_EQ(full["source"], "agent");
  EXPECT_EQ(full["contradicts"], json::array({"x"}));
  EXPECT_EQ(full["sourceThoughtIds"], json::array({"t"}));
  EXPECT_EQ(full["constraintViolations"][0]["reason"], "r");
}

using UploadTest = cloud_test::CloudTest;

TEST_F(UploadTest, AcceptedOnlyOnALiteralTrue) {
  sign_in();
  DecisionSyncService sync(api);
  const auto items = DecisionSyncService::prepare_decisions({decision()});
  struct Case {
    kit::Reply reply;
    // ok means the request itself went through; accepted is the value returned then. An answer of
    // 200 without a boolean true is a successful call that yields false.
    bool ok;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {kit::Reply::json(200, {{"success", true}}), true, true},
      {kit::Reply::json(200, {{"success", "true"}}), true, false},
      {kit::Reply::json(200, json::object()), true, false},
      {kit::Reply::json(500, {{"message", "down"}}), false, false},
  };
  for (const auto& c : cases) {
    cloud.on("POST", "/v2/decisions/sync", c.reply);
    auto result = sync.upload_decisions("host:a/b", "", items);
    ASSERT_EQ(result.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*result, c.accepted);
    } else {
      // The message is fixed; the server's own "down" does not appear in it.
      EXPECT_EQ(result.error().message(), "Failed to upload decisions");
    }
  }
  const json body = cloud.requests_for("POST", "/v2/decisions/sync").at(0).json();
  EXPECT_EQ(body["intentId"], "");
  // An empty intent id is still sent as intentId but gives an empty list here, not a list holding
  // an empty string.
  EXPECT_EQ(body["intentIds"], json::array());
  EXPECT_EQ(body["origin"], "host:a/b");
  EXPECT_EQ(body["decisions"].size(), 1u);
}

}  // namespace
