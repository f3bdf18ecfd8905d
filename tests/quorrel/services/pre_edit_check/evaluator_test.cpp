// The pre-edit check's decision logic: owners, normalisation, supersession, filter and tiers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/pre_edit_check/evaluator.hpp"

namespace {

using nlohmann::json;
namespace pec = quorrel::services::pre_edit_check;
using pec::types::DecisionType;
using pec::types::Recommendation;
using pec::types::Tier;

// Sets only the id and the type, the two fields that the filters and tiers below are tested with.
pec::types::DecisionRecord decision(std::string id, DecisionType type) {
  pec::types::DecisionRecord d;
  d.decision_id = std::move(id);
  d.type = type;
  return d;
}

TEST(PreEditDecisions, OwnersAndNormalisationAcrossKeyStyles) {
  const json both = {{"intent_id", "a"}, {"intentId", "b"}, {"intentIds", {"", "c"}}, {"intent_ids", {1, "d"}}};
  // The single keys come before the lists, and snake case before camel case in each pair, which
  // gives a, b, d, c. The empty string and the number 1 are dropped.
  EXPECT_EQ(pec::orchestrator::decision_owners(both), (std::vector<std::string>{"a", "b", "d", "c"}));

  // The first key present settles a field: decision_id 5 is no string, so the id stays empty
  // although "id" holds d3. Type names are case-sensitive, and an unknown, unreadable or missing
  // type becomes discovery. The owner is the first one that is not empty, here i9.
  struct Case {
    json in;
    std::string id;
    std::string owner;
    DecisionType type;
  } cases[] = {
      {{{"decision_id", "d1"}, {"decisionId", "d2"}, {"type", "constraint"}}, "d1", "", DecisionType::constraint},
      // A present key of the wrong type decides (no fall-through).
      {{{"decision_id", 5}, {"id", "d3"}, {"decisionType", "abandoned"}}, "", "", DecisionType::abandoned},
      {{{"_id", "d4"}, {"decision_type", "Constraint"}, {"intentIds", {"", "i9"}}}, "d4", "i9", DecisionType::discovery},
      {{{"id", "d5"}, {"decision_type", 3}, {"type", "fork"}}, "d5", "", DecisionType::discovery},
      {json::object(), "", "", DecisionType::discovery},
  };
  for (const auto& c : cases) {
    auto d = pec::orchestrator::normalize_decision(c.in);
    EXPECT_EQ(d.decision_id, c.id) << c.in.dump();
    EXPECT_EQ(d.intent_id, c.owner) << c.in.dump();
    EXPECT_EQ(d.type, c.type) << c.in.dump();
  }
}

TEST(PreEditDecisions, SupersessionOwnerReadsCamelCaseFirstAndOnlyFirstListElements) {
  auto rec = [](const json& j) { return pec::supersedes::read_for_supersedes(j); };
  // The first record belongs to "act", not "x", because intentId is read before intent_id here,
  // the reverse of the order for decision owners. A list counts by its first element alone.
  const std::vector<pec::supersedes::DecisionForSupersedes> records = {
      rec({{"intent_id", "x"}, {"intentId", "act"}, {"supersedes", {"s1"}}}),
      rec({{"intentIds", {"", "act"}}, {"supersedes", {"s2"}}}),  // no owner: first element is empty
      rec({{"intentId", "other"}, {"supersedes", {"s3"}}}),
      rec({{"intentId", nullptr}, {"supersedes", {"s4"}}}),       // unreadable: supersedes nothing
      rec({{"intent_ids", {"act"}}, {"supersedes", {"s5"}}}),
  };
  // The first set holds what the records of the given intent supersede, the second what any
  // readable record does. s2 has no owner, so it is only in the second; s4 is in neither.
  auto [active, repo] = pec::supersedes::compute_supersedes(records, "act");
  EXPECT_EQ(active, (std::set<std::string>{"s1", "s5"}));
  EXPECT_EQ(repo, (std::set<std::string>{"s1", "s2", "s3", "s5"}));
  // An empty intent id matches nothing, not even the record without an owner, and the
  // repository-wide set stays the same.
  auto [none, all] = pec::supersedes::compute_supersedes(records, "");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all, repo);
}

TEST(PreEditDecisions, TierTable) {
  pec::types::OverlappingIntent intent{"i1", "Title", 3, 9, 4, 5};
  // An overlapping intent gives T1A whatever the decisions are; a constraint among them raises the
  // advice from Review to InvestigateUpstream. File decisions are then left out, so "1a discovery
  // only" counts 1. Without an overlap, T1B needs a load-bearing file decision: abandoned counts,
  // tradeoff is filtered out.
  struct Case {
    const char* name;
    bool overlapping;
    std::vector<pec::types::DecisionRecord> intent_decisions;
    std::vector<pec::types::DecisionRecord> file_decisions;
    std::optional<Tier> tier;
    Recommendation rec;
    std::size_t decisions;
  } cases[] = {
      {"nothing", false, {}, {}, std::nullopt, Recommendation::Proceed, 0},
      {"1a load-bearing", true, {decision("a", DecisionType::constraint)}, {}, Tier::T1A,
       Recommendation::InvestigateUpstream, 1},
      {"1a discovery only", true, {decision("a", DecisionType::discovery)}, {decision("f", DecisionType::abandoned)},
       Tier::T1A, Recommendation::Review, 1},
      {"1a all filtered", true, {decision("gone", DecisionType::abandoned)}, {}, Tier::T1A, Recommendation::Review, 0},
      {"1b", false, {}, {decision("f", DecisionType::abandoned), decision("t", DecisionType::tradeoff)}, Tier::T1B,
       Recommendation::Review, 1},
      {"1b none load-bearing", false, {}, {decision("t", DecisionType::tradeoff)}, std::nullopt,
       Recommendation::Proceed, 0},
  };
  for (const auto& c : cases) {
    pec::types::EvaluatorInput in;
    if (c.overlapping) in.overlapping_intents.push_back(intent);
    in.intent_decisions = c.intent_decisions;
    in.file_decisions = c.file_decisions;
    // Set for every case but matched only by "1a all filtered", which loses its single decision
    // and still keeps its tier.
    in.repo_superseded = {"gone"};
    auto out = pec::evaluator::evaluate(in);
    EXPECT_EQ(out.tier, c.tier) << c.name;
    EXPECT_EQ(out.recommendation, c.rec) << c.name;
    EXPECT_EQ(out.triggered, c.tier.has_value()) << c.name;
    // An absent list counts as zero, so this line alone does not tell absent from empty; the check
    // of the written key below does.
    EXPECT_EQ(out.decisions ? out.decisions->size() : 0u, c.decisions) << c.name;
    EXPECT_EQ(out.intents.has_value(), c.tier == Tier::T1A) << c.name;
    json written = json::object();
    pec::types::write_into(out, written);
    // Once a tier is set the key is written even for an empty list, as in "1a all filtered";
    // without a tier it is left out.
    EXPECT_EQ(written.contains("decisions"), c.tier.has_value()) << c.name;
  }
}

TEST(PreEditDecisions, FilterOrderAndDiagnostics) {
  pec::types::EvaluatorInput in;
  // The first filter that matches takes the record: "both" is in all three sets and is reported
  // only for the active intent. Next come the repository-wide set, the forced ids and the type.
  // The two records "t" are both reported, so duplicates are not merged.
  in.file_decisions = {decision("both", DecisionType::constraint), decision("repo", DecisionType::constraint),
                       decision("forced", DecisionType::constraint), decision("", DecisionType::constraint),
                       decision("t", DecisionType::tradeoff), decision("t", DecisionType::tradeoff)};
  in.active_superseded = {"both"};
  in.repo_superseded = {"both", "repo"};
  // The empty id is listed here as well, so a record without an id can also be forced.
  in.forced = {"both", "forced", ""};
  auto out = pec::evaluator::evaluate(in);
  // All six records were filtered out, so nothing is left to trigger on.
  EXPECT_FALSE(out.triggered);
  json written = json::object();
  pec::types::write_into(out, written);
  // Parsed JSON is compared, so key order does not matter, but an extra key such as "decisions"
  // would fail. The missing tier must be written as null.
  EXPECT_EQ(written, json::parse(R"({"filtered":{"activeIntentSupersedes":["both"],"repoScopedSupersedes":["repo"],
    "sessionForceOverrides":["forced",""],"typeFiltered":["t","t"]},"recommendation":"proceed","tier":null,
    "triggered":false})"));
}

}  // namespace
