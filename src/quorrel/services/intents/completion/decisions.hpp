// The fate of an intent's captured decisions at completion or abandonment.
#pragma once

// What happens to an intent's captured decisions when it is completed or abandoned.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/services/decisions/conflict_detector.hpp"
#include "quorrel/services/decisions/distiller.hpp"

namespace quorrel::services::git::repo_mutex {
class RepoMutexRegistry;
}
namespace quorrel::services::decisions::ephemeral_store {
class EphemeralStore;
}
namespace quorrel::services::decisions::conflict_store {
class DecisionConflictStore;
}
namespace quorrel::services::api {
class ApiService;
class PendingSyncQueue;
}

namespace quorrel::services::intents::completion {

using cloud::OutboundIdentity;

struct DecisionPipelineServices {
  std::shared_ptr<services::git::repo_mutex::RepoMutexRegistry> repo_mutex;
  std::shared_ptr<services::decisions::ephemeral_store::EphemeralStore> ephemeral;
  std::shared_ptr<services::decisions::distiller::DistillerService> distiller;
  std::shared_ptr<services::decisions::conflict_detector::ConflictDetector> detector;
  std::shared_ptr<services::api::ApiService> api;
  std::shared_ptr<services::api::PendingSyncQueue> pending;
  // Where conflicting decisions are parked; without it they are only reported.
  std::shared_ptr<services::decisions::conflict_store::DecisionConflictStore> conflicts;
};

struct PipelineOutcome {
  enum class Kind { NoDecisions, Synced, Queued, Conflicts, TransientFailure };
  Kind kind = Kind::NoDecisions;
  std::size_t count = 0;  // written (Synced, Conflicts) or queued (Queued)
  std::string stage;
  std::string error;
  std::vector<services::decisions::conflict_detector::ConflictMatch> conflicts;
};

// Proposed decisions split by id: (in `ids`, the rest), order kept.
std::pair<std::vector<services::decisions::distiller::ProposedDecision>, std::vector<services::decisions::distiller::ProposedDecision>>
split_conflicting_proposals(std::vector<services::decisions::distiller::ProposedDecision> proposed,
                            const std::vector<std::string>& ids);

// Completion: the intent's bucket plus the origin's orphans, scope-gated by the changed files,
// distilled, conflict-checked, the conflicting ones parked, the clean ones written (queued when
// the write fails). Conflicting decisions that cannot be parked put every decision back in the
// bucket: TransientFailure at the stage "conflict-store".
PipelineOutcome run_v2_pipeline(const DecisionPipelineServices& s, const std::string& origin,
                                const std::string& intent_id, const std::vector<std::string>& changed_files,
                                const services::decisions::distiller::IntentSummary& summary, const OutboundIdentity& identity);

// Abandonment: the intent's bucket distilled and written as deleted. Kind is NoDecisions,
// Synced ("wrote"), Queued or TransientFailure ("blocked").
PipelineOutcome run_abandon_pipeline(const DecisionPipelineServices& s, const std::string& origin,
                                     const std::string& intent_id, const services::decisions::distiller::IntentSummary& summary,
                                     const OutboundIdentity& identity);

}  // namespace quorrel::services::intents::completion
