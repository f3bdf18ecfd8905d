// Records of the pre-edit check and the collision query.
#pragma once

// Records of the edit guard's pre-edit check and collision query.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/record.hpp"

namespace quorrel::services::pre_edit_check::types {

// Abandoned and constraint are the load-bearing types.
enum class DecisionType { fork, abandoned, discovery, constraint, tradeoff, dependency };
const char* to_string(DecisionType type);

struct DecisionRecord {
  std::string decision_id;
  std::string intent_id;
  std::string summary;
  std::string rationale;
  // The default is not one of the load-bearing types, so a record whose type was never set does
  // not pass for one.
  DecisionType type = DecisionType::discovery;
};
nlohmann::json to_json(const DecisionRecord& d);

// The block lines are the intent's block as placed in the local file; the overlap lines are the
// part that meets the edit range.
struct OverlappingIntent {
  std::string intent_id;
  std::string title;
  std::uint32_t block_start_line = 0;
  std::uint32_t block_end_line = 0;
  std::uint32_t overlap_start = 0;
  std::uint32_t overlap_end = 0;
};
nlohmann::json to_json(const OverlappingIntent& i);

// Sorts what the filter pipeline removed by reason. It travels beside the survivors, so a reader
// can tell a filtered decision from one that was never found.
struct FilteredDiagnostic {
  std::vector<std::string> active_intent_supersedes;
  std::vector<std::string> repo_scoped_supersedes;
  std::vector<std::string> session_force_overrides;
  std::vector<std::string> type_filtered;
};
nlohmann::json to_json(const FilteredDiagnostic& f);

enum class Recommendation { Proceed, Review, InvestigateUpstream };
enum class Tier { T1A, T1B };
const char* to_string(Recommendation r);
const char* variant_name(Recommendation r);
const char* to_string(Tier t);
const char* variant_name(Tier t);

// The defaults describe a check that found nothing: not triggered, no tier, and Proceed.
struct EvaluatorOutput {
  bool triggered = false;
  std::optional<Tier> tier;
  // Being optional, an unset list can be told apart from an empty one, here and for decisions.
  std::optional<std::vector<OverlappingIntent>> intents;
  std::optional<std::vector<DecisionRecord>> decisions;
  FilteredDiagnostic filtered;
  Recommendation recommendation = Recommendation::Proceed;
};
// Its keys at the top level of the object.
void write_into(const EvaluatorOutput& out, nlohmann::json& object);

// Filled by PreEditCheckService::evaluate. A decision owned by an overlapping intent and also
// returned for the file sits in both decision lists.
struct EvaluatorInput {
  std::vector<OverlappingIntent> overlapping_intents;
  std::vector<DecisionRecord> intent_decisions;
  std::vector<DecisionRecord> file_decisions;
  std::set<std::string> active_superseded;
  std::set<std::string> repo_superseded;
  // Taken from the request's forceOverrides; the set drops duplicates.
  std::set<std::string> forced;
};

// One peer's live edit reported for a range.
struct Collision {
  std::string uid;
  std::string sha;
  // Has the same nested form as ResolutionContextRequest::ranges, where slice_ranges takes the
  // first and last values as bounds.
  std::vector<std::vector<std::int32_t>> ranges;
  bool is_agent = false;
  std::string label;
  static const support::record::Spec& record_spec();
};

}  // namespace quorrel::services::pre_edit_check::types
