// The folders of a repository a project's watcher takes: git's ignore rules and its git folder.
#include "quorrel/services/repo/watch_scope.hpp"

#include <git2.h>

#include <system_error>
#include <utility>

#include "quorrel/services/git/git2_repository.hpp"

namespace quorrel::services::repo {

namespace fs = std::filesystem;

namespace {

std::string without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// `path` below `base` (not `base` itself): the rest after the separator.
std::optional<std::string> below(const std::string& path, const std::string& base) {
  if (path.size() <= base.size() + 1 || !path.starts_with(base) || path[base.size()] != '/') return std::nullopt;
  return path.substr(base.size() + 1);
}

struct Opened {
  git_repository* repo = nullptr;
};

support::Result<Opened> open_repository(const fs::path& root) {
  git::git2_repository::ensure_libgit2_initialized();
  Opened opened;
  if (git_repository_open_ext(&opened.repo, root.c_str(), 0, nullptr) != 0) {
    return git::git2_repository::last_git_error("no repository").context("Failed to open the repository at " +
                                                                          root.string());
  }
  return opened;
}

// The repository's index read for a moment, not kept: a large repository's index held by
// every project's watcher for the whole session was most of what registering it cost.
struct IndexNow {
  git_index* index = nullptr;
  explicit IndexNow(const fs::path& git_dir) {
    if (git_index_open(&index, (git_dir / "index").c_str()) != 0) index = nullptr;
  }
  ~IndexNow() {
    if (index != nullptr) git_index_free(index);
  }
  IndexNow(const IndexNow&) = delete;
  IndexNow& operator=(const IndexNow&) = delete;
};

}  // namespace

support::Result<std::shared_ptr<RepositoryScope>> RepositoryScope::open(const fs::path& root) {
  auto opened = open_repository(root);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<RepositoryScope> scope(new RepositoryScope());
  scope->repo_ = opened->repo;
  const char* workdir = git_repository_workdir(scope->repo_);
  if (workdir == nullptr) return support::make_error("{} has no working tree", root.string());
  scope->root_ = without_trailing_slash(root.native());
  std::error_code ec;
  const fs::path top = fs::canonical(workdir, ec);
  const fs::path here = ec ? fs::path() : fs::canonical(root, ec);
  if (ec) return support::make_error("Failed to read the folder {}: {}", root.string(), ec.message());
  if (here != top) {
    const auto inside = below(here.native(), without_trailing_slash(top.native()));
    if (!inside) return support::make_error("{} is outside its repository's working tree", root.string());
    scope->prefix_ = *inside + "/";
  }
  scope->git_dir_ = without_trailing_slash(git_repository_path(scope->repo_));
  scope->common_dir_ = without_trailing_slash(git_repository_commondir(scope->repo_));
  return scope;
}

RepositoryScope::~RepositoryScope() {
  if (repo_ != nullptr) git_repository_free(repo_);
}

bool RepositoryScope::wanted(const fs::path& folder) {
  const auto rest = below(folder.native(), root_.native());
  if (!rest) return true;  // not of this tree: no opinion
  if (folder.filename() == ".git") return false;
  // A nested repository or a submodule: git does not look inside.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / ".git", ec))) return false;
  const std::string relative = prefix_ + *rest + "/";
  std::lock_guard lock(mu_);
  int ignored = 0;
  // Unsure is watched.
  const bool wanted = git_ignore_path_is_ignored(&ignored, repo_, relative.c_str()) != 0 || ignored == 0 ||
                      holds_tracked(IndexNow(git_dir_).index, relative);
  if (wanted) {
    ignored_.erase(folder.native());
  } else {
    ignored_.insert(folder.native());
  }
  return wanted;
}

bool RepositoryScope::holds_tracked(git_index* index, const std::string& relative) {
  // Files added before the folder was ignored (or by force) are still tracked, and their
  // changes are in the diff. Without the index, an ignored folder is taken to hold none.
  if (index == nullptr) return false;
  std::size_t at = 0;
  return git_index_find_prefix(&at, index, relative.c_str()) == 0;
}

std::optional<fs::path> RepositoryScope::rules_changed(const fs::path& path) {
  if (path == git_dir_ / "index") {
    // Rare (a file added by force, a checkout that brings one): the tree is walked again.
    std::lock_guard lock(mu_);
    if (ignored_.empty()) return std::nullopt;
    const IndexNow now(git_dir_);
    for (auto it = ignored_.begin(); it != ignored_.end(); ++it) {
      const auto rest = below(*it, root_.native());
      if (!rest || !holds_tracked(now.index, prefix_ + *rest + "/")) continue;
      // The walk asks again; a folder gone since is asked no more.
      ignored_.erase(it);
      return root_;
    }
    return std::nullopt;
  }
  std::optional<fs::path> changed;
  // A .gitignore in the git folder is none of git's rules.
  const bool in_git_folder = below(path.native(), git_dir_.native()) || below(path.native(), common_dir_.native());
  if (path.filename() == ".gitignore" && below(path.native(), root_.native()) && !in_git_folder) {
    changed = path.parent_path();
  } else if (path == common_dir_ / "info" / "exclude") {
    changed = root_;
  }
  // Should the repository not open again, the old rules stay in force.
  if (changed) (void)reload();
  return changed;
}

support::Status RepositoryScope::reload() {
  auto opened = open_repository(root_);
  if (!opened.ok()) return opened.error();
  std::lock_guard lock(mu_);
  git_repository_free(repo_);
  repo_ = opened->repo;
  return support::ok_status();
}

std::vector<GitFolder> RepositoryScope::git_folders() const {
  std::vector<GitFolder> folders = {{git_dir_, false}};
  if (common_dir_ != git_dir_) folders.push_back({common_dir_, false});
  folders.push_back({common_dir_ / "refs", true});
  folders.push_back({common_dir_ / "info", false});
  return folders;
}

}  // namespace quorrel::services::repo
