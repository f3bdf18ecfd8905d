// Which repository a registered folder holds: read again before anything is sent under its
// origin or key, and the project registered anew when the folder now holds another one.

#include <functional>
#include <system_error>

#include <git2.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/repo/repo_shared.hpp"

namespace quorrel::services::repo {

namespace fs = std::filesystem;
using git::git2_repository::Git2Repository;

namespace {

// What the folder holds now: the config, HEAD and the root commit reachable from it.
struct FolderIdentity {
  std::string origin;
  // The root commit reachable from HEAD; none when HEAD is unborn or its history cannot be
  // walked (a shallow clone).
  std::optional<std::string> head_root;
  // Whether the root commit the project's key derives from is still in the repository; asked
  // only when the walk from HEAD gave nothing.
  bool registered_root_present = true;
};

// An id libgit2 cannot read cannot be shown absent.
bool folder_has_commit(git_repository* repo, const std::string& id) {
  git_oid oid;
  if (id.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, id.data(), id.size()) != 0) {
    git_error_clear();
    return true;
  }
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) != 0) {
    git_error_clear();
    return true;
  }
  const bool found = git_odb_exists(odb, &oid) == 1;
  git_odb_free(odb);
  return found;
}

// `walk` finds the root from HEAD when no earlier walk from this HEAD did.
support::Result<FolderIdentity> read_folder_identity(
    const fs::path& root, const std::optional<std::string>& registered_root,
    const std::function<support::Result<std::string>()>& walk) {
  auto repo = Git2Repository::open(root);
  if (!repo.ok()) return repo.error();
  // Discovery walks up: a folder that lost its own repository would answer for the one around it.
  std::error_code ec;
  if (!fs::equivalent(repo->workspace_path(), root, ec)) {
    return support::make_error("The folder {} holds no repository of its own any more", path_text(root));
  }
  FolderIdentity out;
  out.origin = repo->get_remotes().value_or("local");
  git_oid head;
  if (git_reference_name_to_id(&head, repo->raw(), "HEAD") == 0) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &head);
    out.head_root = Git2Repository::known_root(hex);
    // A HEAD no walk has seen may stand on another history (an orphan branch checked out):
    // the key follows the root HEAD reaches now, not the one registered.
    if (!out.head_root) {
      if (auto walked = walk(); walked.ok()) {
        out.head_root = std::move(walked).value();
      } else {
        spdlog::debug("REPO: No root commit from HEAD of {}: {}", path_text(root), walked.error().chain());
      }
    }
  } else {
    git_error_clear();  // an unborn HEAD: no history yet
  }
  if (registered_root && !out.head_root) out.registered_root_present = folder_has_commit(repo->raw(), *registered_root);
  return out;
}

// Why the folder's repository is not the registered one; none when it still is.
std::optional<std::string> identity_change(const Project& project, const FolderIdentity& now,
                                           bool registered_origin) {
  const std::optional<std::string>& before = registered_origin ? std::optional(project.origin) : project.folder_origin;
  if (before && *before != now.origin) return fmt::format("its origin is {}, not {}", now.origin, *before);
  if (project.initial_commit) {
    if (now.head_root && *now.head_root != *project.initial_commit) {
      return fmt::format("its root commit is {}, not {}", *now.head_root, *project.initial_commit);
    }
    if (!now.registered_root_present) {
      return fmt::format("its history does not hold the root commit {}", *project.initial_commit);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Project> RepoService::reread_identity(const std::string& id, bool registered_origin) const {
  std::lock_guard serial(shared_->identity_mutex);
  auto project = get_project(id);
  if (!project) return support::make_error(support::ErrorKind::not_found, "Project not found: {}", id);

  auto now = run_blocking([&] {
    return read_folder_identity(project->root, project->initial_commit,
                                [&] { return walk_for_root(project->root); });
  });
  if (!now.ok()) return now.error();

  const auto change = identity_change(*project, *now, registered_origin);
  if (!change) {
    if (project->folder_origin == now->origin) return *project;
    Project updated;
    VELK_TRY(update_project(id, [&](Project& p) {
      p.folder_origin = now->origin;
      updated = p;
    }));
    return updated;
  }

  spdlog::warn("REPO: The repository at {} is no longer the one of project {} ({}): registering it anew",
               path_text(project->root), id, *change);
  // What stays is what belongs to the folder and the editor, not to the repository.
  Project fresh(project->id, project->name, project->root, now->origin);
  fresh.active_path = project->active_path;
  fresh.last_activity = project->last_activity;
  fresh.sync_deadline = project->sync_deadline;
  fresh.agent_id = project->agent_id;
  fresh.agent_client_id = project->agent_client_id;
  fresh.initial_commit = now->head_root;
  VELK_TRY(add_project(fresh));
  auto registered = get_project(id);
  if (!registered) return support::make_error(support::ErrorKind::not_found, "Project not found: {}", id);
  return *registered;
}

Result<Project> RepoService::confirm_identity(const std::string& id) const {
  return reread_identity(id, false);
}

std::optional<Project> RepoService::refresh_project_origin(const std::string& id) const {
  auto project = reread_identity(id, true);
  if (project.ok()) return std::move(project).value();
  if (project.error().kind() != support::ErrorKind::not_found) {
    spdlog::warn("REPO: reading the origin of project {} failed: {}", id, project.error().chain());
  }
  return get_project(id);
}

}  // namespace quorrel::services::repo
