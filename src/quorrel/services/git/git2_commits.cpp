// The libgit2 repository wrapper's staging and commits: paths checked before they are staged,
// and the one road of every commit.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <git2.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_common.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"

namespace quorrel::services::git::git2_repository {

namespace fs = std::filesystem;
using namespace handles;
using support::Error;
using git2_common::oid_hex;
using git2_common::wrap;

namespace {

// The entry itself, not what a link at it points to: a link is staged as a link.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Why a listed path may not be staged: it is not relative, climbs out, or passes through a
// link (a folder of the work tree that is a link can lead anywhere on the machine; git
// refuses such a path as "beyond a symbolic link"). A link as the last part is staged as
// the link itself.
std::optional<std::string> unstageable(const fs::path& root, const std::string& path) {
  const fs::path rel(path);
  if (path.empty() || rel.is_absolute() || rel.has_root_name()) return std::string("it is not a relative path");
  const std::vector<fs::path> parts(rel.begin(), rel.end());
  fs::path walked = root;
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::string("it leaves the work tree");
    if (i + 1 == parts.size()) break;
    walked /= parts[i];
    prefix += (prefix.empty() ? "" : "/") + parts[i].string();
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walked, ec))) {
      return fmt::format("it is beyond a symbolic link at {}", prefix);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::size_t> Git2Repository::stage_files(const std::vector<std::string>& paths) const {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo_) != 0) return wrap("Failed to get repository index");
  Index index(raw);
  std::size_t count = 0;
  for (const std::string& given : paths) {
    const std::string& path = given;
    if (auto why = unstageable(workspace_path_, path)) {
      return support::make_error("Failed to stage file: {}: {}", given, *why);
    }
    if (path_exists(workspace_path_ / path)) {
      if (git_index_add_bypath(index.get(), path.c_str()) != 0) {
        return wrap(fmt::format("Failed to stage file: {}", given));
      }
      // Looked at again after the add: a folder swapped for a link meanwhile must not leave
      // what it led to in the index (the index is only written at the end).
      if (auto why = unstageable(workspace_path_, path)) {
        return support::make_error("Failed to stage file: {}: {}", given, *why);
      }
      ++count;
      spdlog::info("Staged file: {}", given);
      continue;
    }
    // libgit2 reports success for a path it does not hold, so look first.
    std::size_t pos = 0;
    if (git_index_find(&pos, index.get(), path.c_str()) != 0) {
      spdlog::warn("Could not stage file (may not exist in index): {} - {}", given,
                   "path is not in the index");
      git_error_clear();
      continue;
    }
    if (git_index_remove_bypath(index.get(), path.c_str()) != 0) {
      spdlog::warn("Could not stage file (may not exist in index): {} - {}", given,
                   last_git_error().message());
      continue;
    }
    ++count;
    spdlog::debug("Staged deletion: {}", given);
  }
  if (git_index_write(index.get()) != 0) return wrap("Failed to write index after staging");
  spdlog::info("Staged {} files", count);
  return count;
}

namespace {

// What would be lost by an ordinary commit now: a merge, rebase, cherry-pick, revert or
// bisect in progress needs its own commit (one here would drop the other parent and leave the
// operation hanging), and a branch with no commit yet has no parent to build on.
std::optional<Error> commit_refusal(git_repository* repo) {
  if (const int state = git_repository_state(repo); state != GIT_REPOSITORY_STATE_NONE) {
    return Error(fmt::format("Cannot commit: the repository is in the middle of a {}; finish or abort it first",
                             state == GIT_REPOSITORY_STATE_MERGE ? "merge"
                             : state == GIT_REPOSITORY_STATE_REVERT || state == GIT_REPOSITORY_STATE_REVERT_SEQUENCE
                                 ? "revert"
                             : state == GIT_REPOSITORY_STATE_CHERRYPICK ||
                                     state == GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE
                                 ? "cherry-pick"
                             : state == GIT_REPOSITORY_STATE_BISECT ? "bisect"
                                                                    : "rebase or patch application"));
  }
  if (git_repository_head_unborn(repo) == 1) {
    return Error("Cannot commit: the repository has no commits yet; make the first commit with git");
  }
  return std::nullopt;
}

}  // namespace

// The one road of every commit made here: the refusals come before anything is staged, so a
// refused commit leaves the index as it was (a conflicted merge's index above all).
Result<std::string> Git2Repository::commit_on_head(std::string_view message, const CommitAuthor& author,
                                                   const TreeMaker& tree_for) const {
  if (auto refused = commit_refusal(repo_)) return *refused;
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo_) != 0) return wrap("Failed to get HEAD");
  Reference head(head_raw);
  git_object* parent_obj = nullptr;
  if (git_reference_peel(&parent_obj, head.get(), GIT_OBJECT_COMMIT) != 0) {
    return wrap("Failed to peel HEAD to commit");
  }
  Commit parent(reinterpret_cast<git_commit*>(parent_obj));
  git_tree* head_tree_raw = nullptr;
  if (git_commit_tree(&head_tree_raw, parent.get()) != 0) return wrap("Failed to read HEAD tree");
  Tree head_tree(head_tree_raw);

  git_oid tree_oid;
  if (Status made = tree_for(head_tree.get(), &tree_oid); !made.ok()) return made.error();
  if (git_oid_equal(&tree_oid, git_tree_id(head_tree.get()))) return Error("No staged changes to commit");
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, repo_, &tree_oid) != 0) return wrap("Failed to find tree from index");
  Tree tree(tree_raw);

  git_signature* sig_raw = nullptr;
  if (author.name && author.email) {
    if (git_signature_now(&sig_raw, author.name->c_str(), author.email->c_str()) != 0) {
      return wrap("Failed to create signature");
    }
  } else if (git_signature_default(&sig_raw, repo_) != 0) {
    return wrap("Failed to get signature from git config. Please set user.name and user.email.");
  }
  Signature sig(sig_raw);

  std::string msg(message);
  const git_commit* parents[] = {parent.get()};
  git_oid commit_oid;
  if (git_commit_create(&commit_oid, repo_, "HEAD", sig.get(), sig.get(), nullptr, msg.c_str(),
                        tree.get(), 1, parents) != 0) {
    return wrap("Failed to create commit");
  }
  std::string id = oid_hex(&commit_oid);
  std::string_view first_line(msg);
  first_line = first_line.substr(0, first_line.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);
  spdlog::info("Created commit: {} - {}", id.substr(0, 8), first_line);
  return id;
}

Result<std::string> Git2Repository::create_commit(
    std::string_view message, const std::optional<std::string>& author_name,
    const std::optional<std::string>& author_email) const {
  return commit_on_head(message, {author_name, author_email}, [&](git_tree*, git_oid* out) -> Status {
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo_) != 0) return wrap("Failed to get repository index");
    Index index(raw_index);
    if (git_index_write_tree(out, index.get()) != 0) return wrap("Failed to write index as tree");
    return {};
  });
}

Result<std::string> Git2Repository::commit_paths(const std::vector<std::string>& paths, std::string_view message) const {
  return commit_on_head(message, {}, [&](git_tree* head_tree, git_oid* out) -> Status {
    // The listed paths go into the real index too, so that after the commit they are clean.
    auto staged = stage_files(paths);
    if (!staged.ok()) return staged.error();
    if (*staged == 0) return Error("No files were staged");
    git_index* real_raw = nullptr;
    if (git_repository_index(&real_raw, repo_) != 0) return wrap("Failed to get repository index");
    Index real(real_raw);
    // The commit's tree is HEAD's with the listed paths as the index holds them: whatever
    // else is staged stays staged, uncommitted.
    git_index* scratch_raw = nullptr;
    if (git_index_new(&scratch_raw) != 0) return wrap("Failed to read HEAD tree");
    Index scratch(scratch_raw);
    if (git_index_read_tree(scratch.get(), head_tree) != 0) return wrap("Failed to read HEAD tree");
    for (const std::string& given : paths) {
      const std::string& path = given;
      if (const git_index_entry* entry = git_index_get_bypath(real.get(), path.c_str(), 0)) {
        if (git_index_add(scratch.get(), entry) != 0) return wrap("Failed to stage file");
      } else {
        git_index_remove(scratch.get(), path.c_str(), 0);
      }
    }
    if (git_index_write_tree_to(out, scratch.get(), repo_) != 0) return wrap("Failed to write index as tree");
    return {};
  });
}

}  // namespace quorrel::services::git::git2_repository
