// File watching of registered projects: one recursive watcher per project and the
// single-file watchers of saved files, all released with their project.

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "quorrel/services/repo/file_watcher.hpp"
#include "quorrel/services/repo/repo_shared.hpp"

namespace quorrel::services::repo {

namespace fs = std::filesystem;

Result<std::shared_ptr<FileWatcher>> RepoService::make_watcher(const std::string& id,
                                                               std::string label) const {
  // A weak reference: the registry owns its watchers, not the other way round.
  std::weak_ptr<Shared> weak = shared_;
  auto log = std::make_shared<ChangeLog>(id);
  auto watcher = FileWatcher::create([weak, id, label = std::move(label), log](const FileEvent& event) {
    auto shared = weak.lock();
    if (!shared) return;
    if (event.overflow || !ChangeLog::in_object_store(event.path)) {
      if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("{}{}", label, event.describe());
      log->note(event);
    }
    RepoService(std::move(shared)).handle_file_change(id, event);
  });
  if (!watcher.ok()) return watcher.error();
  return std::shared_ptr<FileWatcher>(std::move(watcher).value());
}

Status RepoService::start_watching_project(const std::string& id, const fs::path& root) const {
  spdlog::info("Starting file watcher for project: {} at {}", id, root.string());
  auto watcher = make_watcher(id, "Project file event: ");
  if (!watcher.ok()) return watcher.error();
  VELK_TRY((*watcher)->watch(root, true));

  std::shared_ptr<FileWatcher> released;  // destroyed after the lock is let go
  {
    std::lock_guard lock(shared_->state_mutex);
    if (!shared_->state.projects.contains(id)) {
      // Removed while the watch was being set up: nothing is left to watch for.
      released = std::move(*watcher);
    } else {
      auto& slot = shared_->watchers[id];
      released = std::exchange(slot, std::move(*watcher));
    }
  }
  return support::ok_status();
}

Status RepoService::monitor_file(const std::string& id, const fs::path& file) const {
  spdlog::info("Monitoring file: {} in project: {}", file.string(), id);
  std::shared_ptr<FileWatcher> existing;
  fs::path full;
  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
    full = it->second.root / file;
    const auto found = shared_->file_watchers.find({id, full.string()});
    if (found != shared_->file_watchers.end()) existing = found->second;
  }
  if (existing) {
    // Editors often save by renaming a new file over the old one, which ends the old watch:
    // renew it on the watcher the file already has.
    return existing->watch(full, false);
  }

  auto watcher = make_watcher(id, "File change event: ");
  if (!watcher.ok()) return watcher.error();
  VELK_TRY((*watcher)->watch(full, false));
  std::shared_ptr<FileWatcher> released;  // destroyed after the lock is let go
  {
    std::lock_guard lock(shared_->state_mutex);
    if (!shared_->state.projects.contains(id)) {
      released = std::move(*watcher);
      return support::make_error("Project not found: {}", id);
    }
    auto [it, inserted] = shared_->file_watchers.try_emplace({id, full.string()}, *watcher);
    // Another save of the file won the race; its watcher stays, this one goes.
    if (!inserted) released = std::move(*watcher);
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
  return shared_->watchers.size() + shared_->file_watchers.size();
}

}  // namespace quorrel::services::repo
