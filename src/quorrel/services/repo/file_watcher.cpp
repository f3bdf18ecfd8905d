// Inotify watcher thread: recursive watches, change-only events, overflow reports.
#include "quorrel/services/repo/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <cstring>
#include <map>
#include <optional>
#include <set>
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

// The watches every watcher of this process holds together.
std::atomic<std::size_t> held_watches{0};

std::optional<std::size_t> read_count(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(f, "%llu", &value) == 1;
  std::fclose(f);
  if (!read) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// The user's limit of inotify watches: the system's, or the user namespace's when lower.
std::optional<std::size_t> user_watch_limit() {
  std::optional<std::size_t> out;
  for (const char* path : {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
    if (const auto limit = read_count(path); limit && (!out || *limit < *out)) out = limit;
  }
  return out;
}

// Takes one watch of the process's share when there is room; read again at the share's edge,
// so that a limit the user raised counts at once.
bool take_watch() {
  static std::atomic<std::size_t> share{0};
  std::size_t room = share.load();
  std::size_t held = held_watches.load();
  while (true) {
    if (room == 0 || held >= room) {
      const auto limit = user_watch_limit();
      room = limit ? FileWatcher::share_of(*limit) : std::numeric_limits<std::size_t>::max();
      share = room;
      if (held >= room) return false;
    }
    if (held_watches.compare_exchange_weak(held, held + 1)) return true;
  }
}

void give_back_watches(std::size_t n) { held_watches.fetch_sub(n); }

}  // namespace

std::size_t FileWatcher::share_of(std::size_t user_limit) { return user_limit - user_limit / 8; }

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
    TreeScope* scope = nullptr;  // of a tree in `trees`; none: every folder
  };
  // A recursive watch's root, walked again after lost events.
  struct Tree {
    fs::path root;
    std::shared_ptr<TreeScope> scope;
  };
  enum class Added { ok, failed, limit };

  Core(int inotify, int wake, Options opts)
      : inotify_fd(inotify), wake_fd(wake), options(std::move(opts)) {}
  ~Core() {
    give_back_watches(watches.size());
    ::close(inotify_fd);
    ::close(wake_fd);
  }

  Added add_one(const fs::path& path, bool recursive, bool folder_only, TreeScope* scope,
                int* error = nullptr);
  // Watches `root` and every folder below it that `scope` wants; false when the watch limit
  // stopped the walk.
  bool add_tree(const fs::path& root, TreeScope* scope);
  // A whole tree walked: room for all of it ends the limit's episode.
  void walked_whole_tree(bool complete);
  // The scope's rules changed below `below`: its watches there are worked out again; false
  // when the watch limit stopped it.
  bool rewalk(TreeScope* scope, const fs::path& below);
  // Tells the owner of a limit reached since the last call; outside `mu`.
  void tell_limit();
  void run();
  void handle(const struct inotify_event& raw);
  void dispatch(const FileEvent& event) const;

  const int inotify_fd;
  const int wake_fd;
  const Options options;
  // The thread running the loop while it runs: the callback's own.
  std::atomic<std::thread::id> loop_thread{};
  mutable std::mutex mu;
  std::map<int, Entry> watches;   // guarded by mu
  std::vector<Tree> trees;        // guarded by mu
  bool at_limit = false;          // guarded by mu
  // Limit changes not told yet: where it was reached, or nothing for room again.
  std::vector<std::optional<fs::path>> limit_untold;  // guarded by mu
};

support::Result<std::unique_ptr<FileWatcher>> FileWatcher::create(Callback callback) {
  Options options;
  options.on_change = std::move(callback);
  return create(std::move(options));
}

support::Result<std::unique_ptr<FileWatcher>> FileWatcher::create(Options options) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return support::make_error("Failed to create file watcher: {}", errno_text(errno));
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return support::make_error("Failed to create file watcher: {}", errno_text(err));
  }
  std::unique_ptr<FileWatcher> watcher(
      new FileWatcher(std::make_shared<Core>(fd, wake, std::move(options))));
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
  if (!recursive) {
    int err = 0;
    const auto added = core_->add_one(path, false, false, nullptr, &err);
    core_->tell_limit();
    if (added != Core::Added::ok) return support::make_error("Failed to watch {}: {}", path.string(), errno_text(err));
    return support::ok_status();
  }
  return watch_tree(path, nullptr);
}

support::Status FileWatcher::watch_tree(const fs::path& root, std::shared_ptr<TreeScope> scope) {
  int err = 0;
  if (core_->add_one(root, true, true, scope.get(), &err) != Core::Added::ok) {
    core_->tell_limit();
    return support::make_error("Failed to watch {}: {}", root.string(), errno_text(err));
  }
  {
    std::lock_guard lock(core_->mu);
    core_->trees.push_back({root, scope});
  }
  core_->walked_whole_tree(core_->add_tree(root, scope.get()));
  core_->tell_limit();
  // The walk of a large tree leaves its iterator's memory free but kept by malloc.
  support::memory::release_free_memory();
  return support::ok_status();
}

std::size_t FileWatcher::watch_count() const {
  std::lock_guard lock(core_->mu);
  return core_->watches.size();
}

FileWatcher::Core::Added FileWatcher::Core::add_one(const fs::path& path, bool recursive, bool folder_only,
                                                     TreeScope* scope, int* error) {
  const std::uint32_t mask = kChangeMask | (folder_only ? IN_ONLYDIR : 0u);
  int wd = inotify_add_watch(inotify_fd, path.c_str(), mask);
  int err = wd < 0 ? errno : 0;
  std::lock_guard lock(mu);
  if (wd >= 0 && !watches.contains(wd) &&
      ((options.max_watches != 0 && watches.size() >= options.max_watches) || !take_watch())) {
    // Past the owner's own cap, or past this process's share of the user's watches: as if
    // the system had no room.
    ::inotify_rm_watch(inotify_fd, wd);
    wd = -1;
    err = ENOSPC;
  }
  if (error != nullptr) *error = err;
  if (wd < 0) {
    if (err != ENOSPC) return Added::failed;
    if (!at_limit) {
      at_limit = true;
      limit_untold.emplace_back(path);
      spdlog::warn(
          "File watch limit reached at {}; raise fs.inotify.max_user_watches to watch all "
          "folders",
          path.string());
    }
    return Added::limit;
  }
  watches[wd] = Entry{path.native(), recursive, scope};
  return Added::ok;
}

bool FileWatcher::Core::add_tree(const fs::path& root, TreeScope* scope) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return true;
  // A folder deleted while we walk is no failure; the walk just ends early there.
  if (add_one(root, true, true, scope) == Added::limit) return false;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (scope != nullptr && !scope->wanted(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    // No room for more watches: stop walking.
    if (add_one(it->path(), true, true, scope) == Added::limit) return false;
  }
  return true;
}

void FileWatcher::Core::walked_whole_tree(bool complete) {
  if (!complete) return;
  std::lock_guard lock(mu);
  if (!at_limit) return;
  at_limit = false;
  limit_untold.emplace_back(std::nullopt);
}

bool FileWatcher::Core::rewalk(TreeScope* scope, const fs::path& below) {
  // What the scope wants below the folder now.
  std::set<std::string> keep;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(below, ec))) {
    keep.insert(below.native());
    fs::recursive_directory_iterator it(below, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (!scope->wanted(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      keep.insert(it->path().native());
    }
  }
  // Let go of what it no longer wants, then take what is new.
  const std::string& base = below.native();
  std::vector<std::string> take;
  {
    std::lock_guard lock(mu);
    std::set<std::string> held;
    for (auto it = watches.begin(); it != watches.end();) {
      const std::string& path = it->second.path;
      const bool inside = path == base || (path.size() > base.size() && path.starts_with(base) &&
                                           path[base.size()] == '/');
      if (it->second.scope == scope && inside && !keep.contains(path)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = watches.erase(it);
        give_back_watches(1);
        continue;
      }
      if (it->second.scope == scope && inside) held.insert(path);
      ++it;
    }
    for (const auto& path : keep) {
      if (!held.contains(path)) take.push_back(path);
    }
  }
  for (const auto& path : take) {
    if (add_one(path, true, true, scope) == Added::limit) return false;
  }
  return true;
}

void FileWatcher::Core::tell_limit() {
  std::vector<std::optional<fs::path>> changes;
  {
    std::lock_guard lock(mu);
    changes.swap(limit_untold);
  }
  if (!options.on_limit) return;
  for (const auto& at : changes) {
    try {
      options.on_limit(at);
    } catch (const std::exception& e) {
      spdlog::debug("File watcher limit report failed: {}", e.what());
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
      handle(*raw);
    }
    tell_limit();
  }
}

void FileWatcher::Core::handle(const struct inotify_event& raw) {
  if ((raw.mask & IN_Q_OVERFLOW) != 0) {
    // Lost events may include new folders, and changed rules: walk the trees again before
    // reporting.
    std::vector<Tree> walk;
    {
      std::lock_guard lock(mu);
      walk = trees;
    }
    bool complete = true;
    for (const auto& tree : walk) {
      complete = (tree.scope ? rewalk(tree.scope.get(), tree.root) : add_tree(tree.root, nullptr)) && complete;
    }
    walked_whole_tree(complete);
    dispatch(FileEvent{{}, raw.mask, true});
    return;
  }
  if ((raw.mask & IN_IGNORED) != 0) {
    std::lock_guard lock(mu);
    give_back_watches(watches.erase(raw.wd));
    return;
  }

  fs::path path;
  bool recursive = false;
  TreeScope* scope = nullptr;
  std::vector<std::shared_ptr<TreeScope>> scopes;
  {
    std::lock_guard lock(mu);
    const auto it = watches.find(raw.wd);
    if (it == watches.end()) return;
    path = fs::path(it->second.path);
    recursive = it->second.recursive;
    scope = it->second.scope;
    for (const auto& tree : trees) {
      if (tree.scope) scopes.push_back(tree.scope);
    }
  }
  if (raw.len > 0) path /= std::string(raw.name);
  const bool new_folder = (raw.mask & IN_ISDIR) != 0 && (raw.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  // Watch the new folder before reporting it, so a change made inside it after the report is
  // seen.
  if (recursive && new_folder && (scope == nullptr || scope->wanted(path))) add_tree(path, scope);
  // A rules file written, replaced or removed: what the scope wants may have changed.
  constexpr std::uint32_t kFinal = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
  if ((raw.mask & IN_ISDIR) == 0 && (raw.mask & kFinal) != 0) {
    for (const auto& each : scopes) {
      if (auto below = each->rules_changed(path)) rewalk(each.get(), *below);
    }
  }
  dispatch(FileEvent{std::move(path), raw.mask, false});
}

void FileWatcher::Core::dispatch(const FileEvent& event) const {
  if (!options.on_change) return;
  try {
    options.on_change(event);
  } catch (const std::exception& e) {
    spdlog::debug("File watcher callback failed: {}", e.what());
  } catch (...) {
    spdlog::debug("File watcher callback failed");
  }
}

}  // namespace quorrel::services::repo
