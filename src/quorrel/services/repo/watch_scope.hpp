// What of a repository its project's watcher watches: folders git does not ignore, and git's refs.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorrel/services/repo/file_watcher.hpp"
#include "support/error.hpp"

struct git_repository;
struct git_index;

namespace quorrel::services::repo {

// A folder of the git folder a project's watcher takes.
struct GitFolder {
  std::filesystem::path path;
  bool recursive = false;

  bool operator==(const GitFolder&) const = default;
};

// The working-tree folders of a repository whose changes can reach its diff: not the git
// folder, not a nested repository or submodule (its changes count by its commit alone), and
// not what git ignores (.gitignore files, the repository's info/exclude, the user's global
// excludes) unless git tracks a file inside it. Safe to use from any thread.
class RepositoryScope final : public TreeScope {
 public:
  // The scope of the working tree at `root` (the repository's top or a folder inside it).
  static support::Result<std::shared_ptr<RepositoryScope>> open(const std::filesystem::path& root);
  ~RepositoryScope() override;
  RepositoryScope(const RepositoryScope&) = delete;
  RepositoryScope& operator=(const RepositoryScope&) = delete;

  bool wanted(const std::filesystem::path& folder) override;
  // A .gitignore file below the root changes what its folder wants; the repository's own
  // exclude file changes the whole tree. The rules are read again when it says so. A change of
  // the index changes the whole tree when an ignored folder now holds a tracked file.
  std::optional<std::filesystem::path> rules_changed(const std::filesystem::path& path) override;

  // What of the git folder the sync needs to see change: the folder itself (HEAD, the index,
  // packed refs), its refs, and the folder of the exclude file; for a linked worktree the
  // common folder's as well. Never the object store, the logs or the hooks.
  std::vector<GitFolder> git_folders() const;

 private:
  RepositoryScope() = default;
  // Opens the repository again: libgit2 keeps the ignore files it has read.
  support::Status reload();
  // Whether `index` lists a file below `relative` (ending in "/").
  static bool holds_tracked(git_index* index, const std::string& relative);

  mutable std::mutex mu_;
  std::filesystem::path root_;        // as the watch names it
  std::string prefix_;                // the root's path inside the working tree, "" or ending in "/"
  std::filesystem::path git_dir_;     // no trailing separator
  std::filesystem::path common_dir_;  // no trailing separator
  git_repository* repo_ = nullptr;    // guarded by mu_
  // Folders not wanted for git's ignore rules alone: a file tracked later brings them back.
  std::set<std::string> ignored_;     // guarded by mu_
};

}  // namespace quorrel::services::repo
