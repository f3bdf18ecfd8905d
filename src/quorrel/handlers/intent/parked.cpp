// Listing, dismissing and resolving parked decision conflicts.
#include "quorrel/handlers/intent/parked.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/decisions/conflict_store.hpp"
#include "quorrel/services/decisions/parked.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;
namespace rec = support::record;

const rec::Spec& ListDecisionConflictsRequest::record_spec() {
  using R = ListDecisionConflictsRequest;
  static const rec::Spec spec{"ListDecisionConflictsRequest", {rec::field<&R::repo_origin>("repoOrigin")}};
  return spec;
}

const rec::Spec& DismissDecisionConflictRequest::record_spec() {
  using R = DismissDecisionConflictRequest;
  static const rec::Spec spec{"DismissDecisionConflictRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::intent_id>("intentId")}};
  return spec;
}

const rec::Spec& ResolveParkedDecisionRequest::record_spec() {
  using R = ResolveParkedDecisionRequest;
  static const rec::Spec spec{"ResolveParkedDecisionRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::intent_id>("intentId"),
                               rec::field<&R::proposed_decision_id>("proposedDecisionId"),
                               rec::field<&R::disposition>("disposition"),
                               rec::field<&R::existing_decision_id>("existingDecisionId")}};
  return spec;
}

Result<ListDecisionConflictsRequest> read_list_decision_conflicts(const json& data) {
  return read_shaped<ListDecisionConflictsRequest>(data, 1);
}

Result<DismissDecisionConflictRequest> read_dismiss_decision_conflict(const json& data) {
  return read_shaped<DismissDecisionConflictRequest>(data, 2);
}

Result<ResolveParkedDecisionRequest> read_resolve_parked_decision(const json& data) {
  return read_shaped<ResolveParkedDecisionRequest>(data, 4);
}

// ---- handlers ----------------------------------------------------------------------------

Result<json> list_decision_conflicts(state::QuorrelState& s, const IpcMessage&, const ListDecisionConflictsRequest& r) {
  json entries = json::array();
  for (auto& entry : s.conflict_store->list(r.repo_origin)) entries.push_back(std::move(entry));
  return json{{"conflicts", std::move(entries)}, {"success", true}};
}

Result<json> dismiss_decision_conflict(state::QuorrelState& s, const IpcMessage&,
                                       const DismissDecisionConflictRequest& r) {
  const bool removed = s.conflict_store->remove(r.repo_origin, r.intent_id);
  return json{{"removed", removed}, {"success", true}};
}

Result<json> resolve_parked_decision(state::QuorrelState& s, const IpcMessage&, const ResolveParkedDecisionRequest& r) {
  return services::decisions::parked::resolve(
      services::decisions::parked::ParkedServices{s.api, s.repo, s.workspaces, s.conflict_store}, r.repo_origin,
      r.intent_id, r.proposed_decision_id, r.disposition, r.existing_decision_id);
}

}  // namespace quorrel::handlers::intent
