// Decisions written to and read from the cloud service, for the "decision" actions and for
// the engine's own callers (the edit guard, the arbiter).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

namespace quorrel::services::decisions::calls {

struct ConstraintViolationRequest {
  std::string alternative;
  std::string constraint;
  std::string reason;
  static const support::record::Spec& record_spec();
};

// One decision to record, as a client or the engine states it.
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

// Sends the decision to the cloud service under a new id: {"decisionId", "recorded": true,
// "summary", "type"}; an error when signed out or the call failed.
support::Result<nlohmann::json> record_decision(api::ApiService& api, const repo::RepoService& repo,
                               const git::workspace::WorkspaceRegistry& workspaces,
                               const RecordDecisionRequest& req);

// The origin's decisions: {"count", "decisions"}; an error when the cloud call failed.
support::Result<nlohmann::json> project_decisions(api::ApiService& api, const std::string& origin);

// The origin's decisions whose related files name the file: {"count", "decisions",
// "filePath"}; an error when the cloud call failed.
support::Result<nlohmann::json> decisions_by_file(api::ApiService& api, const std::string& origin, const std::string& file);

// A cloud reply's "decisions" as it came, or an empty list; the count of an array.
std::pair<nlohmann::json, std::size_t> decisions_of(const nlohmann::json& reply);

}  // namespace quorrel::services::decisions::calls
