// Tests of decision point records: field rules, exact keys, UTC timestamps, type parsing.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/decisions/types.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::decisions;

// Reads JSON records through from_json and checks either the fields that came out or the JSON that
// to_json writes back. Records start from one five-key object that reads, and `with` lays changed
// keys over it, so a refusal points to the changed field. The tests share no state.
json minimal() {
  return {{"id", "d1"}, {"timestamp", "2025-03-04T10:15:30Z"}, {"type", "tradeoff"}, {"summary", "s"}, {"rationale", "r"}};
}

// Replaces or adds top-level keys on a fresh copy; it can't remove one, so the missing-rationale
// case erases its key itself.
json with(json extra) {
  json d = minimal();
  d.update(extra);
  return d;
}

TEST(DecisionPoint, MinimalRecordReadsWithDefaultsAndWritesBackTheSameFiveKeys) {
  auto d = DecisionPoint::from_json(minimal());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->type, DecisionType::Tradeoff);
  EXPECT_TRUE(d->related_files.empty());
  EXPECT_FALSE(d->surface.has_value());
  EXPECT_FALSE(d->source.has_value());
  // Equality here also proves that unset optional fields and empty lists are left out, not written
  // as null or [].
  EXPECT_EQ(json(d->to_json()), minimal());
  EXPECT_EQ(d->to_json().begin().key(), "id");
}

TEST(DecisionPoint, FieldRulesOnReading) {
  struct Case {
    const char* label;
    json record;
    bool reads;
  };
  // Null is judged by field: optional text and surface accept it, a list does not.
  const std::vector<Case> cases = {
      {"capital type", with({{"type", "Tradeoff"}}), false},
      {"variant as a one-key map", with({{"type", {{"fork", nullptr}}}}), true},
      {"null list", with({{"related_files", nullptr}}), false},
      {"null optional text", with({{"context", nullptr}}), true},
      {"null surface", with({{"surface", nullptr}}), true},
      {"violation without reason", with({{"constraint_violations", {{{"alternative", "a"}, {"constraint", "c"}}}}}), false},
      {"unknown source", with({{"source", "bot"}}), false},
      {"missing rationale", [] { json d = minimal(); d.erase("rationale"); return d; }(), false},
      {"bad timestamp", with({{"timestamp", "yesterday"}}), false},
      {"number as summary", with({{"summary", 3}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecisionPoint::from_json(c.record).ok(), c.reads);
  }
}

TEST(DecisionPoint, KeysAreExactAndEmptySurfaceSurvives) {
  // The camel-case key is ignored, not refused, so the record still reads and related_files stays
  // empty.
  auto d = DecisionPoint::from_json(with({{"relatedFiles", {"a.rs"}}, {"surface", json::array()},
                                          {"source", "infer_history"}, {"confidence", "low"}}));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(d->related_files.empty());
  ASSERT_TRUE(d->surface.has_value());
  // Being const, `out` can't gain a key through [], which would upset the contains checks below.
  const json out = d->to_json();
  EXPECT_EQ(out["surface"], json::array());
  EXPECT_EQ(out["source"], "infer_history");
  EXPECT_FALSE(out.contains("relatedFiles"));
  EXPECT_FALSE(out.contains("related_files"));
}

TEST(DecisionPoint, TimestampsAreHeldInUtcWithTheShortestFraction) {
  // 12:15:30 at +02:00 is 10:15:30 in UTC; the original offset is not written back.
  auto d = DecisionPoint::from_json(with({{"timestamp", "2025-03-04T12:15:30+02:00"}}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->to_json()["timestamp"], "2025-03-04T10:15:30Z");

  const auto base = d->timestamp;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Fractions grow in steps of three digits: 250 ms gives .250, 1 µs needs six digits and 7 ns
  // nine.
  EXPECT_EQ(format_utc(base + milliseconds(250)), "2025-03-04T10:15:30.250Z");
  EXPECT_EQ(format_utc(base + milliseconds(250), false), "2025-03-04T10:15:30.250+00:00");
  EXPECT_EQ(format_utc(base + microseconds(1)), "2025-03-04T10:15:30.000001Z");
  EXPECT_EQ(format_utc(base + nanoseconds(7)), "2025-03-04T10:15:30.000000007Z");
}

TEST(DecisionType, LenientParserFallsBackToFork) {
  // Case is ignored, but spaces and hyphens are not stripped. from_json is stricter: it refuses
  // "Tradeoff".
  const std::vector<std::pair<std::string, DecisionType>> cases = {
      {"TradeOff", DecisionType::Tradeoff}, {"DEPENDENCY", DecisionType::Dependency},
      {" tradeoff", DecisionType::Fork},    {"trade-off", DecisionType::Fork},
      {"", DecisionType::Fork},             {"whatever", DecisionType::Fork},
      {"Abandoned", DecisionType::Abandoned}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_decision_type(text), want) << text;
  }
}

}  // namespace
