// The pre-edit check's decision logic: owners, supersession, filters, tiering.
#pragma once

// The decision logic of the pre-edit check: uniform decision records, owners, supersession,
// the filter pipeline and the tiering. Pure computation.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/pre_edit_check/types.hpp"

namespace quorrel::services::pre_edit_check {

namespace orchestrator {
// intent_id, intentId, then the non-empty texts of intent_ids and intentIds; duplicates kept.
std::vector<std::string> decision_owners(const nlohmann::json& decision);
types::DecisionRecord normalize_decision(const nlohmann::json& decision);
}  // namespace orchestrator

namespace supersedes {
struct DecisionForSupersedes {
  std::string intent_id_camel;
  std::string intent_id_snake;
  std::vector<std::string> intent_ids_camel;
  std::vector<std::string> intent_ids_snake;
  std::vector<std::string> supersedes;
  static const support::record::Spec& record_spec();
};
// A decision that does not read counts as an empty record.
DecisionForSupersedes read_for_supersedes(const nlohmann::json& decision);
// (superseded by the active intent, superseded anywhere in the repository).
std::pair<std::set<std::string>, std::set<std::string>> compute_supersedes(
    const std::vector<DecisionForSupersedes>& records, const std::string& active_intent_id);
}  // namespace supersedes

namespace evaluator {
struct PipelineResult {
  std::vector<types::DecisionRecord> survivors;
  types::FilteredDiagnostic filtered;
};
PipelineResult apply_filter_pipeline(const std::vector<types::DecisionRecord>& decisions,
                                     const std::set<std::string>& active_superseded,
                                     const std::set<std::string>& repo_superseded,
                                     const std::set<std::string>& forced);
types::EvaluatorOutput evaluate_decisions(const types::EvaluatorInput& input);
types::EvaluatorOutput evaluate(const types::EvaluatorInput& input);
}  // namespace evaluator

}  // namespace quorrel::services::pre_edit_check
