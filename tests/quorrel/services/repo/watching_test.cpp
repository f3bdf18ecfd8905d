// Tests of a project's watches: what the kernel is asked to watch, and the watch limit told once.
#include <sys/inotify.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/eventually.hpp"
#include "kit/inotify_limits.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/repo/file_watcher.hpp"
#include "quorrel/services/repo/repo_sync_fixture.hpp"

namespace {

using namespace repo_sync_test;
using quorrel::services::repo::WatchLimitNotice;

// The inotify watches this process holds, as the kernel counts them.
std::size_t process_watches() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo", ec)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) n += line.rfind("inotify wd:", 0) == 0;
  }
  return n;
}

std::size_t folders_in(const fs::path& root) {
  std::size_t n = 1;
  for (const auto& entry : fs::recursive_directory_iterator(root)) n += entry.is_directory();
  return n;
}

class ProjectWatchTest : public RepoSyncTest {
 protected:
  std::shared_ptr<RepoService> service_with_cap(std::size_t max_watches) {
    RepoServiceOptions options;
    options.now = [clock = clock] { return Instant(std::chrono::seconds(clock->load())); };
    options.max_watches = max_watches;
    return std::make_shared<RepoService>(nullptr, nullptr, graph, nullptr, api, 60000ms, 30000ms, options);
  }
};

// A dependency folder of thousands of folders and git's object store take no watch: watches
// are shared with every program of the user, whose editor stops watching when they run out.
TEST_F(ProjectWatchTest, IgnoredFoldersAndGitsObjectStoreTakeNoWatch) {
  git.write(".gitignore", "node_modules/\n");
  git.write("src/main.rs", "fn main() {}\n");
  git.commit("second");
  for (int p = 0; p < 40; ++p) {
    for (int d = 0; d < 50; ++d) {
      fs::create_directories(git.path() / "node_modules" / ("pkg" + std::to_string(p)) / ("d" + std::to_string(d)));
    }
  }
  ASSERT_GT(folders_in(git.path() / ".git" / "objects"), 3u);
  register_repo("p1");
  const std::size_t before = process_watches();
  ASSERT_TRUE(service->start_watching_project("p1", git.path()).ok());

  // The root and src; the git folder, its refs and its info folder.
  const std::size_t expected = 2 + 1 + folders_in(git.path() / ".git" / "refs") + 1;
  EXPECT_EQ(process_watches() - before, expected);

  // What is watched still counts.
  set_clock(2000);
  std::ofstream(git.path() / "src" / "main.rs", std::ios::app) << "// more\n";
  ASSERT_TRUE(kit::eventually([&] { return must_get("p1").last_activity == at(2000); }));
}

// Many projects at the limit are one event for the user: the first project's watcher tells it,
// naming the setting; the others, held back by the same limit, say nothing more.
TEST_F(ProjectWatchTest, TheWatchLimitIsToldOnceForAllProjects) {
  auto capped = service_with_cap(3);
  std::mutex mu;
  std::vector<WatchLimitNotice> notices;
  capped->set_watch_limit_reporter([&](const WatchLimitNotice& notice) {
    std::lock_guard lock(mu);
    notices.push_back(notice);
  });
  kit::GitRepo other;
  for (auto* repo : {&git, &other}) {
    for (const char* folder : {"a/b", "c/d", "e"}) repo->write(std::string(folder) + "/f.txt", "x\n");
    repo->commit("tree");
  }
  capped->add_project_sync(Project("p1", "repo", git.path(), "github.com:team/app"));
  capped->add_project_sync(Project("p2", "other", other.path(), "github.com:team/other"));
  ASSERT_TRUE(capped->start_watching_project("p1", git.path()).ok());
  ASSERT_TRUE(capped->start_watching_project("p2", other.path()).ok());
  // The projects are watched as far as the limit allows.
  EXPECT_EQ(capped->watcher_count(), 2u);

  std::lock_guard lock(mu);
  ASSERT_EQ(notices.size(), 1u);
  const WatchLimitNotice& told = notices[0];
  EXPECT_EQ(told.project_id, "p1");
  EXPECT_EQ(told.root, git.path().string());
  EXPECT_EQ(told.setting, "fs.inotify.max_user_watches");
  EXPECT_NE(told.message.find("fs.inotify.max_user_watches"), std::string::npos) << told.message;
  EXPECT_NE(told.message.find(git.path().string()), std::string::npos) << told.message;
}

// ---- in a process of its own, under lowered inotify limits -------------------------------

// Ends the process with `code` after saying why on standard error.
[[noreturn]] void end_with(int code, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(code);
}

std::shared_ptr<RepoService> bare_service() {
  return std::make_shared<RepoService>(nullptr, nullptr, nullptr, nullptr, nullptr, 60000ms, 30000ms,
                                       RepoServiceOptions{});
}

// Runs `body` in a fresh copy of the test program, which may enter a user namespace (a
// process of one thread only can).
#define VELK_IN_LOWERED_INOTIFY_LIMITS(body)                                             \
  do {                                                                                   \
    if (!kit::inotify_limits_available()) GTEST_SKIP() << "no user namespace with inotify limits here"; \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                      \
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");                               \
  } while (0)

// With the user's limit at 400 watches and a tree of more folders, the project's watcher
// takes its share and stops: another program of the user can still watch the rest, and the
// user is told.
void watches_stop_short_of_the_limit() {
  constexpr std::size_t kLimit = 400;
  if (!kit::enter_inotify_limits(kLimit, 16)) end_with(77, "no user namespace");
  kit::TempHome home;
  kit::GitRepo git;
  for (int i = 0; i < 500; ++i) git.write("d" + std::to_string(i) + "/f.txt", "x\n");
  git.commit("tree");
  auto service = bare_service();
  std::atomic<int> told{0};
  service->set_watch_limit_reporter([&](const WatchLimitNotice&) { ++told; });
  service->add_project_sync(Project("p1", "repo", git.path(), ""));
  if (auto st = service->start_watching_project("p1", git.path()); !st.ok()) end_with(2, st.error().chain());
  const std::size_t share = quorrel::services::repo::FileWatcher::share_of(kLimit);
  if (share != kLimit - kLimit / 8) end_with(3, "share " + std::to_string(share));
  if (process_watches() != share) end_with(4, "the watcher holds " + std::to_string(process_watches()) + " watches");
  if (told != 1) end_with(5, "told " + std::to_string(told.load()) + " times");

  // Another program's watcher.
  const int other = ::inotify_init1(IN_CLOEXEC);
  if (other < 0) end_with(6, "no instance for another program");
  std::size_t taken = 0;
  for (int i = 0; i < 500 && ::inotify_add_watch(other, (git.path() / ("d" + std::to_string(i))).c_str(), IN_MODIFY) >= 0; ++i) {
    ++taken;
  }
  if (taken != kLimit - share) end_with(7, "another program got " + std::to_string(taken) + " watches");
  ::close(other);
  std::_Exit(0);
}

TEST(InotifyLimits, WatchesStopShortOfTheLimit) { VELK_IN_LOWERED_INOTIFY_LIMITS(watches_stop_short_of_the_limit); }

// With the user's limit at 8 inotify instances, 200 distinct saved files are all watched, on
// the instance the project already has.
void saved_files_take_no_instance_of_their_own() {
  if (!kit::enter_inotify_limits(8192, 8)) end_with(77, "no user namespace");
  kit::TempHome home;
  kit::GitRepo git;
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) git.write("src/f" + std::to_string(i) + ".txt", "x\n");
  git.commit("files");
  auto service = bare_service();
  service->add_project_sync(Project("p1", "repo", git.path(), ""));
  if (auto st = service->start_watching_project("p1", git.path()); !st.ok()) end_with(2, st.error().chain());
  for (int i = 0; i < kFiles; ++i) {
    if (auto st = service->monitor_file("p1", "src/f" + std::to_string(i) + ".txt"); !st.ok()) {
      end_with(3, "save " + std::to_string(i) + ": " + st.error().chain());
    }
  }
  std::_Exit(0);
}

TEST(InotifyLimits, TwoHundredSavedFilesUnderALimitOfEightInstances) {
  VELK_IN_LOWERED_INOTIFY_LIMITS(saved_files_take_no_instance_of_their_own);
}

}  // namespace
