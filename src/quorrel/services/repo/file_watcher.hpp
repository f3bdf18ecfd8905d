// Inotify-based watcher of project files and folders that reports changes only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "support/error.hpp"
#include "support/workers.hpp"

namespace quorrel::services::repo {

// One change seen by a FileWatcher.
struct FileEvent {
  std::filesystem::path path;  // empty for an overflow
  std::uint32_t mask = 0;      // inotify bits
  // The kernel's queue overflowed and events were lost: something changed.
  bool overflow = false;

  // The event in a form for debug logs.
  std::string describe() const;
};

// The log of one watcher's events: a lost-events overflow as a warning, each change once at
// debug level. A save reaches a watcher as several events on one path (the write, the close
// that ends it, maybe a time change); only the first of them is logged. What git writes into
// its object store is not logged at all: a "git add" writes thousands of files. Used from the
// watcher's thread.
class ChangeLog {
 public:
  explicit ChangeLog(std::string project_id) : project_id_(std::move(project_id)) {}
  void note(const FileEvent& event);

  // Whether the path lies in a ".git/objects" folder.
  static bool in_object_store(const std::filesystem::path& path);

 private:
  static constexpr std::size_t kMaxWriting = 1024;
  std::string project_id_;
  std::set<std::filesystem::path> writing_;  // paths whose write was logged and is not closed yet
};

// Which folders of a tree a watch takes, for a tree whose owner knows better than "every
// folder". Called from the watcher's thread and from the thread that starts a watch.
class TreeScope {
 public:
  virtual ~TreeScope() = default;
  // Whether `folder`, below the tree's root, is watched; a folder not watched is not walked.
  virtual bool wanted(const std::filesystem::path& folder) = 0;
  // After a change of `path`: the folder below which wanted() may now answer otherwise (a
  // rules file changed), or nothing.
  virtual std::optional<std::filesystem::path> rules_changed(const std::filesystem::path& path) = 0;
};

// File events of one inotify instance, delivered on the watcher's own thread (a loop on the
// kept workers). A recursive watch also covers folders created or moved in later. Reads,
// opens and closes without a write do not count, so the engine's own git reads raise no
// activity. Destroying the watcher stops its loop and waits for it, except from inside its
// own callback: then the loop ends once the callback returns.
class FileWatcher {
 public:
  using Callback = std::function<void(const FileEvent&)>;
  // Told, outside the watcher's lock, when a watch fails for the user's watch limit
  // (fs.inotify.max_user_watches), with the path that could not be watched: once, until a
  // later walk of a whole tree finds room for all of it again, which is told with nothing.
  using LimitCallback = std::function<void(const std::optional<std::filesystem::path>& at)>;

  struct Options {
    Callback on_change;
    LimitCallback on_limit;
    // At most this many watches, 0 for as many as the system gives: past it a watch fails as
    // at the system's limit.
    std::size_t max_watches = 0;
  };

  // The watches the watchers of this process may hold together, of the user's limit (the
  // lower of fs.inotify.max_user_watches and the user namespace's): all but an eighth, which
  // stays for the user's other programs, since the limit counts every program of the user
  // (an editor watching its own project, a file manager, the desktop's indexer). At Debian's
  // long-standing 8,192 that leaves 1,024, about what an editor takes to watch a project of a
  // thousand folders; the larger limits newer kernels set from the memory leave more. Past the
  // share a watch fails as at the system's limit.
  static std::size_t share_of(std::size_t user_limit);

  static support::Result<std::unique_ptr<FileWatcher>> create(Callback callback);
  static support::Result<std::unique_ptr<FileWatcher>> create(Options options);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches a file or folder; a recursive watch takes every folder below it as well
  // (symbolic links are not followed; folders that cannot be read are skipped). Fails when
  // the path itself cannot be watched. Watching a path again renews its watch, e.g. after
  // an editor replaced the file by renaming a new one over it.
  support::Status watch(const std::filesystem::path& path, bool recursive);

  // Watches the folder `root` and the folders below it that `scope` wants, folders made later
  // included. When a change makes the scope's rules change, the watches below the folder it
  // names are worked out again: folders it no longer wants are let go, new ones taken. Fails
  // when `root` itself cannot be watched; reaching the limit below it is no failure.
  support::Status watch_tree(const std::filesystem::path& root, std::shared_ptr<TreeScope> scope);

  // Number of kernel watches held, for tests and diagnostics.
  std::size_t watch_count() const;

 private:
  struct Core;
  explicit FileWatcher(std::shared_ptr<Core> core);

  // Shared with the loop, which may outlive this object when the last owner lets go of the
  // watcher from inside its own callback.
  std::shared_ptr<Core> core_;
  support::workers::Started loop_;
};

}  // namespace quorrel::services::repo
