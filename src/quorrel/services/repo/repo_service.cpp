// Project registry: registration, lookups by origin, root or path, and the active project.
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/repo/repo_shared.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <git2.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/fork_detection.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/workers.hpp"

namespace quorrel::services::repo {

namespace fs = std::filesystem;
using git::git2_repository::Git2Repository;
using support::Error;

namespace {

// The form two origins are compared in: normalised, lower-cased.
std::string origin_key(std::string_view origin) {
  // Both sides of an origin comparison must pass through here; a raw origin compared with a key
  // would miss matches that differ only in letter case.
  return support::text::to_lower_unicode(intents::intent_types::normalize_origin(origin));
}

// What add_project reads from the repository.
struct Probe {
  // An origin left empty here becomes "local" in add_project. For an empty repository the other
  // fields stay unset as well, and that still counts as a successful probe.
  std::optional<std::string> origin;
  std::vector<std::string> branches;
  std::optional<std::string> branch;
  std::optional<std::string> head;
};

// Asks for the first reference only, as one is enough to answer. GIT_ITEROVER on that first step
// means there is none; another non-zero code is a real failure.
Result<bool> has_references(git_repository* repo) {
  git_reference_iterator* it = nullptr;
  if (git_reference_iterator_new(&it, repo) != 0) return git::git2_repository::last_git_error();
  git_reference* ref = nullptr;
  const int rc = git_reference_next(&ref, it);
  // Both handles are released before the result code is looked at, so no return below leaks them.
  if (ref != nullptr) git_reference_free(ref);
  git_reference_iterator_free(it);
  if (rc == GIT_ITEROVER) return false;
  if (rc != 0) return git::git2_repository::last_git_error();
  return true;
}

Result<Probe> probe_repository(const fs::path& root) {
  auto repo = Git2Repository::open(root);
  if (!repo.ok()) return repo.error();
  Probe probe;
  probe.origin = repo->get_remotes();
  int empty = git_repository_is_empty(repo->raw());
  // The call answers 1 for empty, 0 for not empty and a negative value on failure, so the error
  // case has to be taken out before the value is used as a flag.
  if (empty < 0) {
    return Error("Failed to check whether repository is empty",
                 git::git2_repository::last_git_error());
  }
  // libgit2 only counts a repository as empty when HEAD names its configured default
  // branch; one made with another initial branch name ("git init -b main") is just as
  // empty when HEAD is unborn and no reference exists.
  if (empty == 0 && git_repository_head_unborn(repo->raw()) == 1) {
    auto refs = has_references(repo->raw());
    if (!refs.ok()) {
      return Error("Failed to check whether repository is empty", refs.error());
    }
    if (!*refs) empty = 1;
  }
  // A repository without commits has no current commit to read. Skipping this block lets a freshly
  // initialised folder be registered with its origin alone.
  if (empty == 0) {
    auto branches = repo->get_branches();
    if (!branches.ok()) return branches.error();
    auto head = repo->get_current_commit();
    if (!head.ok()) return head.error();
    probe.branch = std::move(branches->current);
    probe.branches = std::move(branches->branches);
    probe.head = std::move(head).value();
  }
  return probe;
}

// What select_project_for_file reads from the repository holding a file.
struct FileRepo {
  std::string root;
  std::string origin;
  std::optional<std::string> head;
};

Result<FileRepo> probe_file_repository(const fs::path& folder) {
  auto repo = Git2Repository::open(folder);
  if (!repo.ok()) return repo.error();
  FileRepo out;
  out.root = path_text(repo->workspace_path());
  out.origin = repo->get_remotes().value_or("local");
  // Unlike probe_repository, a HEAD that cannot be read is no error here: the file's repository is
  // still found, just without a head.
  if (auto head = repo->get_current_commit(); head.ok()) out.head = std::move(head).value();
  // The root commit takes a walk of the whole history: the initial sync finds it, not the
  // editor's wait for its reply.
  return out;
}

}  // namespace

RepoService::RepoService(std::shared_ptr<git::GitService> git,
                         std::shared_ptr<diff::DiffService> diff,
                         std::shared_ptr<graph::GraphService> graph,
                         std::shared_ptr<context::ContextService> context,
                         std::shared_ptr<api::ApiService> api,
                         std::chrono::milliseconds sync_interval,
                         std::chrono::milliseconds diff_throttle, RepoServiceOptions options)
    : shared_(std::make_shared<Shared>()) {
  // Everything lives behind the shared_ pointer. Copies of the service therefore work on the same
  // registry, and const methods can still change it.
  shared_->git = std::move(git);
  shared_->diff = std::move(diff);
  shared_->graph = std::move(graph);
  shared_->context = std::move(context);
  shared_->api = std::move(api);
  shared_->options = std::move(options);
  shared_->state.sync_interval = sync_interval;
  shared_->state.diff_throttle = diff_throttle;
}

const std::shared_ptr<git::GitService>& RepoService::git() const { return shared_->git; }
const std::shared_ptr<diff::DiffService>& RepoService::diff() const { return shared_->diff; }
const std::shared_ptr<graph::GraphService>& RepoService::graph() const { return shared_->graph; }
const std::shared_ptr<context::ContextService>& RepoService::context() const {
  return shared_->context;
}
const std::shared_ptr<api::ApiService>& RepoService::api() const { return shared_->api; }
const std::shared_ptr<UploadSet>& RepoService::uploads_in_progress() const {
  return shared_->uploads_in_progress;
}

RepoService::Instant RepoService::now() const {
  // Sync deadlines are set and compared through this one clock, so a clock supplied in the options
  // governs all of them together.
  return shared_->options.now ? shared_->options.now() : std::chrono::steady_clock::now();
}

// ---- registration ----------------------------------------------------------------------

Status RepoService::add_project(const Project& project) const {
  // Nothing is stored until the folder has been recognised and probed, so a failure in either step
  // leaves the registry as it was. Failed fork detection or a failed watcher start only logs a
  // warning.
  spdlog::info("Adding project: {} at {}", project.name, project.root.string());
  // Held across the repository probes, so lookups see either the registry before or after
  // this registration; released only while fork detection runs its child process.
  std::unique_lock lock(shared_->state_mutex);

  bool discovered = false;
  try {
    // The path as it is on disk: its text form replaces bytes that are not UTF-8.
    discovered = is_git_repository(project.root);
  } catch (...) {
    discovered = false;
  }
  if (!discovered) return support::make_error("Not a Git repository: {}", project.root.string());

  auto probe = run_blocking([&] { return probe_repository(project.root); });
  if (!probe.ok()) return probe.error();

  std::optional<ForkInfo> fork_info;
  const std::string wanted = origin_key(project.origin);
  // A known answer for the same origin is reused, which spares a second checkout the detection
  // run. The loop also sees an earlier record under this project's own id, so registering it again
  // can reuse its answer.
  for (const auto& [id, other] : shared_->state.projects) {
    if (other.fork_info && origin_key(other.origin) == wanted) {
      fork_info = other.fork_info;
      break;
    }
  }
  if (!fork_info) {
    // Fork detection may run `gh` for up to its time-out: the registry stays readable meanwhile.
    lock.unlock();
    auto detected =
        run_blocking([&] { return git::fork_detection::detect_fork(project.root); });
    // The registry may have changed while the lock was free. Nothing read from it earlier is
    // relied on except the copied fork information, and the insert below replaces whatever now
    // stands under this id.
    lock.lock();
    if (detected.ok()) {
      fork_info = std::move(detected).value();
    } else {
      spdlog::warn("fork_detection: probe errored for {}: {}", project.root.string(),
                   detected.error().chain());
    }
  }

  // The caller's record is the base and only what was read from the repository overrides it. As
  // the insert replaces the whole record, an earlier cSHA or activation cache survives only if the
  // caller carried it over.
  Project completed = project;
  completed.branches = std::move(probe->branches);
  completed.branch = std::move(probe->branch);
  completed.head = std::move(probe->head);
  completed.origin = probe->origin.value_or("local");
  // Both origins start out equal, so the next identity check compares the folder against what it
  // showed at this registration.
  completed.folder_origin = completed.origin;
  completed.fork_info = std::move(fork_info);

  shared_->state.projects.insert_or_assign(completed.id, completed);
  // The first registration becomes the active project; later ones leave the choice alone.
  if (!shared_->state.active_project) shared_->state.active_project = completed.id;

  WatchStarter starter;
  {
    // watch_mutex is taken while state_mutex is held. Code that holds watch_mutex must not then
    // ask for state_mutex, or the two could deadlock. The starter is copied so that it runs
    // outside watch_mutex.
    std::lock_guard watch_lock(shared_->watch_mutex);
    starter = shared_->watch_starter;
  }
  if (starter) {
    try {
      // The work may outlive this call, so it captures copies; the copied service keeps the shared
      // state alive. The registry lock is still held here, so a starter on another thread that
      // needs the registry waits until this method returns.
      run_in_background("file_watch_start", [service = *this, starter, id = completed.id,
                                             root = completed.root] {
        // This handler catches failures of the starter itself on the background thread, where the
        // outer one cannot reach them. The outer one is for a thread that could not be started.
        try {
          starter(service, id, root);
        } catch (const std::exception& e) {
          spdlog::warn("Failed to start file watcher for project {}: {}", id, e.what());
        }
      });
    } catch (const std::system_error& e) {
      // The registration stands; the project just goes unwatched.
      spdlog::warn("Failed to start file watcher for project {}: {}", completed.id, e.what());
    }
  }
  return support::ok_status();
}

void RepoService::run_in_background(const std::string& name, std::function<void()> work) const {
  // A spawn function in the options takes over completely; the name is passed to it alone and is
  // dropped for the default workers.
  if (shared_->options.spawn) {
    shared_->options.spawn(name, std::move(work));
    return;
  }
  support::workers::run(std::move(work));
}

void RepoService::add_project_sync(const Project& project) const {
  spdlog::info("Adding project (sync): {} at {}", project.name, project.root.string());
  std::lock_guard lock(shared_->state_mutex);
  // Stores the record exactly as given: no repository probe, no fork detection, no watcher, and
  // the active project is not set.
  shared_->state.projects.insert_or_assign(project.id, project);
}

bool RepoService::is_git_repository(const fs::path& path) {
  // This static method can be the first use of libgit2 in the process, and the library must be
  // initialised before the discovery call.
  git::git2_repository::ensure_libgit2_initialized();
  git_buf found = GIT_BUF_INIT;
  // Discovery climbs through the parent folders, across file system borders and with no ceiling,
  // so a subfolder of a repository passes too. Only the result code matters; the path found is
  // thrown away.
  const int rc = git_repository_discover(&found, path.c_str(), 1, nullptr);
  git_buf_dispose(&found);
  return rc == 0;
}

Result<fs::path> RepoService::get_repository_root(const fs::path& path) {
  return run_blocking([&]() -> Result<fs::path> {
    auto repo = Git2Repository::open(path);
    if (!repo.ok()) return repo.error();
    return fs::path(path_text(repo->workspace_path()));
  });
}

std::optional<Project> RepoService::get_project(const std::string& id) const {
  std::lock_guard lock(shared_->state_mutex);
  const auto it = shared_->state.projects.find(id);
  if (it == shared_->state.projects.end()) return std::nullopt;
  // The caller gets a copy taken under the lock. Changes to it do not reach the registry; they
  // have to go through update_project.
  return it->second;
}

std::vector<Project> RepoService::get_projects() const {
  std::lock_guard lock(shared_->state_mutex);
  std::vector<Project> out;
  out.reserve(shared_->state.projects.size());
  for (const auto& [id, project] : shared_->state.projects) out.push_back(project);
  return out;
}

Status RepoService::update_project(const std::string& id, const Mutation& mutation) const {
  std::lock_guard lock(shared_->state_mutex);
  // Work bound to a session that has ended writes nothing here: checked under the lock that
  // the session's wipe of the projects also takes.
  VELK_TRY(api::WorkSession::here(shared_->api).check());
  const auto it = shared_->state.projects.find(id);
  if (it == shared_->state.projects.end()) return support::make_error(support::ErrorKind::not_found, "Project not found: {}", id);
  // The mutation runs with the registry locked, so it should stay short and work only on the
  // record it is handed. An empty function is accepted and changes nothing.
  if (mutation) mutation(it->second);
  it->second.id = id;  // the registry key names the record
  spdlog::debug("Updated project: {}", id);
  return support::ok_status();
}

Status RepoService::store_csha(const std::string& id, const std::string& sha) const {
  // The cSHA later goes onto a git command line: only a commit id is kept.
  if (!diff::is_valid_csha(sha)) {
    return support::make_error("Invalid cSHA: {} (expected 40 or 64 hexadecimal digits)",
                               support::text::debug_quote(sha));
  }
  VELK_TRY(update_project(id, [&](Project& p) {
    // Both fields change in one mutation, so no reader can see the new commit still marked as
    // doubtful.
    p.csha = sha;
    p.csha_in_doubt = false;
  }));
  spdlog::info("REPO: Stored cSHA from SSE for project {}: {}", id, sha);
  return support::ok_status();
}

std::vector<std::string> RepoService::doubt_commits() const {
  std::vector<std::string> synced;
  std::lock_guard lock(shared_->state_mutex);
  for (auto& [id, p] : shared_->state.projects) {
    // Each project is marked, but only those that have had their initial sync are returned. The
    // others carry the mark without being listed.
    p.csha_in_doubt = true;
    if (p.initial_sync_at) synced.push_back(id);
  }
  return synced;
}

std::optional<Project> RepoService::get_project_by_origin(std::string_view origin) const {
  return get_project_by_origin_sync(origin);
}

std::optional<Project> RepoService::get_project_by_origin_sync(std::string_view origin) const {
  const std::string wanted = origin_key(origin);
  // Only ids are collected under the lock. confirm_identity takes the same lock through
  // get_project, update_project and add_project, and it reads the disk, so it has to run after the
  // lock is released.
  std::vector<std::string> matches;
  {
    std::lock_guard lock(shared_->state_mutex);
    for (const auto& [id, project] : shared_->state.projects) {
      if (origin_key(project.origin) == wanted) matches.push_back(id);
    }
  }
  // Callers send and encrypt under the origin they asked for: a folder that holds another
  // repository now is registered anew and no longer answers for it.
  for (const std::string& id : matches) {
    auto current = confirm_identity(id);
    if (!current.ok()) {
      // The project was removed after its id was collected; another match may still answer.
      if (current.error().is(support::ErrorKind::not_found)) continue;
      // A folder that cannot be read says nothing new: the project stands as registered.
      auto registered = get_project(id);
      if (registered && origin_key(registered->origin) == wanted) return registered;
      continue;
    }
    // The check is repeated because confirming may have registered the folder under a different
    // origin. Such a project is passed over and the next match is tried.
    if (origin_key(current->origin) == wanted) return std::move(current).value();
  }
  return std::nullopt;
}

std::optional<Project> RepoService::get_project_by_root_sync(const fs::path& root) const {
  std::lock_guard lock(shared_->state_mutex);
  for (const auto& [id, project] : shared_->state.projects) {
    if (path_equals(project.root, root)) return project;
  }
  return std::nullopt;
}

std::optional<Project> RepoService::get_project_from_path(const fs::path& path) const {
  std::lock_guard lock(shared_->state_mutex);
  // The pointer leads into the registry map and is valid only under the lock, so the record is
  // copied before returning.
  const Project* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [id, project] : shared_->state.projects) {
    if (!path_starts_with(path, project.root)) continue;
    const std::size_t len = component_count(project.root);
    // The deepest root wins. For "/w/lib/x.c" with roots "/w" (2 components) and "/w/lib" (3), the
    // second is chosen and the active path becomes "x.c".
    if (best == nullptr || len > best_len) {
      best = &project;
      best_len = len;
    }
  }
  if (best == nullptr) return std::nullopt;
  Project copy = *best;
  // Set on the copy only; the stored active path changes in validate_and_update_active_path.
  copy.active_path = relative_to(path, best->root);
  return copy;
}

void RepoService::set_watch_starter(WatchStarter starter) const {
  std::lock_guard lock(shared_->watch_mutex);
  // add_project reads the starter at registration time, so setting one here does not start
  // watching projects already registered.
  shared_->watch_starter = std::move(starter);
}

void RepoService::set_watch_limit_reporter(WatchLimitReporter reporter) const {
  std::lock_guard lock(shared_->watch_mutex);
  shared_->watch_limit_reporter = std::move(reporter);
}

// ---- active project and active path ----------------------------------------------------

Status RepoService::set_active_project(const std::string& id) const {
  {
    std::lock_guard lock(shared_->state_mutex);
    auto& state = shared_->state;
    // Checked before anything is written, so an unknown id leaves the active project and the
    // deadlines untouched.
    if (!state.projects.contains(id)) return support::make_error(support::ErrorKind::not_found, "Project not found: {}", id);
    state.active_project = id;
    const Instant deadline = now() + kSyncCooldown;
    for (auto& [pid, project] : state.projects) {
      if (pid == id) {
        project.sync_deadline.reset();
      } else if (!project.sync_deadline) {
        // Only a project without a deadline gets one, so further switches do not prolong it. If B
        // replaces A at time t and C replaces B later, A keeps t + kSyncCooldown while B starts
        // its own period.
        project.sync_deadline = deadline;
      }
    }
  }
  spdlog::debug("Set active project: {}", id);
  return support::ok_status();
}

std::optional<Project> RepoService::get_active_project() const {
  std::lock_guard lock(shared_->state_mutex);
  const auto& state = shared_->state;
  if (!state.active_project) return std::nullopt;
  const auto it = state.projects.find(*state.active_project);
  if (it == state.projects.end()) return std::nullopt;
  return it->second;
}

std::vector<Project> RepoService::get_syncable_projects() const {
  std::lock_guard lock(shared_->state_mutex);
  const Instant current = now();
  std::vector<Project> out;
  for (const auto& [id, project] : shared_->state.projects) {
    // No deadline means no limit, as for the active project. A deadline equal to the current
    // instant already counts as passed, in step with the test in reset_sync_cooldown.
    if (!project.sync_deadline || *project.sync_deadline > current) out.push_back(project);
  }
  return out;
}

bool RepoService::reset_sync_cooldown(const std::string& id) const {
  std::lock_guard lock(shared_->state_mutex);
  const auto it = shared_->state.projects.find(id);
  if (it == shared_->state.projects.end()) return false;
  auto& deadline = it->second.sync_deadline;
  // Must be worked out before the reset clears the deadline. True tells the caller that the
  // project had dropped out of syncing; an unknown id, no deadline or one still running gives
  // false.
  const bool had_passed = deadline && now() >= *deadline;
  deadline.reset();
  return had_passed;
}

Result<std::string> RepoService::select_project_for_file(const fs::path& path,
                                                         const std::string& client_id) const {
  // A file under a registered root is answered from the registry alone, without opening a
  // repository.
  if (auto found = get_project_from_path(path)) return found->id;

  fs::path folder = path.parent_path();
  // A bare name such as "x.c" has an empty parent, so the path itself is used as the starting
  // point.
  if (folder.empty()) folder = path;
  auto repo = run_blocking([&] { return probe_file_repository(fs::path(path_text(folder))); });
  if (!repo.ok()) return repo.error();

  const fs::path root(repo->root);
  // The id depends only on the client and the root, for example "c1-" followed by 16 hex digits.
  // Selecting the same repository again for that client yields the same id and replaces the record
  // instead of adding a second one.
  Project project(fmt::format("{}-{}", client_id, hash_path(std::string_view(repo->root))),
                  display_name(root), root, repo->origin);
  project.head = repo->head;
  VELK_TRY(add_project(project));
  return project.id;
}

Result<Project> RepoService::validate_and_update_active_path(const fs::path& path,
                                                             const std::string& client_id) const {
  // Stores the active path and hands back the record as it now stands.
  auto store = [this](const std::string& id, std::string active_path) -> Result<Project> {
    Project updated;
    VELK_TRY(update_project(id, [&](Project& p) {
      p.active_path = std::move(active_path);
      // The copy is taken inside the mutation, under the lock, so the returned record is exactly
      // the one just written.
      updated = p;
    }));
    return updated;
  };

  if (auto active = get_active_project()) {
    // A relative path cannot be matched against roots, so it is taken to belong to the active
    // project. An absolute path outside the active root falls through to the selection below.
    if (!path.is_absolute()) return store(active->id, path_text(path));
    if (auto rel = relative_to(path, active->root)) return store(active->id, std::move(*rel));
  }

  auto id = select_project_for_file(path, client_id);
  if (!id.ok()) return id.error();
  // Selection has to come first: it registers a project when needed, and set_active_project
  // refuses an id the registry does not hold.
  VELK_TRY(set_active_project(*id));
  auto project = get_project(*id);
  if (!project) return Error("Project not found after selection");
  // If the path does not lie under the root component by component, its full text is stored
  // instead of failing the call.
  return store(*id, relative_to(path, project->root).value_or(path_text(path)));
}

}  // namespace quorrel::services::repo
