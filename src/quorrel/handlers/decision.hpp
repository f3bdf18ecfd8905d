// The "decision" domain's request records and actions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/message.hpp"
#include "quorrel/services/decisions/calls.hpp"
#include "quorrel/services/decisions/types.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class Binder;
}

// The handlers of the "decision" domain.
namespace quorrel::handlers::decision {

// ---- request records ---------------------------------------------------------------------

struct DetectConflictsRequest {
  std::string repo_origin;
  std::string intent_id;
  std::optional<double> min_score;
  static const support::record::Spec& record_spec();
};

struct GetConstraintsRequest {
  std::string repo_origin;
  std::optional<std::string> repo_path;
  static const support::record::Spec& record_spec();
};

struct ListDecisionsRequest {
  std::string repo_origin;
  std::optional<std::string> intent_id;
  static const support::record::Spec& record_spec();
};

struct ListProjectDecisionsRequest {
  std::string repo_origin;
  static const support::record::Spec& record_spec();
};

struct GetDecisionsByFileRequest {
  std::string repo_origin;
  std::string file_path;
  static const support::record::Spec& record_spec();
};

struct GetDecisionDetailRequest {
  std::string repo_origin;
  std::string decision_id;
  static const support::record::Spec& record_spec();
};

struct EditDecisionRequest {
  std::string repo_origin;
  std::string intent_id;
  std::string decision_id;
  std::string action;
  std::optional<nlohmann::json> updates;
  static const support::record::Spec& record_spec();
};

// ---- supersession walk and intent labels of the detail action -----------------------------

// At most this many passes and fetched decisions per walk.
inline constexpr std::size_t kChainPasses = 5;
inline constexpr std::size_t kChainFetches = 20;

services::references::label_resolver::SupersessionChain resolve_chain(services::references::label_resolver::LabelResolver& labels,
                                                          const std::string& origin,
                                                          const std::vector<std::string>& roots);
std::vector<services::references::label_resolver::IntentLabel> resolve_intents(services::references::label_resolver::LabelResolver& labels,
                                                                   const std::string& origin,
                                                                   const std::vector<std::string>& ids);
// "intentIds" texts when any, else a non-empty "intentId".
std::vector<std::string> parent_intent_ids(const nlohmann::json& decision);

// "list", "edit", "record", "detail", "by-file", "constraints", "project-list" and
// "detect-conflicts"; every request first marks the asking session's intent as active.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::decision
