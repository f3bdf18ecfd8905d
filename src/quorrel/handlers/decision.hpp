// The "decision" domain's request records and actions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/message.hpp"
#include "quorrel/services/decisions/types.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}
namespace quorrel::services::decisions::ephemeral_store {
class EphemeralStore;
}
namespace quorrel::state {
class Binder;
}

// The handlers of the "decision" domain; each is built for one request.
namespace quorrel::handlers::decision {

using ApiPtr = std::shared_ptr<services::api::ApiService>;
using LabelsPtr = std::shared_ptr<services::references::label_resolver::LabelResolver>;

// ---- request records ---------------------------------------------------------------------

struct ConstraintViolationRequest {
  std::string alternative;
  std::string constraint;
  std::string reason;
  static const support::record::Spec& record_spec();
};

struct RecordDecisionRequest {
  std::string repo_origin;
  std::optional<std::string> repo_path;
  std::string intent_id;
  std::string type;
  std::string summary;
  std::string rationale;
  std::optional<std::string> context;
  std::vector<std::string> alternatives;
  std::optional<std::string> consequences;
  std::optional<std::string> symptom;
  std::vector<std::string> related_files;
  std::vector<std::string> supersedes;
  std::vector<std::string> constraints_checked;
  std::vector<ConstraintViolationRequest> constraint_violations;
  std::optional<std::string> source;
  std::optional<std::string> confidence;
  std::vector<std::string> source_thought_ids;
  std::optional<std::string> applies_when;
  std::optional<std::vector<std::string>> surface;
  std::optional<nlohmann::json> resolved_collision;
  std::vector<nlohmann::json> references;
  static const support::record::Spec& record_spec();
};

// Reads the record; an array form may stop after its first six values.
support::Result<RecordDecisionRequest> read_record_request(const nlohmann::json& data);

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

// ---- handlers ----------------------------------------------------------------------------

using RepoPtr = std::shared_ptr<services::repo::RepoService>;
using WorkspacesPtr = std::shared_ptr<services::git::workspace::WorkspaceRegistry>;

// The actions below for callers inside the engine, which pass a request as a client would.
class RecordDecisionHandler : public RouteHandler {
 public:
  RecordDecisionHandler(ApiPtr api, RepoPtr repo, WorkspacesPtr workspaces)
      : api_(std::move(api)), repo_(std::move(repo)), workspaces_(std::move(workspaces)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
  RepoPtr repo_;
  WorkspacesPtr workspaces_;
};

class ListProjectDecisionsHandler : public RouteHandler {
 public:
  explicit ListProjectDecisionsHandler(ApiPtr api) : api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

// The edit guard reads only "decisions".
class GetDecisionsByFileHandler : public RouteHandler {
 public:
  explicit GetDecisionsByFileHandler(ApiPtr api) : api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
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
