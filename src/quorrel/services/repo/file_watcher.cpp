// Inotify watcher thread: recursive watches, change-only events, overflow reports.
#include "quorrel/services/repo/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/memory.hpp"

namespace quorrel::services::repo {

namespace fs = std::filesystem;

namespace {

// Changes only: reads and opens would count the engine's own git reads as activity.
constexpr std::uint32_t kChangeMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_MOVED_FROM | IN_MOVED_TO;

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

std::string FileEvent::describe() const {
  if (overflow) return "Event { kind: Overflow }";
  std::string kinds;
  const std::pair<std::uint32_t, const char*> names[] = {
      {IN_MODIFY, "Modify"},         {IN_ATTRIB, "Attrib"},        {IN_CLOSE_WRITE, "CloseWrite"},
      {IN_CREATE, "Create"},         {IN_DELETE, "Delete"},        {IN_DELETE_SELF, "DeleteSelf"},
      {IN_MOVE_SELF, "MoveSelf"},    {IN_MOVED_FROM, "MovedFrom"}, {IN_MOVED_TO, "MovedTo"},
      {IN_ISDIR, "Folder"}};
  for (const auto& [bit, name] : names) {
    if ((mask & bit) == 0) continue;
    if (!kinds.empty()) kinds += "|";
    kinds += name;
  }
  return fmt::format("Event {{ kind: {}, path: \"{}\" }}", kinds.empty() ? "Other" : kinds,
                     path.string());
}

bool ChangeLog::in_object_store(const fs::path& path) {
  const std::string& text = path.native();
  return text.find("/.git/objects/") != std::string::npos || text.ends_with("/.git/objects") ||
         text.starts_with(".git/objects/") || text == ".git/objects";
}

void ChangeLog::note(const FileEvent& event) {
  if (!event.overflow && in_object_store(event.path)) return;
  if (event.overflow) {
    writing_.clear();
    spdlog::warn("File watcher queue overflowed for project {}: events were lost, the project counts as changed",
                 project_id_);
    return;
  }
  constexpr std::uint32_t kWriteParts = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
  const bool rest_of_write = writing_.contains(event.path) && (event.mask & ~kWriteParts) == 0;
  if ((event.mask & kWriteParts) != event.mask || (event.mask & IN_CLOSE_WRITE) != 0) {
    writing_.erase(event.path);
  }
  // A write or a new file is followed by the close that ends it.
  const bool opens = (event.mask & IN_MODIFY) != 0 || ((event.mask & IN_CREATE) != 0 && (event.mask & IN_ISDIR) == 0);
  if (opens && (event.mask & IN_CLOSE_WRITE) == 0) {
    if (writing_.size() >= kMaxWriting) writing_.clear();
    writing_.insert(event.path);
  }
  if (!rest_of_write) spdlog::debug("Handling file change for project: {}", project_id_);
}

struct FileWatcher::Core {
  // The folder as plain text: a path object keeps each of its components apart as well,
  // several times the size over the thousands of folders of a large tree.
  struct Entry {
    std::string path;
    bool recursive = false;
  };

  Core(int inotify, int wake, Callback cb)
      : inotify_fd(inotify), wake_fd(wake), callback(std::move(cb)) {}
  ~Core() {
    ::close(inotify_fd);
    ::close(wake_fd);
  }

  support::Status add_one(const fs::path& path, bool recursive, bool folder_only);
  // Watches every folder below `root` (root included).
  void add_tree(const fs::path& root);
  void run();
  void dispatch(const FileEvent& event) const;

  const int inotify_fd;
  const int wake_fd;
  const Callback callback;
  // The thread running the loop while it runs: the callback's own.
  std::atomic<std::thread::id> loop_thread{};
  mutable std::mutex mu;
  std::map<int, Entry> watches;   // guarded by mu
  std::vector<fs::path> roots;    // recursive roots, guarded by mu
  bool warned_limit = false;      // guarded by mu
};

support::Result<std::unique_ptr<FileWatcher>> FileWatcher::create(Callback callback) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return support::make_error("Failed to create file watcher: {}", errno_text(errno));
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return support::make_error("Failed to create file watcher: {}", errno_text(err));
  }
  std::unique_ptr<FileWatcher> watcher(
      new FileWatcher(std::make_shared<Core>(fd, wake, std::move(callback))));
  try {
    watcher->loop_ = support::workers::start("file-watcher", [core = watcher->core_] {
      core->loop_thread = std::this_thread::get_id();
      core->run();
      core->loop_thread = std::thread::id();
    });
  } catch (const std::system_error& e) {
    return support::make_error("Failed to create file watcher: {}", e.what());
  }
  return watcher;
}

FileWatcher::FileWatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

FileWatcher::~FileWatcher() {
  if (!loop_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(core_->wake_fd, &one, sizeof one);
  // Released from its own callback: the loop ends after it returns.
  if (core_->loop_thread.load() == std::this_thread::get_id()) return;
  loop_.wait();
}

support::Status FileWatcher::watch(const fs::path& path, bool recursive) {
  VELK_TRY(core_->add_one(path, recursive, recursive));
  if (recursive) {
    {
      std::lock_guard lock(core_->mu);
      core_->roots.push_back(path);
    }
    core_->add_tree(path);
    // The walk of a large tree leaves its iterator's memory free but kept by malloc.
    support::memory::release_free_memory();
  }
  return support::ok_status();
}

std::size_t FileWatcher::watch_count() const {
  std::lock_guard lock(core_->mu);
  return core_->watches.size();
}

support::Status FileWatcher::Core::add_one(const fs::path& path, bool recursive, bool folder_only) {
  const std::uint32_t mask = kChangeMask | (folder_only ? IN_ONLYDIR : 0u);
  const int wd = inotify_add_watch(inotify_fd, path.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    std::lock_guard lock(mu);
    if (err == ENOSPC && !warned_limit) {
      warned_limit = true;
      spdlog::warn(
          "File watch limit reached at {}; raise fs.inotify.max_user_watches to watch all "
          "folders",
          path.string());
    }
    return support::make_error("Failed to watch {}: {}", path.string(), errno_text(err));
  }
  std::lock_guard lock(mu);
  watches[wd] = Entry{path.native(), recursive};
  return support::ok_status();
}

void FileWatcher::Core::add_tree(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  // A folder deleted while we walk is no failure; the walk just ends early there.
  (void)add_one(root, true, true);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (auto added = add_one(it->path(), true, true); !added.ok()) {
      std::lock_guard lock(mu);
      if (warned_limit) return;  // no room for more watches: stop walking
    }
  }
}

void FileWatcher::Core::run() {
  // Room for many events; inotify hands out whole events only.
  alignas(struct inotify_event) char buffer[64 * 1024];
  while (true) {
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
    if (n <= 0) continue;

    for (ssize_t off = 0; off < n;) {
      const auto* raw = reinterpret_cast<const struct inotify_event*>(buffer + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + raw->len);

      if ((raw->mask & IN_Q_OVERFLOW) != 0) {
        // Lost events may include new folders: walk the trees again before reporting.
        std::vector<fs::path> trees;
        {
          std::lock_guard lock(mu);
          trees = roots;
        }
        for (const auto& root : trees) add_tree(root);
        dispatch(FileEvent{{}, raw->mask, true});
        continue;
      }
      if ((raw->mask & IN_IGNORED) != 0) {
        std::lock_guard lock(mu);
        watches.erase(raw->wd);
        continue;
      }

      fs::path path;
      bool recursive = false;
      {
        std::lock_guard lock(mu);
        const auto it = watches.find(raw->wd);
        if (it == watches.end()) continue;
        path = fs::path(it->second.path);
        recursive = it->second.recursive;
      }
      if (raw->len > 0) path /= std::string(raw->name);
      const bool new_folder =
          (raw->mask & IN_ISDIR) != 0 && (raw->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      // Watch the new folder before reporting it, so a change made inside it after the
      // report is seen.
      if (recursive && new_folder) add_tree(path);
      dispatch(FileEvent{std::move(path), raw->mask, false});
    }
  }
}

void FileWatcher::Core::dispatch(const FileEvent& event) const {
  if (!callback) return;
  try {
    callback(event);
  } catch (const std::exception& e) {
    spdlog::debug("File watcher callback failed: {}", e.what());
  } catch (...) {
    spdlog::debug("File watcher callback failed");
  }
}

}  // namespace quorrel::services::repo
