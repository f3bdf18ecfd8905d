// Agent projects: the folder an agent works in (typically a linked worktree) registered as a
// project of its own, so its diff is published like the developer's.

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/repo_paths.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/repo/repo_shared.hpp"
#include "support/lowercase.hpp"

namespace quorrel::services::repo {

namespace fs = std::filesystem;
using git::git2_repository::Git2Repository;

namespace {

// Registers the folder an agent works in as a project, publishes its diff when the project has
// been quiet long enough, and removes a client's agent projects again. Publishing first makes sure
// the project exists, reusing one already registered for the same folder, and then sends by
// project id. Shared state is reached in short sections under the state mutex, which is not held
// while the repository is opened or diffs are sent. Removal goes by the agent and client ids set
// at registration.
struct AgentFolder {
  std::string root;
  std::string origin;
};

// Two roots name one folder when their canonical forms agree; the raw paths otherwise.
bool same_folder(const std::optional<std::string>& wanted_canonical, const std::string& wanted_raw,
                 const fs::path& other) {
  if (wanted_canonical) {
    if (auto canonical = git::repo_paths::normalize_repo_root(path_text(other)); canonical.ok()) {
      return path_equals(fs::path(*wanted_canonical), fs::path(*canonical));
    }
  }
  return path_equals(fs::path(wanted_raw), other);
}

}  // namespace

// Returns the id of the project for this folder, whether found or newly added, and none when the
// folder does not open as a repository or the project cannot be added.
std::optional<std::string> RepoService::ensure_agent_project(const std::string& client_id,
                                                             const std::string& agent_id,
                                                             const fs::path& folder) const {
  auto opened = run_blocking([&]() -> support::Result<AgentFolder> {
    auto repo = Git2Repository::open(folder);
    if (!repo.ok()) return repo.error();
    // A repository that reports no remotes gets the origin "local".
    return AgentFolder{path_text(repo->workspace_path()), repo->get_remotes().value_or("local")};
  });
  if (!opened.ok()) return std::nullopt;
  const AgentFolder found = std::move(opened).value();
  // Both sides are normalized and lowercased before comparing, so different spellings of one
  // remote can still match.
  const std::string wanted_origin =
      support::text::to_lower_unicode(intents::intent_types::normalize_origin(found.origin));

  // The csha is taken from the first project of the same origin that has one. It is copied out
  // under the lock because the project may be gone once the lock is released; if there is none,
  // the value stays empty.
  std::optional<std::string> inherited_csha;
  {
    std::lock_guard lock(shared_->state_mutex);
    for (const auto& [id, project] : shared_->state.projects) {
      if (!project.csha) continue;
      if (support::text::to_lower_unicode(intents::intent_types::normalize_origin(project.origin)) == wanted_origin) {
        inherited_csha = project.csha;
        break;
      }
    }
  }

  // If the root cannot be normalized this stays empty, and same_folder compares the raw paths
  // instead.
  std::optional<std::string> canonical;
  if (auto normalized = git::repo_paths::normalize_repo_root(found.root); normalized.ok()) {
    canonical = std::move(normalized).value();
  }
  {
    std::lock_guard lock(shared_->state_mutex);
    for (auto& [id, project] : shared_->state.projects) {
      if (!same_folder(canonical, found.root, project.root)) continue;
      // Only a missing csha is filled in. The agent and client ids are left as they are, so a
      // developer's project at the same root does not become the agent's and is not removed with
      // it.
      if (!project.csha) project.csha = inherited_csha;
      return id;
    }
  }

  const fs::path root(found.root);
  // The id includes a hash of the root, so one agent working in two folders gets a project for
  // each.
  Project project(fmt::format("agent-{}-{}", agent_id, hash_path(std::string_view(found.root))),
                  display_name(root), root, found.origin);
  project.csha = inherited_csha;
  // Only a linked worktree is marked as the agent's. A main checkout is registered without the
  // mark, so gc_agent_projects_for_quv leaves it in place.
  if (git::repo_paths::is_linked_worktree(found.root)) {
    project.agent_id = agent_id;
    project.agent_client_id = client_id;
  }
  if (auto added = add_project(project); !added.ok()) {
    spdlog::warn("REPO: failed to register agent project for {}: {}", folder.string(),
                 added.error().message());
    return std::nullopt;
  }
  return project.id;
}

void RepoService::maybe_publish_agent_diff(const std::string& client_id,
                                           const std::string& agent_id,
                                           const fs::path& folder) const {
  const auto id = ensure_agent_project(client_id, agent_id, folder);
  if (!id) return;
  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(*id);
    // A project with no recorded activity, or one removed since the lookup, skips the quiet check
    // and goes on to the send.
    if (it != shared_->state.projects.end() && it->second.last_activity) {
      const auto quiet =
          std::chrono::duration_cast<std::chrono::seconds>(now() - *it->second.last_activity);
      if (quiet < kAgentPublishQuiet) return;
    }
  }
  if (auto sent = send_project_diffs(*id, "agent-publish", false); !sent.ok()) {
    spdlog::warn("REPO: agent diff publish failed for {} ({}): {}", folder.string(), agent_id,
                 sent.error().message());
  }
}

// Removes the projects marked with this client id together with their watchers and monitored
// files, and returns what was removed.
std::vector<RemovedAgentProject> RepoService::gc_agent_projects_for_quv(
    const std::string& client_id) const {
  std::vector<RemovedAgentProject> removed;
  std::vector<std::shared_ptr<FileWatcher>> released;  // destroyed after the lock is let go
  {
    std::lock_guard lock(shared_->state_mutex);
    auto& projects = shared_->state.projects;
    for (auto it = projects.begin(); it != projects.end();) {
      const Project& p = it->second;
      if (p.agent_client_id != client_id || !p.agent_id) {
        ++it;
        continue;
      }
      // Copied before the erase below, which destroys the project that p refers to.
      removed.push_back({*p.agent_id, p.origin, p.id});
      if (auto w = shared_->watchers.find(it->first); w != shared_->watchers.end()) {
        released.push_back(std::move(w->second));
        shared_->watchers.erase(w);
      }
      shared_->monitored_files.erase(it->first);
      // erase returns the next position, so the iterator is advanced by hand only for projects
      // that stay.
      it = projects.erase(it);
    }
  }
  // The watch-limit set has its own mutex, taken only after the state lock is released, so the two
  // are not held together here.
  if (!removed.empty()) {
    std::lock_guard lock(shared_->watch_mutex);
    for (const auto& gone : removed) shared_->at_watch_limit.erase(gone.project_id);
  }
  return removed;
}

}  // namespace quorrel::services::repo
