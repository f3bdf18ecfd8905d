// Workspace ids per clone and the slot key of a project.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "quorrel/services/git/fork_detection.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/error.hpp"

namespace quorrel::services::git::workspace {

using intents::intent_types::SlotKey;
using support::Result;

// Name of the file, in a clone's common git folder, that holds the clone's workspace id.
inline constexpr const char* kWorkspaceIdFile = "velk-workspace-id";

// Workspace ids: one random id per clone, shared by the clone's linked worktrees, kept in a
// file of the clone's common git folder. Holds no cache: every call reads the file system.
class WorkspaceRegistry {
 public:
  // `empty_file_patience`: how long a reader that finds an empty id file keeps re-reading it
  // (a writer may be half way) before it replaces the file.
  explicit WorkspaceRegistry(
      std::chrono::milliseconds empty_file_patience = std::chrono::milliseconds(200));

  // The workspace id of the clone that holds `folder`, created when the clone has none.
  Result<std::string> resolve_or_create(const std::filesystem::path& folder) const;

 private:
  std::chrono::milliseconds empty_file_patience_;
};

// The common git folder of the repository that holds `folder` (canonical form).
Result<std::filesystem::path> locate_common_git_dir(const std::filesystem::path& folder);

// The slot key of a project: its own origin, or for a fork the upstream origin with the
// fork's owner, plus the clone's workspace id.
Result<SlotKey> compose_slot_key(const std::filesystem::path& root, const std::string& origin,
                                 const std::optional<repo::ForkInfo>& fork_info,
                                 const WorkspaceRegistry& registry);

// For any project record with `root`, `origin` and `fork_info` members.
template <typename ProjectT>
Result<SlotKey> compose_slot_key(const ProjectT& project, const WorkspaceRegistry& registry) {
  return compose_slot_key(std::filesystem::path(project.root), project.origin, project.fork_info,
                          registry);
}

}  // namespace quorrel::services::git::workspace
