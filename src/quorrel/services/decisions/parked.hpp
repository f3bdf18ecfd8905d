// Parked decisions: carrying out a disposition of one against the teammate's decision it
// conflicts with, on the cloud service and in the store.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quorrel/services/decisions/disposition.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}
namespace quorrel::services::decisions::conflict_store {
class DecisionConflictStore;
}

namespace quorrel::services::decisions::parked {

// Carries out a disposition of one parked decision on the cloud service and in the store.
class ParkedBackend : public disposition::DispositionBackend {
 public:
  ParkedBackend(std::optional<distiller::ProposedDecision> proposed, std::shared_ptr<api::ApiService> api,
                std::shared_ptr<repo::RepoService> repo, std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces,
                std::shared_ptr<conflict_store::DecisionConflictStore> store, std::string origin, std::string intent_id,
                std::string proposed_decision_id);

  support::Status write_decision(const std::optional<std::string>& relation, const std::string& existing_id) override;
  support::Status record(disposition::Disposition disposition, const std::string& existing_id,
                         const std::string& proposed_summary, const std::string& existing_summary) override;
  std::size_t remove_parked() override;

  // The body of the decision sync: the one parked decision, related to the existing one.
  nlohmann::json decision_body(const std::optional<std::string>& relation, const std::string& existing_id) const;

 private:
  std::optional<distiller::ProposedDecision> proposed_;
  std::shared_ptr<api::ApiService> api_;
  std::shared_ptr<repo::RepoService> repo_;
  std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces_;
  std::shared_ptr<conflict_store::DecisionConflictStore> store_;
  std::string origin_;
  std::string intent_id_;
  std::string proposed_decision_id_;
};

struct ParkedServices {
  std::shared_ptr<api::ApiService> api;
  std::shared_ptr<repo::RepoService> repo;
  std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces;
  std::shared_ptr<conflict_store::DecisionConflictStore> store;
};

// Resolves the parked decision with the named disposition: {"disposition", "remaining",
// "relationship"?, "success": true}, or why it could not.
support::Result<nlohmann::json> resolve(const ParkedServices& s, const std::string& origin,
                                        const std::string& intent_id, const std::string& proposed_decision_id,
                                        const std::string& disposition_name,
                                        const std::optional<std::string>& existing_decision_id);

}  // namespace quorrel::services::decisions::parked
