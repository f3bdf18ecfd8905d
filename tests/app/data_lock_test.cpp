// Tests of the one-copy-per-data-folder lock: the lock itself, and two applications started
// on one home.
#include "app/data_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "running_app.hpp"
#include "tovik/socket_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::data_lock::DataFolderLock;

using kit::mode_of;

TEST(DataFolderLock, OneHolderAtATimeAndTheOthersLearnItsPid) {
  kit::TempHome home;
  const fs::path data = support::paths::velk_base_dir();
  {
    auto first = DataFolderLock::acquire(data);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(app::data_lock::lock_path(data)), 0600u);

    // Another open of the lock file is another holder to the kernel, as a second process is.
    auto second = DataFolderLock::acquire(data);
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_FALSE(second->held());
    EXPECT_EQ(second->holder(), std::optional<pid_t>(::getpid()));
  }
  auto after = DataFolderLock::acquire(data);
  ASSERT_TRUE(after.ok()) << after.error().chain();
  EXPECT_TRUE(after->held()) << "the lock outlived its holder";
}

TEST(DataFolderLock, SurvivesTheDataFolderBeingEmptied) {
  // A sign-out empties the data folder but for the socket's folder; the lock must still bar
  // a second copy afterwards.
  kit::TempHome home;
  const fs::path data = support::paths::velk_base_dir();
  auto first = DataFolderLock::acquire(data);
  ASSERT_TRUE(first.ok() && first->held());
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename() != "sockets") fs::remove_all(entry.path());
  }
  auto second = DataFolderLock::acquire(data);
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_FALSE(second->held());
}

// The lock is held by file: the holder can tell when the file at the lock's path is no longer
// the one it holds.
TEST(DataFolderLock, KnowsWhenItsFileLeftTheDataFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> change;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, true},
      {"emptied but for the socket's folder",
       [](const fs::path& data) {
         for (const auto& entry : fs::directory_iterator(data)) {
           if (entry.path().filename() != "sockets") fs::remove_all(entry.path());
         }
       },
       true},
      {"moved", [](const fs::path& data) { fs::rename(data, data.string() + "-moved"); }, false},
      {"moved and made again",
       [](const fs::path& data) {
         fs::rename(data, data.string() + "-moved");
         fs::create_directories(app::data_lock::lock_path(data).parent_path());
         std::ofstream(app::data_lock::lock_path(data)) << "";
       },
       false},
      {"removed", [](const fs::path& data) { fs::remove_all(data); }, false},
      {"lock file removed", [](const fs::path& data) { fs::remove(app::data_lock::lock_path(data)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::TempHome home;
    const fs::path data = support::paths::velk_base_dir();
    auto lock = DataFolderLock::acquire(data);
    ASSERT_TRUE(lock.ok() && lock->held());
    EXPECT_TRUE(lock->in_place());
    c.change(data);
    EXPECT_EQ(lock->in_place(), c.in_place);
  }
}

// What a folder that others may write holds may be theirs (a planted front-end address, a
// replaced store): it is not used, and the start says why. One others may only read is made
// private, as a new one is.
TEST(DataFolderLock, RefusesADataFolderOthersMayWrite) {
  kit::TempHome home;
  const fs::path data = support::paths::velk_base_dir();
  fs::create_directories(data);
  for (mode_t mode : {0777u, 0770u, 0703u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(data.c_str(), mode), 0);
    auto lock = DataFolderLock::acquire(data);
    ASSERT_FALSE(lock.ok());
    EXPECT_NE(lock.error().chain().find("may be written by other users"), std::string::npos) << lock.error().chain();
    EXPECT_NE(lock.error().chain().find("(chmod 700)"), std::string::npos) << lock.error().chain();
    EXPECT_FALSE(fs::exists(app::data_lock::lock_path(data))) << "a refused folder was written to";
    EXPECT_EQ(mode_of(data), mode);
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    auto lock = DataFolderLock::acquire(data);
    ASSERT_FALSE(lock.ok());
    EXPECT_NE(lock.error().chain().find("belongs to another user"), std::string::npos) << lock.error().chain();
    // A mode change cannot give a folder back; the advice names who can.
    EXPECT_EQ(lock.error().chain().find("chmod"), std::string::npos) << lock.error().chain();
    EXPECT_NE(lock.error().chain().find("handed to you (chown) by its owner or an administrator"), std::string::npos)
        << lock.error().chain();
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  }
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  auto lock = DataFolderLock::acquire(data);
  ASSERT_TRUE(lock.ok()) << lock.error().chain();
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST(DataFolderLock, FailsWithTheReasonWhenTheLockCannotBeMade) {
  kit::TempHome home;
  const fs::path data = support::paths::velk_base_dir();
  fs::create_directories(data);
  std::ofstream(data / "sockets") << "a file where the folder goes";
  auto lock = DataFolderLock::acquire(data);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message().rfind("Cannot lock the data folder \"" + data.string() + "\": ", 0), 0u)
      << lock.error().message();
}

// What a second copy could disturb: each entry of the data folder with its inode and time.
std::map<std::string, std::pair<ino_t, std::int64_t>> data_folder_entries() {
  std::map<std::string, std::pair<ino_t, std::int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(support::paths::velk_base_dir())) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out[entry.path().string()] = {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                                 st.st_mtim.tv_nsec};
  }
  return out;
}

// Two copies on one home: the second never opens the store and never removes the first one's
// socket or stream files; it names the running copy and exits. Once the first has ended,
// however it ended, a new start goes through.
TEST(TwoCopies, TheSecondExitsWithoutTouchingTheDataFolder) {
  for (const int end_signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(end_signal == SIGTERM ? "first ended by SIGTERM" : "first killed");
    kit::TempHome home;
    const fs::path data = support::paths::velk_base_dir();
    app_test::RunningApp first(home.path(), "first");
    ASSERT_TRUE(first.wait_ready()) << first.out() << first.err();
    const auto before = data_folder_entries();
    ASSERT_TRUE(before.count(support::paths::ostrel_socket_path().string())) << "no socket";

    app_test::RunningApp second(home.path(), "second");
    const auto status = second.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the second copy is still running: " << second.out() << second.err();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.err().find("Velk Code is already running for the data folder \"" + data.string() +
                                "\" (process " + std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.out().find("Quorrel is now in-process"), std::string::npos) << second.out();
    // One refusal line on the terminal, standard output and error together.
    EXPECT_EQ(second.out().find("is already running"), std::string::npos) << second.out();
    EXPECT_EQ(data_folder_entries(), before);
    {
      socket_test::Peer editor(support::paths::ostrel_socket_path());
      EXPECT_EQ(editor.handshake("vscode").rfind("vscode-", 0), 0u) << "the first copy no longer answers";
    }

    first.signal(end_signal);
    ASSERT_TRUE(first.wait_exit(30s).has_value());
    app_test::RunningApp third(home.path(), "third");
    EXPECT_TRUE(third.wait_ready()) << third.out() << third.err();
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait_exit(30s), std::optional<int>(0)) << third.err();
  }
}

// A data folder moved away while the application runs: the running copy notices, says so and
// stops, so a new start on a new folder is the only copy.
TEST(TwoCopies, TheRunningCopyStopsWhenItsDataFolderIsMoved) {
  kit::TempHome home;
  const fs::path data = support::paths::velk_base_dir();
  app_test::RunningApp first(home.path(), "first");
  ASSERT_TRUE(first.wait_ready()) << first.out() << first.err();
  fs::rename(data, home.path() / "moved-data");
  const auto status = first.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running with its data folder gone: " << first.err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(first.err().find("The lock file of the data folder \"" + data.string() +
                             "\" was moved or removed while Velk Code was running"),
            std::string::npos)
      << first.err();
  EXPECT_NE(first.out().find("Shutdown complete."), std::string::npos) << first.out();
}

}  // namespace
