// Repository service: project registry, file watching, syncs, diff uploads, agent projects.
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
#include <utility>
#include <vector>

#include "quorrel/services/diff/records.hpp"
#include "quorrel/services/repo/diff_upload.hpp"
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
namespace quorrel::services::repo::graph {
class GraphService;
struct CollectedGraph;
}
namespace quorrel::services::api {
class ApiService;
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

// What an editor shows for one file: teammates' changed lines, peer files (none yet), the
// contributors and the repository's file list as the cloud service knows it.
struct FileHighlights {
  std::vector<std::int32_t> highlights;
  std::vector<diff::PeerFile> peer_files;
  std::vector<WorkstateUser> users;
  std::optional<std::vector<std::string>> tree;
};

class RepoService;
struct FileEvent;
class FileWatcher;

// An agent project removed when the connection that published it went away.
struct RemovedAgentProject {
  std::string agent_id;
  std::string origin;
  std::string project_id;

  bool operator==(const RemovedAgentProject&) const = default;
};

// How long an agent project stays quiet after activity before its diff is published again.
inline constexpr std::chrono::seconds kAgentPublishQuiet{10};

// Starts the file watcher of a newly registered project; runs on a thread of its own.
using WatchStarter =
    std::function<void(const RepoService& service, const std::string& project_id,
                       const std::filesystem::path& root)>;

// The system setting that bounds the file watches of all of the user's programs together.
inline constexpr std::string_view kWatchLimitSetting = "fs.inotify.max_user_watches";

// What the user is told when the user's file watch limit stops a project's watcher.
struct WatchLimitNotice {
  std::string project_id;
  std::string root;
  std::string path;     // what could not be watched
  std::string setting;  // the system setting that raises the limit
  std::string message;
};
using WatchLimitReporter = std::function<void(const WatchLimitNotice&)>;

struct RepoServiceOptions {
  // The monotonic clock of the sync deadlines and of project activity.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Replaces the diff service as what receives every diff upload of a project.
  std::function<Result<DiffUploadOutcome>(const DiffUploadRequest&)> diff_upload;
  // Replaces the initial sync's fetch of the origin into the repository at the given root.
  std::function<Status(const std::filesystem::path& root)> fetch;
  // Starts background work (a new project's watcher, an agent's diff publish, a project's
  // background sync) where the engine waits for it before it goes; may throw
  // std::system_error. Unset: a job on the kept workers, waited for by nobody.
  std::function<void(const std::string& name, std::function<void()> work)> spawn;
  // At most this many file watches per project watcher, 0 for the system's limit alone;
  // past it the watcher acts as at that limit.
  std::size_t max_watches = 0;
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
  // Puts every project's cSHA in doubt (announcements may have been missed) and gives back the
  // ids of those synced once, whose next diff upload asks the cloud for it again first.
  std::vector<std::string> doubt_commits() const;

  // First project whose origin names the same repository (normalised, case-insensitive).
  std::optional<Project> get_project_by_origin(std::string_view origin) const;
  std::optional<Project> get_project_by_origin_sync(std::string_view origin) const;
  std::optional<Project> get_project_by_root_sync(const std::filesystem::path& root) const;
  // The project with the longest root containing the path; its active_path in the copy is
  // the path relative to that root.
  std::optional<Project> get_project_from_path(const std::filesystem::path& path) const;
  // Re-reads the origin remote (without holding the lock meanwhile). An origin other than the
  // registered one registers the project anew, as confirm_identity does.
  std::optional<Project> refresh_project_origin(const std::string& id) const;
  // The project as its folder now stands. The origin remote and HEAD are read again, and the
  // root commit reachable from HEAD (a walk of the commits no earlier walk has seen: none
  // while HEAD stays put, the whole branch after a checkout of a history of its own).
  // When the folder no longer holds the repository the project stands for (another origin
  // since the last read, or another root commit than the one its key derives from), the
  // project is registered anew under its id, and nothing of the old repository stays: no
  // cSHA, root commit, fingerprint, accepted files, workstate cache or initial sync.
  // "Project not found: {id}", or the error of a folder that holds no repository of its own.
  Result<Project> confirm_identity(const std::string& id) const;

  // Installs what add_project runs to watch a new project's files.
  void set_watch_starter(WatchStarter starter) const;
  // Installs who tells the user that the watch limit was reached: once until every watcher
  // that reached it has found room again.
  void set_watch_limit_reporter(WatchLimitReporter reporter) const;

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

  // ---- file watching, initial sync and diff sync -----------------------------------------

  // Watches the project's folders with one watcher (folders made later included): those of
  // its working tree that git does not ignore, and its refs, HEAD and index. The watcher
  // replaces one the id had and lives as long as the project is registered. Each change moves
  // the project's last activity.
  Status start_watching_project(const std::string& id, const std::filesystem::path& root) const;
  // Watches one file of the project (relative to its root, or absolute) with the project's
  // watcher (one made for it when it has none yet), which keeps it when replaced; saving the
  // same file again renews that watch instead of adding one. "Project not found: {id}".
  Status monitor_file(const std::string& id, const std::filesystem::path& file) const;
  // Marks the project active now; an unknown id is ignored.
  void handle_file_change(const std::string& id, const FileEvent& event) const;
  // Fetch, graph upload and first diff upload, with the repository's root commit found beside
  // them. At most one runs per project; a call while one runs returns at once without syncing.
  Status perform_initial_sync(const std::string& id, const std::string& client_id) const;
  // Uploads the whole commit graph and stores the cSHA it brings back, if any. `ahead`, when
  // given, is a graph collected earlier that the upload takes (moving from it) unless the
  // branches moved since.
  Result<std::optional<std::string>> build_and_send_graph(
      const std::string& id, const std::string& client_id,
      graph::CollectedGraph* ahead = nullptr) const;
  // The one road of every diff upload of a project: at most one runs per project (a call
  // while one runs succeeds without uploading); nothing is uploaded without a cSHA.
  // `client_id` names on whose behalf it runs; `force` skips the throttle and unchanged checks.
  // `uploaded`, when given, says whether the cloud service took a diff.
  Status send_project_diffs(const std::string& id, const std::string& client_id,
                            bool force = false, bool* uploaded = nullptr) const;
  Status update_project_head(const std::string& id, const std::string& commit) const;
  // The commit the project's repository key derives from: the stored one, else found in the
  // repository (a walk of its history) and stored.
  Result<std::string> initial_commit(const std::string& id) const;
  // The commit HEAD of the project's repository points to.
  Result<std::string> get_current_head(const std::string& id) const;
  // Live watchers (one inotify instance each, one per watched project), for diagnostics.
  std::size_t watcher_count() const;

  // The file's workstate turned into highlights and contributors. A failed download gives
  // an empty result; only an unknown project is an error ("Project not found: {id}").
  Result<FileHighlights> download_and_compute_highlights(const std::string& id,
                                                         const std::string& relative_path,
                                                         const std::string& client_id) const;

  // ---- agent projects --------------------------------------------------------------------

  // Runs `work` off the calling thread, as the options say. Throws std::system_error when no
  // thread can be had.
  void run_in_background(const std::string& name, std::function<void()> work) const;
  // Registers the agent's folder as a project (or finds the one registered) and uploads its
  // diff unless it changed less than ten seconds ago. Failures are logged.
  void maybe_publish_agent_diff(const std::string& client_id, const std::string& agent_id,
                                const std::filesystem::path& folder) const;
  // The id of the project of the agent's folder, registering one when none holds it; none
  // when the folder is no repository or registering fails.
  std::optional<std::string> ensure_agent_project(const std::string& client_id,
                                                  const std::string& agent_id,
                                                  const std::filesystem::path& folder) const;
  // Removes the agent projects the client published from linked worktrees, releasing their
  // watchers.
  std::vector<RemovedAgentProject> gc_agent_projects_for_quv(const std::string& client_id) const;

 private:
  struct Shared;
  explicit RepoService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Instant now() const;
  // Reads the project's folder again; `registered_origin` compares the origin with the
  // registered one instead of the one last read.
  Result<Project> reread_identity(const std::string& id, bool registered_origin) const;
  // The root commit the key derives from, walked from HEAD of the repository at `root`;
  // walks stop at commits an earlier walk (of this run or a kept one) has seen.
  Result<std::string> walk_for_root(const std::filesystem::path& root) const;
  // A watcher whose events mark the project `id` active; `label` starts its debug lines.
  Result<std::shared_ptr<FileWatcher>> make_watcher(const std::string& id,
                                                    std::string label) const;
  // The project's watcher reached the watch limit (`at`), or found room again (nothing).
  void watch_limit_changed(const std::string& id, const std::optional<std::filesystem::path>& at) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorrel::services::repo
