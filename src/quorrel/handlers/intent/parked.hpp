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
#include "quorrel/services/decisions/disposition.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::decisions::conflict_store {
class DecisionConflictStore;
}

namespace quorrel::handlers::intent {

using ConflictStorePtr = std::shared_ptr<services::decisions::conflict_store::DecisionConflictStore>;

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

// Carries out a disposition of one parked decision on the cloud service and in the store.
class ParkedBackend : public services::decisions::disposition::DispositionBackend {
 public:
  ParkedBackend(std::optional<services::decisions::distiller::ProposedDecision> proposed, ApiPtr api, RepoPtr repo,
                WorkspacesPtr workspaces, ConflictStorePtr store, std::string origin, std::string intent_id,
                std::string proposed_decision_id);

  support::Status write_decision(const std::optional<std::string>& relation, const std::string& existing_id) override;
  support::Status record(services::decisions::disposition::Disposition disposition, const std::string& existing_id,
                         const std::string& proposed_summary, const std::string& existing_summary) override;
  std::size_t remove_parked() override;

  // The body of the decision sync: the one parked decision, related to the existing one.
  nlohmann::json decision_body(const std::optional<std::string>& relation, const std::string& existing_id) const;

 private:
  std::optional<services::decisions::distiller::ProposedDecision> proposed_;
  ApiPtr api_;
  RepoPtr repo_;
  WorkspacesPtr workspaces_;
  ConflictStorePtr store_;
  std::string origin_;
  std::string intent_id_;
  std::string proposed_decision_id_;
};

class ListDecisionConflictsHandler : public RouteHandler {
 public:
  explicit ListDecisionConflictsHandler(ConflictStorePtr store);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ConflictStorePtr store_;
};

class DismissDecisionConflictHandler : public RouteHandler {
 public:
  explicit DismissDecisionConflictHandler(ConflictStorePtr store);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ConflictStorePtr store_;
};

class ResolveParkedDecisionHandler : public RouteHandler {
 public:
  ResolveParkedDecisionHandler(ConflictStorePtr store, ApiPtr api, RepoPtr repo, WorkspacesPtr workspaces);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ConflictStorePtr store_;
  ApiPtr api_;
  RepoPtr repo_;
  WorkspacesPtr workspaces_;
};

}  // namespace quorrel::handlers::intent
