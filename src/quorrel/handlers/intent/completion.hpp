// Completing an intent: "complete", "commit" and "claimed-by-commit".
#pragma once

// Closing an intent: "complete", "commit" and "claimed-by-commit" of the "intent" domain.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/handlers/intent/completion_decisions.hpp"
#include "quorrel/handlers/intent/handlers.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class PendingSyncQueue;
}
namespace quorrel::services::agents::orchestration_broadcast {
class OrchestrationBroadcaster;
}
namespace quorrel::services::git::worktree_binding {
class WorktreeBindingStore;
}
namespace quorrel::services::decisions::conflict_store {
class DecisionConflictStore;
}

namespace quorrel::handlers::intent {

struct CompleteIntentRequest {
  std::string repo_origin;
  std::string status;
  std::optional<std::string> commit_sha;
  std::optional<std::string> superseded_by;
  std::optional<std::string> intent_id;
  bool human_approved = false;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct CommitIntentRequest {
  std::string repo_origin;
  std::string message;
  std::vector<std::string> files;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ClaimedByCommitRequest {
  std::string repo_origin;
  std::string sha;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

// The effective status of a requested one: "abandoned", one of the completion statuses, or
// "committed" for an empty text; none for any other text.
std::optional<std::string> effective_completion_status(const std::string& requested);

// The first finished intent whose commitSha and `sha` (trimmed, lower-cased, over 6 bytes)
// share a prefix; null when none.
nlohmann::json find_commit_claim(const nlohmann::json& intents, const std::string& sha);

// Commits exactly `paths` on HEAD: the tree is HEAD's plus those paths from the working tree
// (a missing file is a deletion); other staged changes stay staged. Paths must be relative and
// stay inside the repository.
support::Result<std::string> commit_listed_paths(const std::string& root, const std::vector<std::string>& paths,
                                                 const std::string& message);

enum class PatchOutcomeKind { Landed, StatusOnly, NotLanded };
struct IntentPatchOutcome {
  PatchOutcomeKind kind = PatchOutcomeKind::Landed;
  nlohmann::json reply;
  std::string full_error;
  std::string status_only_error;
};

class CommitIntentHandler : public RouteHandler {
 public:
  CommitIntentHandler(RepoPtr repo, IntentsPtr intents, WorkspacesPtr workspaces);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
  IntentsPtr intents_;
  WorkspacesPtr workspaces_;
};

class ClaimedByCommitHandler : public RouteHandler {
 public:
  explicit ClaimedByCommitHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

struct CompletionServices {
  IntentsPtr intents;
  ApiPtr api;
  RepoPtr repo;
  WorkspacesPtr workspaces;
  std::shared_ptr<services::api::PendingSyncQueue> pending;
  std::shared_ptr<services::agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration;
  std::shared_ptr<services::git::worktree_binding::WorktreeBindingStore> bindings;
  std::shared_ptr<services::decisions::conflict_store::DecisionConflictStore> conflicts;
  DecisionPipelineServices decisions;
};

// The sorted, unique paths of a commit's changed ranges.
std::vector<std::string> commit_changed_files(const std::string& root, const std::string& commit_sha);

class CompleteIntentHandler : public RouteHandler {
 public:
  explicit CompleteIntentHandler(CompletionServices services);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

  // The unlanded-work notice of the intent's agent worktree, or none.
  static std::optional<nlohmann::json> unlanded_notice(
      const services::git::worktree_binding::WorktreeBindingStore& bindings, const std::string& origin,
      const std::string& intent_id);

 private:
  nlohmann::json fetch_intent(const std::string& intent_id, const std::string& origin);
  std::optional<nlohmann::json> existing_blocks(const std::string& intent_id, const std::string& origin);
  IntentPatchOutcome patch_at_completion(const std::string& intent_id, const std::string& origin,
                                         const nlohmann::json& full_body, const nlohmann::json& status_body);
  void send_deferred(const std::string& intent_id, const std::string& origin, const std::string& stage,
                     const std::string& error);

  CompletionServices s_;
};

}  // namespace quorrel::handlers::intent
