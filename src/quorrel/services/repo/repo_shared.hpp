// Internal state of the repository service: registry, watchers and syncs in progress.
#pragma once

// What the files of RepoService share; not for use outside the service.

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "quorrel/services/repo/file_watcher.hpp"
#include "quorrel/services/repo/repo_service.hpp"

namespace quorrel::services::repo {

struct RepoService::Shared {
  std::shared_ptr<git::GitService> git;
  std::shared_ptr<diff::DiffService> diff;
  std::shared_ptr<graph::GraphService> graph;
  std::shared_ptr<context::ContextService> context;
  std::shared_ptr<api::ApiService> api;
  std::shared_ptr<UploadSet> uploads_in_progress = std::make_shared<UploadSet>();
  RepoServiceOptions options;

  mutable std::mutex state_mutex;
  RepoState state;  // guarded by state_mutex
  // The watcher of each project, and the files monitor_file watches with it by project id
  // (kept so that a watcher that replaces it takes them over); both guarded by state_mutex.
  // Watchers are destroyed only outside that lock, because their threads take it.
  std::map<std::string, std::shared_ptr<FileWatcher>> watchers;
  std::map<std::string, std::set<std::string>> monitored_files;

  mutable std::mutex watch_mutex;
  WatchStarter watch_starter;  // guarded by watch_mutex
  WatchLimitReporter watch_limit_reporter;  // guarded by watch_mutex
  // Projects whose watcher is at the watch limit; the user is told as the first one gets
  // there. Guarded by watch_mutex.
  std::set<std::string> at_watch_limit;

  // Held for a walk of a history for its root commit: a second reader waits for the first
  // walk and takes its result instead of walking again. Recursive: a walk made for a project's
  // root takes it again inside.
  mutable std::recursive_mutex root_walk_mutex;

  // Held while a project's folder is read again and, when it holds another repository now,
  // while the project is registered anew: one reader registers it, the others see the result.
  mutable std::mutex identity_mutex;

  // Projects whose initial sync runs.
  mutable std::mutex initial_sync_mutex;
  std::set<std::string> initial_syncs;  // guarded by initial_sync_mutex
};

// Runs repository work, turning an escaping exception into "Task join error: {}".
template <typename F>
auto run_blocking(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return support::Error(std::string("Task join error: ") + e.what());
  } catch (...) {
    return support::Error("Task join error: unknown failure");
  }
}

}  // namespace quorrel::services::repo
