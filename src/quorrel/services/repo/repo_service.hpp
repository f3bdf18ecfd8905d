#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/services/repo/project.hpp"
#include "support/error.hpp"

namespace quorrel::services::git {
class GitService;
}
namespace quorrel::services::diff {
class DiffService;
}
namespace quorrel::services::context {
class ContextService;
}
namespace quorrel::services::graph {
class GraphService;
}
namespace quorrel::services::api {
class ApiService;
}
namespace sandbox {
class BookmarkManager;
}

namespace quorrel::services::repo {

using support::Result;
using support::Status;

// How long a project that lost the editor's focus stays in the periodic sync.
inline constexpr std::chrono::seconds kSyncCooldown{300};

// The registry, guarded by RepoService's state lock.
struct RepoState {
  std::optional<std::string> active_project;
  std::map<std::string, Project> projects;
  std::chrono::milliseconds sync_interval{0};
  std::chrono::milliseconds diff_throttle{0};
};

// Ids of the projects whose diff upload runs.
struct UploadSet {
  std::mutex mutex;
  std::set<std::string> ids;
};

class RepoService;

// Starts the file watcher of a newly registered project; runs on a thread of its own.
using WatchStarter =
    std::function<void(const RepoService& service, const std::string& project_id,
                       const std::filesystem::path& root)>;

struct RepoServiceOptions {
  // The monotonic clock of the sync deadlines.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The engine's registry of the developer's repositories, in memory only. Copies are cheap
// and share everything; every operation may run on any thread. Results are copies.
class RepoService {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Changes a registered project in place, under the registry lock.
  using Mutation = std::function<void(Project&)>;

  RepoService(std::shared_ptr<git::GitService> git, std::shared_ptr<diff::DiffService> diff,
              std::shared_ptr<graph::GraphService> graph,
              std::shared_ptr<context::ContextService> context,
              std::shared_ptr<api::ApiService> api, std::chrono::milliseconds sync_interval,
              std::chrono::milliseconds diff_throttle, RepoServiceOptions options = {});

  const std::shared_ptr<git::GitService>& git() const;
  const std::shared_ptr<diff::DiffService>& diff() const;
  const std::shared_ptr<graph::GraphService>& graph() const;
  const std::shared_ptr<context::ContextService>& context() const;
  const std::shared_ptr<api::ApiService>& api() const;
  const std::shared_ptr<UploadSet>& uploads_in_progress() const;

  // ---- registration and lookups ----------------------------------------------------------

  // Probes the repository at the project's root (branches, HEAD, origin, fork status),
  // registers the completed record under its id, makes it active when none is, and starts
  // its file watcher.
  Status add_project(const Project& project) const;
  // Registers the record as given: no probing, no watcher.
  void add_project_sync(const Project& project) const;

  static bool is_git_repository(const std::filesystem::path& path);
  static Result<std::filesystem::path> get_repository_root(const std::filesystem::path& path);

  std::optional<Project> get_project(const std::string& id) const;
  std::vector<Project> get_projects() const;
  // Applies the mutation to the registered record, so fields other callers changed in the
  // meantime survive. The id stays. "Project not found: {id}" when nothing is registered.
  Status update_project(const std::string& id, const Mutation& mutation) const;
  // Records the commit the cloud service announced for the project as its cSHA.
  Status store_csha(const std::string& id, const std::string& sha) const;

  // First project whose origin names the same repository (normalised, case-insensitive).
  std::optional<Project> get_project_by_origin(std::string_view origin) const;
  std::optional<Project> get_project_by_origin_sync(std::string_view origin) const;
  std::optional<Project> get_project_by_root_sync(const std::filesystem::path& root) const;
  // The project with the longest root containing the path; its active_path in the copy is
  // the path relative to that root.
  std::optional<Project> get_project_from_path(const std::filesystem::path& path) const;
  // Re-reads the origin remote (without holding the lock meanwhile) and stores a change.
  std::optional<Project> refresh_project_origin(const std::string& id) const;

  void set_bookmark_manager(std::shared_ptr<sandbox::BookmarkManager> manager) const;
  // Installs what add_project runs to watch a new project's files.
  void set_watch_starter(WatchStarter starter) const;

  // ---- active project and active path ----------------------------------------------------

  Status set_active_project(const std::string& id) const;
  std::optional<Project> get_active_project() const;
  std::vector<Project> get_syncable_projects() const;
  // True only when a deadline was set and had passed; the deadline is cleared in any case.
  bool reset_sync_cooldown(const std::string& id) const;
  Result<std::string> select_project_for_file(const std::filesystem::path& path,
                                              const std::string& client_id) const;
  Result<Project> validate_and_update_active_path(const std::filesystem::path& path,
                                                  const std::string& client_id) const;

 private:
  struct Shared;
  Instant now() const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorrel::services::repo
