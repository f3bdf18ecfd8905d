// Tests of the decision conflict detector: what the request sends, readable matches kept.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/log_capture.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/decisions/conflict_detector.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::decisions::conflict_detector;

// Checks ConflictDetector against a fake cloud: proposed decisions go out in one request, and the
// matches in the reply come back as a list. proposed() builds the input and match() one reply
// element, which a test then bends. Unreadable matches are logged and dropped without failing the
// call, while an HTTP error fails it and keeps its cause.
ProposedDecision proposed(const std::string& id) {
  ProposedDecision d;
  d.decision_id = id;
  d.summary = "s-" + id;
  d.rationale = "r";
  d.confidence = "high";
  d.source_thought_ids = {"t"};
  return d;
}

// Keys in extra replace the default value whole, they are not merged into it: passing
// conflictsWith with only a summary also removes its decisionId.
json match(json extra) {
  json m = {{"proposedDecisionId", "p1"}, {"proposedDecisionSummary", "s"}, {"proposedDecisionRationale", "r"},
            {"conflictsWith", {{"decisionId", "d9"}, {"summary", "other"}}}};
  m.update(extra);
  return m;
}

using ConflictDetectorTest = cloud_test::CloudTest;

TEST_F(ConflictDetectorTest, SendsFourFieldsAndKeepsReadableMatches) {
  sign_in();
  ConflictDetector detector(api);
  auto none = detector.detect("o", {}, std::nullopt);
  ASSERT_TRUE(none.ok());
  // With nothing proposed the detector succeeds without asking the cloud.
  EXPECT_TRUE(cloud.requests().empty());

  json without_id = match(json::object());
  // match() can replace a key but not remove one, so the id is erased afterwards.
  without_id.erase("proposedDecisionId");
  // Of these five matches three are kept: the one with an unknown proposed id, the one without
  // that id, which reads as empty text, and the one with a shared concern. A null description or a
  // conflictsWith without decisionId makes a match unreadable, which gives the two log lines
  // counted below.
  cloud.on("POST", "/v2/decisions/check-conflicts",
           kit::Reply::json(200, {{"conflicts", json::array({match({{"proposedDecisionId", "elsewhere"}}), without_id,
                                                            match({{"description", nullptr}}),
                                                            match({{"conflictsWith", {{"summary", "x"}}}}),
                                                            match({{"sharedConcern", "schema"}})})}}));
  // The capture has to exist before the call whose log lines it counts.
  kit::LogCapture logs;
  auto found = detector.detect("host:a/b", {proposed("p1"), proposed("p2")}, std::string("i1"));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ(found->at(0).proposed_decision_id, "elsewhere");
  EXPECT_EQ(found->at(1).proposed_decision_id, "");
  EXPECT_EQ(found->at(2).shared_concern, "schema");
  // The reply named no author; it is written out as empty text.
  EXPECT_EQ(found->at(2).to_json()["conflictsWith"]["author"], "");
  EXPECT_EQ(logs.count("conflict-detector: malformed conflict match from API:"), 2u);

  const json body = cloud.requests_for("POST", "/v2/decisions/check-conflicts").at(0).json();
  // The comparison is exact, so the confidence and source thought ids that proposed() sets must
  // stay out of the request.
  EXPECT_EQ(body, (json{{"origin", "host:a/b"},
                        {"excludeIntentId", "i1"},
                        {"proposed", {{{"decisionId", "p1"}, {"summary", "s-p1"}, {"rationale", "r"}, {"relatedFiles", json::array()}},
                                      {{"decisionId", "p2"}, {"summary", "s-p2"}, {"rationale", "r"}, {"relatedFiles", json::array()}}}}}));

  // An object in place of the list, no conflicts key and an empty list all count as no conflicts,
  // not as a failure.
  for (const json& reply : {json{{"conflicts", json::object()}}, json::object(), json{{"conflicts", json::array()}}}) {
    cloud.on("POST", "/v2/decisions/check-conflicts", kit::Reply::json(200, reply));
    auto empty = detector.detect("o", {proposed("p1")}, std::nullopt);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
  }
  // The last request was made without an intent to exclude, so the key must be absent.
  EXPECT_FALSE(cloud.requests_for("POST", "/v2/decisions/check-conflicts").back().json().contains("excludeIntentId"));

  cloud.on("POST", "/v2/decisions/check-conflicts", kit::Reply::json(502, {{"message", "bad gateway"}}));
  auto failed = detector.detect("o", {proposed("p1")}, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "conflict-detector: /decisions/check-conflicts call failed");
  ASSERT_NE(failed.error().cause(), nullptr);
}

}  // namespace
