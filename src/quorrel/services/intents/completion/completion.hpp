// Completing an intent: the pipeline behind "complete", and the commit helpers of "commit" and
// "claimed-by-commit".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/intents/completion/decisions.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
class PendingSyncQueue;
}
namespace quorrel::services::intents::intent {
class IntentService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}
namespace quorrel::services::agents::orchestration_broadcast {
class OrchestrationBroadcaster;
}
namespace quorrel::services::git::worktree_binding {
class WorktreeBindingStore;
}

namespace quorrel::services::intents::completion {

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
  bool sign_in_ended = false;  // the user signed out meanwhile: nothing was sent or queued
};

// What a commit of listed paths uses.
struct CommitServices {
  std::shared_ptr<repo::RepoService> repo;
  std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces;
  std::shared_ptr<intents::intent::IntentService> intents;
};

// Commits the listed paths of the origin's project on HEAD (duplicates once) and names the
// session's current intent: {"success", "commitSha", "filesCommitted", "activeIntentId"}.
support::Result<nlohmann::json> commit_files(const CommitServices& s, const std::string& origin, const std::string& session,
                            const std::vector<std::string>& files, const std::string& message);

// The finished intent of the origin that claims the commit, looked up page by page:
// {"claimed": true, "intentId", "title", "status"} or {"claimed": false}. Fails when the cloud
// could not be asked.
support::Result<nlohmann::json> commit_claim(api::ApiService& api, const std::string& origin, const std::string& sha);

struct CompletionServices {
  std::shared_ptr<intents::intent::IntentService> intents;
  std::shared_ptr<api::ApiService> api;
  std::shared_ptr<repo::RepoService> repo;
  std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces;
  std::shared_ptr<services::api::PendingSyncQueue> pending;
  std::shared_ptr<services::agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration;
  std::shared_ptr<services::git::worktree_binding::WorktreeBindingStore> bindings;
  DecisionPipelineServices decisions;
};

// The sorted, unique paths of a commit's changed ranges.
std::vector<std::string> commit_changed_files(const std::string& root, const std::string& commit_sha);

// Completing or abandoning an intent: the decision pipeline, code blocks, the cloud's status
// and the unlanded-work notice. A refusal that leaves the intent active (locked, a stage that
// failed for now) carries its facts as the error's details.
class IntentCompletion {
 public:
  explicit IntentCompletion(CompletionServices services);
  // `session` is the asking session's key (its agent id, else its client id).
  support::Result<nlohmann::json> complete(const CompleteIntentRequest& r, const std::string& session);

  // The unlanded-work notice of the intent's agent worktree, or none.
  static std::optional<nlohmann::json> unlanded_notice(
      const services::git::worktree_binding::WorktreeBindingStore& bindings, const std::string& origin,
      const std::string& intent_id);

 private:
  nlohmann::json fetch_intent(const std::string& intent_id, const std::string& origin);
  // The intent's stored blocks, or why they could not be read.
  support::Result<nlohmann::json> existing_blocks(const std::string& intent_id, const std::string& origin);
  IntentPatchOutcome patch_at_completion(const std::string& intent_id, const std::string& origin,
                                         const nlohmann::json& full_body, const nlohmann::json& status_body);
  // Tells the front end a cloud write was left for later; `queued`: how many decisions wait.
  void send_deferred(const std::string& intent_id, const std::string& origin, const std::string& stage,
                     const std::string& error, std::optional<std::size_t> queued = std::nullopt);

  CompletionServices s_;
};

}  // namespace quorrel::services::intents::completion
