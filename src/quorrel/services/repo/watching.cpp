// File watching of registered projects: one watcher per project, which also watches the files
// saved in it, released with its project; the watch limit told to the user.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/repo/file_watcher.hpp"
#include "quorrel/services/repo/repo_shared.hpp"
#include "quorrel/services/repo/watch_scope.hpp"

namespace quorrel::services::repo {

namespace fs = std::filesystem;

Result<std::shared_ptr<FileWatcher>> RepoService::make_watcher(const std::string& id,
                                                               std::string label) const {
  // A weak reference: the registry owns its watchers, not the other way round.
  std::weak_ptr<Shared> weak = shared_;
  auto log = std::make_shared<ChangeLog>(id);
  FileWatcher::Options options;
  options.on_change = [weak, id, label = std::move(label), log](const FileEvent& event) {
    auto shared = weak.lock();
    if (!shared) return;
    if (event.overflow || !ChangeLog::in_object_store(event.path)) {
      if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("{}{}", label, event.describe());
      log->note(event);
    }
    RepoService(std::move(shared)).handle_file_change(id, event);
  };
  options.on_limit = [weak, id](const std::optional<fs::path>& at) {
    if (auto shared = weak.lock()) RepoService(std::move(shared)).watch_limit_changed(id, at);
  };
  options.max_watches = shared_->options.max_watches;
  auto watcher = FileWatcher::create(std::move(options));
  if (!watcher.ok()) return watcher.error();
  return std::shared_ptr<FileWatcher>(std::move(watcher).value());
}

Status RepoService::start_watching_project(const std::string& id, const fs::path& root) const {
  spdlog::info("Starting file watcher for project: {} at {}", id, root.string());
  auto scope = RepositoryScope::open(root);
  if (!scope.ok()) return scope.error();
  {
    // A watcher that replaces one at the limit starts afresh.
    std::lock_guard lock(shared_->watch_mutex);
    shared_->at_watch_limit.erase(id);
  }
  auto watcher = make_watcher(id, "Project file event: ");
  if (!watcher.ok()) return watcher.error();
  VELK_TRY((*watcher)->watch_tree(root, *scope));
  // HEAD, the index and the refs: a commit, a checkout or a fetch counts as activity.
  for (const auto& folder : (*scope)->git_folders()) {
    if (auto watched = (*watcher)->watch(folder.path, folder.recursive); !watched.ok()) {
      spdlog::debug("Project {}: {}", id, watched.error().chain());
    }
  }

  std::shared_ptr<FileWatcher> released;  // destroyed after the lock is let go
  std::shared_ptr<FileWatcher> installed;
  std::set<std::string> saved;
  {
    std::lock_guard lock(shared_->state_mutex);
    if (!shared_->state.projects.contains(id)) {
      // Removed while the watch was being set up: nothing is left to watch for.
      released = std::move(*watcher);
    } else {
      auto& slot = shared_->watchers[id];
      installed = *watcher;
      released = std::exchange(slot, std::move(*watcher));
      if (const auto files = shared_->monitored_files.find(id); files != shared_->monitored_files.end()) {
        saved = files->second;
      }
    }
  }
  // The saved files the watcher before held.
  for (const auto& file : saved) {
    if (auto renewed = installed->watch(fs::path(file), false); !renewed.ok()) {
      spdlog::debug("Project {}: {}", id, renewed.error().chain());
    }
  }
  return support::ok_status();
}

void RepoService::watch_limit_changed(const std::string& id, const std::optional<fs::path>& at) const {
  WatchLimitReporter reporter;
  {
    std::lock_guard lock(shared_->watch_mutex);
    if (!at) {
      shared_->at_watch_limit.erase(id);
      return;
    }
    const bool first = shared_->at_watch_limit.empty();
    shared_->at_watch_limit.insert(id);
    // Later projects are held back by the same limit: the user has been told of it.
    if (!first) return;
    reporter = shared_->watch_limit_reporter;
  }
  if (!reporter) return;
  WatchLimitNotice notice;
  notice.project_id = id;
  {
    std::lock_guard lock(shared_->state_mutex);
    if (const auto it = shared_->state.projects.find(id); it != shared_->state.projects.end()) {
      notice.root = it->second.root.string();
    }
  }
  notice.path = at->string();
  notice.setting = std::string(kWatchLimitSetting);
  notice.message = fmt::format(
      "The system's limit of file watches is reached: changes in {} are not all seen, and other "
      "programs may fail to watch files. Raise {} to watch every folder.",
      notice.root.empty() ? notice.path : notice.root, kWatchLimitSetting);
  reporter(notice);
}

Status RepoService::monitor_file(const std::string& id, const fs::path& file) const {
  spdlog::info("Monitoring file: {} in project: {}", file.string(), id);
  // The project's own watcher takes the file: a watcher per file would hold an inotify
  // instance each, of the few the system gives all of the user's programs together.
  std::shared_ptr<FileWatcher> watcher;
  fs::path full;
  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
    full = it->second.root / file;
    if (const auto found = shared_->watchers.find(id); found != shared_->watchers.end()) watcher = found->second;
  }
  std::shared_ptr<FileWatcher> released;  // destroyed after the lock is let go
  if (!watcher) {
    // Not watched (yet): a watcher of its own for the project, which its tree's watcher
    // replaces, taking the saved files along.
    auto made = make_watcher(id, "Project file event: ");
    if (!made.ok()) return made.error();
    std::lock_guard lock(shared_->state_mutex);
    if (!shared_->state.projects.contains(id)) {
      released = std::move(*made);
      return support::make_error("Project not found: {}", id);
    }
    auto [slot, inserted] = shared_->watchers.try_emplace(id, *made);
    if (!inserted) released = std::move(*made);
    watcher = slot->second;
  }
  // Watching a file again renews its watch: editors often save by renaming a new file over
  // the old one, which ends the old watch.
  VELK_TRY(watcher->watch(full, false));
  std::shared_ptr<FileWatcher> now;
  {
    std::lock_guard lock(shared_->state_mutex);
    if (!shared_->state.projects.contains(id)) return support::make_error("Project not found: {}", id);
    shared_->monitored_files[id].insert(full.native());
    if (const auto found = shared_->watchers.find(id); found != shared_->watchers.end()) now = found->second;
  }
  // Replaced meanwhile by a watcher that did not know of the file yet.
  if (now && now != watcher) {
    if (auto renewed = now->watch(full, false); !renewed.ok()) {
      spdlog::debug("Project {}: {}", id, renewed.error().chain());
    }
  }
  return support::ok_status();
}

// Logged by the watcher's ChangeLog, once per change.
void RepoService::handle_file_change(const std::string& id, const FileEvent&) const {
  std::lock_guard lock(shared_->state_mutex);
  const auto it = shared_->state.projects.find(id);
  if (it != shared_->state.projects.end()) it->second.last_activity = now();
}

std::size_t RepoService::watcher_count() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->watchers.size();
}

}  // namespace quorrel::services::repo
