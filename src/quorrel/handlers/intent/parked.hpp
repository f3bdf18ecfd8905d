// The parked decision conflict handlers of the "intent" domain.
#pragma once

// Parked decision conflicts of the "intent" domain: listing, dismissing, and resolving one
// parked decision against the teammate's decision it conflicts with.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/handlers/intent/handlers.hpp"
#include "support/error.hpp"
#include "support/record.hpp"


namespace quorrel::handlers::intent {

struct ListDecisionConflictsRequest {
  std::optional<std::string> repo_origin;
  static const support::record::Spec& record_spec();
};

struct DismissDecisionConflictRequest {
  std::string repo_origin;
  std::string intent_id;
  static const support::record::Spec& record_spec();
};

struct ResolveParkedDecisionRequest {
  std::string repo_origin;
  std::string intent_id;
  std::string proposed_decision_id;
  std::string disposition;
  std::optional<std::string> existing_decision_id;
  static const support::record::Spec& record_spec();
};

// The request records as the parked-decision actions read them; the array shape of the
// resolve request may leave off its last value.
support::Result<ListDecisionConflictsRequest> read_list_decision_conflicts(const nlohmann::json& data);
support::Result<DismissDecisionConflictRequest> read_dismiss_decision_conflict(const nlohmann::json& data);
support::Result<ResolveParkedDecisionRequest> read_resolve_parked_decision(const nlohmann::json& data);

// The actions, bound with the readers above. "list-decision-conflicts" (and its other name
// "list-parked-decisions") reads data that does not read as its request as no origin: every
// origin's entries.
Reply list_decision_conflicts(S& s, const IpcMessage& msg, const ListDecisionConflictsRequest& r);
Reply dismiss_decision_conflict(S& s, const IpcMessage& msg, const DismissDecisionConflictRequest& r);
Reply resolve_parked_decision(S& s, const IpcMessage& msg, const ResolveParkedDecisionRequest& r);

}  // namespace quorrel::handlers::intent
