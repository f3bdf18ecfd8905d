// Tests of the file watcher: recursive watch, reads ignored, replaced files, queue overflow.
#include "quorrel/services/repo/file_watcher.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/inotify.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kit/eventually.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::repo::ChangeLog;
using quorrel::services::repo::FileEvent;
using quorrel::services::repo::FileWatcher;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects what a watcher reports.
struct Events {
  std::mutex mu;
  std::vector<FileEvent> seen;

  FileWatcher::Callback callback() {
    return [this](const FileEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
    };
  }
  bool saw_path(const fs::path& path) {
    std::lock_guard lock(mu);
    for (const auto& e : seen) {
      if (e.path == path) return true;
    }
    return false;
  }
  bool saw_overflow() {
    std::lock_guard lock(mu);
    for (const auto& e : seen) {
      if (e.overflow) return true;
    }
    return false;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
};

TEST(FileWatcherTest, RecursiveWatchCoversFoldersMadeLaterAndTheirFolders) {
  kit::TempDir dir;
  fs::create_directories(dir.path() / "old" / "deep");
  Events events;
  auto watcher = FileWatcher::create(events.callback());
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  ASSERT_TRUE((*watcher)->watch(dir.path(), true).ok());

  // Folders present at the start.
  write_file(dir.path() / "old" / "deep" / "a.txt", "a");
  EXPECT_TRUE(kit::eventually([&] { return events.saw_path(dir.path() / "old" / "deep" / "a.txt"); }));

  // A folder made after the watch started: its creation is reported once it is watched.
  fs::create_directory(dir.path() / "fresh");
  ASSERT_TRUE(kit::eventually([&] { return events.saw_path(dir.path() / "fresh"); }));
  write_file(dir.path() / "fresh" / "b.txt", "b");
  EXPECT_TRUE(kit::eventually([&] { return events.saw_path(dir.path() / "fresh" / "b.txt"); }));

  // A folder moved in from outside, with a folder inside it.
  kit::TempDir outside;
  fs::create_directories(outside.path() / "moved" / "inner");
  fs::rename(outside.path() / "moved", dir.path() / "moved");
  ASSERT_TRUE(kit::eventually([&] { return events.saw_path(dir.path() / "moved"); }));
  write_file(dir.path() / "moved" / "inner" / "c.txt", "c");
  EXPECT_TRUE(
      kit::eventually([&] { return events.saw_path(dir.path() / "moved" / "inner" / "c.txt"); }));
}

TEST(FileWatcherTest, ReadsDoNotCountAsChanges) {
  kit::TempDir dir;
  write_file(dir.path() / "a.txt", "a");
  Events events;
  auto watcher = FileWatcher::create(events.callback());
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE((*watcher)->watch(dir.path(), true).ok());

  {
    std::ifstream in(dir.path() / "a.txt");
    std::string text;
    in >> text;
  }
  (void)fs::directory_iterator(dir.path());
  // A later write is the first thing reported.
  write_file(dir.path() / "b.txt", "b");
  ASSERT_TRUE(kit::eventually([&] { return events.saw_path(dir.path() / "b.txt"); }));
  EXPECT_FALSE(events.saw_path(dir.path() / "a.txt"));
}

TEST(FileWatcherTest, SingleFileWatchIsRenewedAfterTheFileIsReplaced) {
  kit::TempDir dir;
  const fs::path file = dir.path() / "saved.txt";
  write_file(file, "one");
  Events events;
  auto watcher = FileWatcher::create(events.callback());
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE((*watcher)->watch(file, false).ok());

  write_file(file, "two");
  ASSERT_TRUE(kit::eventually([&] { return events.size() > 0; }));

  // Saved the way many editors do: a new file renamed over the old one.
  write_file(dir.path() / "saved.txt.tmp", "three");
  fs::rename(dir.path() / "saved.txt.tmp", file);
  ASSERT_TRUE(kit::eventually([&] { return (*watcher)->watch_count() == 0; }));
  ASSERT_TRUE((*watcher)->watch(file, false).ok());
  EXPECT_EQ((*watcher)->watch_count(), 1u);
  events.clear();
  write_file(file, "four");
  EXPECT_TRUE(kit::eventually([&] { return events.size() > 0; }));
}

// An owner may let go of the watcher from inside its callback (a project removed on a change
// it saw); the loop must end after the callback instead of waiting for itself.
TEST(FileWatcherTest, AWatcherReleasedFromItsOwnCallbackEnds) {
  kit::TempDir dir;
  struct Holder {
    std::mutex mu;
    std::unique_ptr<FileWatcher> watcher;
    std::atomic<bool> released{false};
  };
  auto holder = std::make_shared<Holder>();
  auto created = FileWatcher::create([holder](const FileEvent&) {
    std::unique_ptr<FileWatcher> last;
    {
      std::lock_guard lock(holder->mu);
      last = std::move(holder->watcher);
    }
    if (!last) return;
    last.reset();
    holder->released = true;
  });
  ASSERT_TRUE(created.ok()) << created.error().message();
  ASSERT_TRUE((*created)->watch(dir.path(), true).ok());
  {
    std::lock_guard lock(holder->mu);
    holder->watcher = std::move(created).value();
  }
  write_file(dir.path() / "a.txt", "a");
  EXPECT_TRUE(kit::eventually([&] { return holder->released.load(); }));
}

TEST(FileWatcherTest, AMissingPathIsAnError) {
  kit::TempDir dir;
  auto watcher = FileWatcher::create(FileWatcher::Callback{});
  ASSERT_TRUE(watcher.ok());
  auto st = (*watcher)->watch(dir.path() / "absent", true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("Failed to watch"), std::string::npos);
}

// The kernel drops events when nobody reads them fast enough; that must still count, and a
// folder whose creation was among the dropped events must be watched all the same.
TEST(FileWatcherTest, AQueueOverflowIsReportedAndFoldersMadeDuringItAreWatched) {
  kit::TempDir dir;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<bool> blocked{false};
  Events events;
  auto collect = events.callback();
  auto watcher = FileWatcher::create([&](const FileEvent& e) {
    if (!blocked.exchange(true)) {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    }
    collect(e);
  });
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE((*watcher)->watch(dir.path(), true).ok());

  write_file(dir.path() / "first", "x");
  ASSERT_TRUE(kit::eventually([&] { return blocked.load(); }));
  // Far more events than the kernel queues (16384 by default): each file is created,
  // written and closed.
  std::size_t limit = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
  for (std::size_t i = 0; i < limit / 2 + 1000; ++i) write_file(dir.path() / std::to_string(i), "y");
  // The queue is full by now, so this folder's creation is lost with the rest.
  fs::create_directory(dir.path() / "made-during-overflow");
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(kit::eventually([&] { return events.saw_overflow(); }));
  const auto inside = dir.path() / "made-during-overflow" / "late.txt";
  write_file(inside, "z");
  EXPECT_TRUE(kit::eventually([&] { return events.saw_path(inside); }));
}

// At the watch limit a watcher says so once, not for each folder it could not watch, until a
// walk of a whole tree has found room again; a later limit is told again.
TEST(FileWatcherTest, TheWatchLimitIsToldOnceUntilThereIsRoomAgain) {
  kit::TempDir dir;
  for (const char* folder : {"a/1", "a/2", "b/1", "b/2", "c"}) fs::create_directories(dir.path() / "big" / folder);
  fs::create_directories(dir.path() / "small");
  std::mutex mu;
  std::vector<std::optional<fs::path>> told;
  FileWatcher::Options options;
  options.on_change = [](const FileEvent&) {};
  options.on_limit = [&](const std::optional<fs::path>& at) {
    std::lock_guard lock(mu);
    told.push_back(at);
  };
  options.max_watches = 4;
  auto watcher = FileWatcher::create(std::move(options));
  ASSERT_TRUE(watcher.ok());
  const auto told_now = [&] {
    std::lock_guard lock(mu);
    return told;
  };

  // Reaching the limit inside a tree is no failure of the watch: what fits is watched.
  ASSERT_TRUE((*watcher)->watch(dir.path() / "big", true).ok());
  EXPECT_EQ((*watcher)->watch_count(), 4u);
  ASSERT_EQ(told_now().size(), 1u);
  ASSERT_TRUE(told_now()[0].has_value());
  EXPECT_TRUE(told_now()[0]->native().starts_with((dir.path() / "big").native())) << *told_now()[0];
  // More folders, inside the tree and out of it, are not told again.
  fs::create_directories(dir.path() / "big" / "later");
  auto refused = (*watcher)->watch(dir.path() / "small", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("No space left on device"), std::string::npos) << refused.error().message();

  // Room again: the watched folders go, a whole tree is walked, and a later limit is told.
  fs::remove_all(dir.path() / "big");
  // The events of the removal come after that of the later folder.
  ASSERT_TRUE(kit::eventually([&] { return (*watcher)->watch_count() == 0; }));
  EXPECT_EQ(told_now().size(), 1u);
  ASSERT_TRUE((*watcher)->watch(dir.path() / "small", true).ok());
  ASSERT_EQ(told_now().size(), 2u);
  EXPECT_FALSE(told_now()[1].has_value());
  for (int i = 0; i < 4; ++i) fs::create_directory(dir.path() / "small" / std::to_string(i));
  ASSERT_TRUE(kit::eventually([&] { return told_now().size() == 3; }));
  EXPECT_EQ((*watcher)->watch_count(), 4u);
}

// What a watcher's events log: a save once (at debug level), however many events it raised;
// a lost-events overflow as a warning; nothing of what git writes into its object store.
TEST(ChangeLogTest, ASaveIsLoggedOnceAndAnOverflowWarns) {
  struct Step {
    const char* path;  // "" for an overflow
    std::uint32_t mask;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t changes;
    std::size_t overflows = 0;
  };
  const Case cases[] = {
      {"write then close", {{"a", IN_MODIFY}, {"a", IN_CLOSE_WRITE}}, 1},
      {"several writes", {{"a", IN_MODIFY}, {"a", IN_MODIFY}, {"a", IN_ATTRIB}, {"a", IN_CLOSE_WRITE}}, 1},
      {"two saves", {{"a", IN_MODIFY}, {"a", IN_CLOSE_WRITE}, {"a", IN_MODIFY}, {"a", IN_CLOSE_WRITE}}, 2},
      {"a new file", {{"a", IN_CREATE}, {"a", IN_MODIFY}, {"a", IN_CLOSE_WRITE}}, 1},
      {"two files", {{"a", IN_MODIFY}, {"b", IN_MODIFY}, {"a", IN_CLOSE_WRITE}, {"b", IN_CLOSE_WRITE}}, 2},
      {"a mode change, then a save", {{"a", IN_ATTRIB}, {"a", IN_MODIFY}, {"a", IN_CLOSE_WRITE}}, 2},
      {"a new folder", {{"d", IN_CREATE | IN_ISDIR}, {"d", IN_ATTRIB | IN_ISDIR}}, 2},
      {"saved by renaming over", {{"a.tmp", IN_CREATE}, {"a.tmp", IN_CLOSE_WRITE}, {"a.tmp", IN_MOVED_FROM},
                                  {"a", IN_MOVED_TO}}, 3},
      {"a deletion after a write", {{"a", IN_MODIFY}, {"a", IN_DELETE}}, 2},
      {"overflow in a write", {{"a", IN_MODIFY}, {"", IN_Q_OVERFLOW}, {"a", IN_CLOSE_WRITE}}, 2, 1},
      {"git's objects", {{"/r/.git/objects/ab/cd", IN_CREATE}, {"/r/.git/objects/ab", IN_CREATE | IN_ISDIR},
                         {"/r/.git/objects/ab/cd", IN_CLOSE_WRITE}, {"/r/.git/index", IN_MODIFY}}, 1},
      {"names like git's", {{"/r/.github/objects/a", IN_CREATE}, {"/r/x.git/objects/a", IN_CREATE}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::LogCapture log;
    spdlog::default_logger()->set_level(spdlog::level::debug);
    ChangeLog changes("p1");
    for (const auto& step : c.steps) {
      const bool overflow = std::string_view(step.path).empty();
      changes.note(FileEvent{step.path, step.mask, overflow});
    }
    EXPECT_EQ(log.count("Handling file change for project: p1"), c.changes);
    EXPECT_EQ(log.count("File watcher queue overflowed for project p1: events were lost, the project counts as "
                        "changed"),
              c.overflows);
  }
}

// A burst of changes (a "git add" of thousands of files) writes no line to the log at its
// usual level: changes are logged at debug level only.
TEST(ChangeLogTest, ChangesStayOutOfTheLogAtInfoLevel) {
  kit::LogCapture log;
  ChangeLog changes("p1");
  for (int i = 0; i < 1000; ++i) {
    changes.note(FileEvent{"/r/src/f" + std::to_string(i), IN_CREATE, false});
    changes.note(FileEvent{"/r/src/f" + std::to_string(i), IN_CLOSE_WRITE, false});
  }
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

}  // namespace
