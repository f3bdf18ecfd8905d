// Bindings of an agent's linked worktree to the intent it serves.
#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/git/workspace.hpp"
#include "support/error.hpp"

namespace quorrel::services::storage {
class StorageCache;
}

namespace quorrel::services::git::worktree_binding {

using support::Result;

// Settings-store key that holds the bindings: origin -> intent id -> binding.
inline constexpr const char* kBindingsKey = "worktreeBindings";

enum class Integration { Unlanded, Landed, Conflicted };

std::string_view to_string(Integration value);
// Exactly "unlanded", "landed" or "conflicted".
std::optional<Integration> parse_integration(std::string_view text);

// An agent's linked worktree bound to the intent it serves.
struct WorktreeBinding {
  std::string intent_id;
  std::string root;  // canonical worktree root
  std::string branch;
  std::string base_sha;  // HEAD when recorded
  Integration integration = Integration::Unlanded;

  bool operator==(const WorktreeBinding&) const = default;
};

class WorktreeBindingStore {
 public:
  explicit WorktreeBindingStore(std::shared_ptr<storage::StorageCache> store);

  // Stores the binding under origin and intent id, replacing an older one; a failure is
  // logged, not returned.
  void record(const std::string& origin, const WorktreeBinding& binding) const;
  std::optional<WorktreeBinding> get(const std::string& origin, const std::string& intent_id) const;

 private:
  std::shared_ptr<storage::StorageCache> store_;
};

// The current intent of a slot for a session, as the intent service answers it.
using ActiveIntentLookup =
    std::function<std::optional<std::string>(const intents::intent_types::SlotKey& slot,
                                             const std::string& session)>;

// What the recorder reads of a project.
struct ProjectView {
  std::string root;
  std::string origin;
  std::optional<std::string> branch;
  std::optional<repo::ForkInfo> fork_info;
};

// Records a binding when `project` is a linked worktree registered for an agent that has an
// active intent in the project's slot. Every miss or failure records nothing, silently.
void record_if_agent_worktree(const WorktreeBindingStore& store,
                              const ActiveIntentLookup& active_intent,
                              const git::workspace::WorkspaceRegistry& registry,
                              const ProjectView& project,
                              const std::optional<std::string>& agent_id);

// For the intent service and the project record of the engine: any service with
// get_active_id(slot, session) and any project with root, origin, branch and fork_info.
template <typename IntentServiceT, typename ProjectT>
  requires requires(const IntentServiceT& s, const intents::intent_types::SlotKey& k, const std::string& a) {
    { s.get_active_id(k, a) } -> std::convertible_to<std::optional<std::string>>;
  }
void record_if_agent_worktree(const WorktreeBindingStore& store, const IntentServiceT& intents,
                              const git::workspace::WorkspaceRegistry& registry,
                              const ProjectT& project,
                              const std::optional<std::string>& agent_id) {
  ProjectView view{std::string(std::filesystem::path(project.root).string()), project.origin,
                   project.branch, project.fork_info};
  record_if_agent_worktree(
      store,
      [&intents](const intents::intent_types::SlotKey& slot, const std::string& session) {
        return intents.get_active_id(slot, session);
      },
      registry, view, agent_id);
}

// Uncommitted entries of the worktree, and whether HEAD holds commits the base does not.
// None when the worktree or its state cannot be read.
std::optional<std::pair<std::size_t, bool>> inspect_worktree(const WorktreeBinding& binding);

}  // namespace quorrel::services::git::worktree_binding
