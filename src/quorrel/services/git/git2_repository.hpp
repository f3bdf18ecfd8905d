// A libgit2 repository with short-lived cached answers, and libgit2 set-up and errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/error.hpp"

struct git_repository;
struct git_remote_callbacks;
struct git_tree;
struct git_oid;

namespace quorrel::services::git::git2_repository {

using support::Result;
using support::Status;

// Makes libgit2 ready for use; safe to call from any thread, any number of times.
void ensure_libgit2_initialized();

// libgit2's last error as an Error (its message, or `fallback` when it gave none).
support::Error last_git_error(std::string_view fallback = "libgit2 error");

struct Branches {
  std::string current;
  std::vector<std::string> branches;
};

// File path, first line, last line (1-based, inclusive, in the file the commit left).
using ChangedRange = std::tuple<std::string, std::uint32_t, std::uint32_t>;

class Git2Repository {
 public:
  using Clock = std::chrono::steady_clock;
  using Cache = std::map<std::string, std::pair<Clock::time_point, std::string>>;

  // Discovers the repository that contains `path` (walking up) and opens it.
  static Result<Git2Repository> open(const std::filesystem::path& path);

  Git2Repository(Git2Repository&& other) noexcept;
  Git2Repository& operator=(Git2Repository&& other) noexcept;
  Git2Repository(const Git2Repository&) = delete;
  Git2Repository& operator=(const Git2Repository&) = delete;
  ~Git2Repository();

  // Working-tree root as libgit2 reports it (with a trailing separator); for a bare
  // repository, the folder that holds its git folder.
  const std::filesystem::path& workspace_path() const { return workspace_path_; }
  std::chrono::milliseconds cache_ttl() const { return cache_ttl_; }
  // The libgit2 handle, for callers that need an operation this wrapper does not offer.
  git_repository* raw() const { return repo_; }

  bool is_shallow() const;
  std::optional<std::string> get_remotes() const;
  Result<std::string> get_raw_remote_url(std::string_view name) const;
  Result<std::size_t> stage_files(const std::vector<std::string>& paths) const;
  // Commits the index on HEAD. Refused during an unfinished merge, rebase, cherry-pick,
  // revert or bisect, in a repository with no commit yet, and when nothing changed.
  Result<std::string> create_commit(std::string_view message,
                                    const std::optional<std::string>& author_name,
                                    const std::optional<std::string>& author_email) const;
  // Stages `paths` (as stage_files) and commits them alone on HEAD, as the configured identity;
  // other staged changes stay staged. Refused as create_commit is, before anything is staged.
  Result<std::string> commit_paths(const std::vector<std::string>& paths, std::string_view message) const;
  Result<Branches> get_branches() const;
  std::optional<std::string> default_branch() const;
  Result<std::map<std::string, std::string>> get_commit_info(std::string_view commit_id) const;
  Result<std::string> get_current_branch() const;
  Result<std::string> get_current_commit() const;
  Result<std::string> get_initial_commit() const;
  // The roots get_initial_commit found, by the commit walked from. A commit's id fixes its
  // whole history, so an answer holds for good and a walk stops at any commit it knows: kept
  // by the caller across runs, a long history is walked once rather than at every start.
  struct KnownRoot {
    std::string commit;
    std::string root;
    std::int64_t time = 0;
    bool operator==(const KnownRoot&) const = default;
  };
  static std::vector<KnownRoot> known_roots();
  // Entries that are not two full commit ids are left out.
  static void remember_roots(const std::vector<KnownRoot>& roots);
  // The root a walk from `commit` found, when one did; nothing is read from any repository.
  static std::optional<std::string> known_root(std::string_view commit);
  Result<std::vector<std::string>> get_commits_between(std::string_view from,
                                                       std::string_view to) const;
  Result<std::string> get_file_from_commit(std::string_view revision,
                                           std::string_view file_path) const;
  // The file's bytes at the revision, whatever they hold (a symbolic link gives its target).
  Result<std::string> get_blob_from_commit(std::string_view revision,
                                           std::string_view file_path) const;
  bool is_on_default_branch() const;
  Result<std::vector<ChangedRange>> get_commit_changed_ranges(std::string_view revision) const;
  Result<std::set<std::string>> files_changed_in_last_days(std::int64_t days) const;

  // Fetches "origin" with those of its configured refspecs that write remote-tracking refs
  // only: no local branch moves.
  Status fetch_all() const;
  // Turns a shallow clone into a full one; does nothing on a complete clone.
  Status unshallow() const;

 private:
  Git2Repository(git_repository* repo, std::filesystem::path workspace_path);

  struct CommitAuthor {
    std::optional<std::string> name;
    std::optional<std::string> email;
  };
  // Writes the new commit's tree id from HEAD's tree.
  using TreeMaker = std::function<Status(git_tree* head_tree, git_oid* out)>;
  Result<std::string> commit_on_head(std::string_view message, const CommitAuthor& author,
                                     const TreeMaker& tree_for) const;

  // Answers from the cache while the stored result is younger than cache_ttl.
  template <typename F>
  Result<std::string> cached_operation(const std::string& key, F&& compute) const;

  std::filesystem::path workspace_path_;
  std::chrono::milliseconds cache_ttl_{5000};
  std::shared_ptr<std::mutex> cache_mutex_;
  std::shared_ptr<Cache> cache_;
  git_repository* repo_ = nullptr;
};

// A remote as the configuration names it: `url` unset or empty when it has no URL.
struct RemoteUrl {
  bool exists = false;  // any remote.<name>.* entry
  std::optional<std::string> url;
  std::vector<std::string> fetch;  // remote.<name>.fetch refspecs in order (valid UTF-8 only)
};
// Every remote of the configuration with its fetch URL as git reads it (url.<base>.insteadOf
// applied), in one pass over the entries. Remotes are read here, never with libgit2's own
// lookup or listing: in libgit2 1.5 those leak some 20 KB of PCRE2 match data for each
// configuration entry on every call.
Result<std::map<std::string, RemoteUrl>> read_remote_urls(git_repository* repo);
// One remote of them; an invalid name is an error, a missing remote is not.
Result<RemoteUrl> read_remote_url(git_repository* repo, const std::string& name);

// Git's ".git" folder of the repository (for a linked worktree, its private folder).
std::filesystem::path git_dir(git_repository* repo);
// The folder shared by a clone and all its linked worktrees.
std::filesystem::path common_dir(git_repository* repo);

}  // namespace quorrel::services::git::git2_repository
