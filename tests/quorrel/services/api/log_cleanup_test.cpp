// Tests of log cleanup: week-old log files deleted, at most once a day, no home variable.
#include "quorrel/services/api/log_cleanup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/paths.hpp"
#include "kit/env.hpp"
#include "kit/temp_home.hpp"

namespace {

using quorrel::services::api::LogCleanup;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Fills the log folders of a temporary home with files of chosen ages and checks which ones
// LogCleanup removes. Ages are set through the files' modification times, so no test has to wait.
// The daily limit is tested with a clock handed to the constructor, the other tests use the
// default one.
constexpr auto kDay = std::chrono::hours(24);

void make_file(const fs::path& path, Clock::duration age) {
  // The order matters: writing the file would set its time to now. The unnamed stream is closed at
  // the end of its own statement, so the older time set afterwards stays.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  fs::last_write_time(path, std::chrono::file_clock::from_sys(Clock::now() - age));
}

class LogCleanupTest : public kit::HomeTest {
 protected:
  fs::path data_logs() const { return home.path() / ".velk-code" / "logs"; }
};

TEST_F(LogCleanupTest, DeletesOnlyLogFilesOlderThanAWeek) {
  struct Case {
    fs::path path;
    Clock::duration age;
    bool deleted;
  };
  // Subfolders are not entered, and a file named just ".log" has no extension. Dated names such as
  // app.log.2024-01-01 stay in the data folder, while the application's own dated files in the
  // other folder do go.
  const std::vector<Case> cases = {
      {data_logs() / "old.log", 8 * kDay, true},
      {data_logs() / "recent.log", 6 * kDay, false},
      {data_logs() / "old.txt", 30 * kDay, false},
      {data_logs() / "app.log.2024-01-01", 30 * kDay, false},
      {data_logs() / ".log", 30 * kDay, false},
      {data_logs() / "nested" / "deep.log", 30 * kDay, false},
      {support::paths::logs_dir() / "velk-code_2024-01-01.log", 9 * kDay, true},
      {support::paths::logs_dir() / "velk-code_today.log", std::chrono::hours(1), false},
      // The application's own daily files.
      {support::paths::logs_dir() / "ostrel.log.2024-01-01", 30 * kDay, true},
      {support::paths::logs_dir() / "ostrel.log.2024-02-01", 2 * kDay, false},
  };
  for (const auto& c : cases) make_file(c.path, c.age);

  LogCleanup cleanup;
  EXPECT_EQ(cleanup.run_if_needed(), 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.deleted) << c.path;
}

TEST_F(LogCleanupTest, RunsAtMostOncePerDay) {
  auto now = Clock::now();
  // The lambda captures now by reference, so moving the variable moves the cleanup's clock.
  LogCleanup cleanup([&] { return now; });
  // The first run finds no folder at all and still counts as the day's run.
  EXPECT_EQ(cleanup.run_if_needed(), 0u);
  make_file(data_logs() / "old.log", 10 * kDay);
  now += std::chrono::hours(23);
  EXPECT_EQ(cleanup.run_if_needed(), 0u);
  EXPECT_TRUE(fs::exists(data_logs() / "old.log"));
  // 23 + 1 hours make exactly 24 since the first run, which is already enough for the next one.
  now += std::chrono::hours(1);
  EXPECT_EQ(cleanup.run_if_needed(), 1u);
  EXPECT_FALSE(fs::exists(data_logs() / "old.log"));
}

TEST_F(LogCleanupTest, WithoutAHomeVariableTheDataFolderIsSkipped) {
  make_file(data_logs() / "old.log", 10 * kDay);
  kit::ScopedEnv env;
  env.unset("HOME");
  env.unset("USERPROFILE");
  // The folder list must leave the data folder out altogether; the run below then confirms that
  // the ten-day-old file there survives.
  for (const auto& folder : LogCleanup::folders()) EXPECT_NE(folder, data_logs());
  LogCleanup cleanup;
  cleanup.run_if_needed();
  EXPECT_TRUE(fs::exists(data_logs() / "old.log"));
}

}  // namespace
