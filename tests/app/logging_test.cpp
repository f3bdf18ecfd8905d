// Tests of logging: old log clean-up, level filter, file output and private folders.
#include "app/logging.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::logging::cleanup_old_logs;
using app::logging::parse_filter;

// Checks logging against real temporary folders by comparing what reaches the console, the log
// file and the disk. Clean-up and filter parsing run on tables of cases handed straight to the
// function under test. The tests that read the log file capture standard output, call init, log,
// let the returned setup go out of scope, and then read the captured text and the file. That order
// matters, because lines may still be queued until the setup is destroyed.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream closes at the end of its statement, so the write is finished before the time
// is set. A stream still open could flush later and replace `when` with the current time.
void touch(const fs::path& path, fs::file_time_type when) {
  std::ofstream(path) << "x";
  fs::last_write_time(path, when);
}

TEST(StartupLogCleanup, RemovesOnlyOldFilesWithTheLogExtension) {
  kit::TempDir dir;
  // One `now` serves both the file times and the clean-up call, so the age limit can be hit
  // exactly: 7 days stays, 7 days and 1 ms goes. A negative age puts the file time in the future.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    fs::file_time_type::duration age;
    bool kept;
  };
  // Just old.log and just-over.log are taken, hence the count of 2 below. Age alone is not enough:
  // upper.LOG and rotated.log.1 are 30 days old but stay, because the extension has to be exactly
  // `.log`, in lower case and at the end.
  const Case cases[] = {
      {"old.log", std::chrono::hours(24 * 8), false},
      {"week.log", std::chrono::hours(24 * 7), true},  // exactly 7 days stays
      {"just-over.log", std::chrono::hours(24 * 7) + 1ms, false},
      {"notes.txt", std::chrono::hours(24 * 400), true},
      {"ostrel.log.2019-01-01", std::chrono::hours(24 * 2000), true},
      {"upper.LOG", std::chrono::hours(24 * 30), true},
      {"rotated.log.1", std::chrono::hours(24 * 30), true},
      {"future.log", -std::chrono::hours(24), true},
  };
  for (const auto& c : cases) touch(dir.path() / c.name, now - c.age);

  testing::internal::CaptureStdout();
  EXPECT_EQ(cleanup_old_logs(dir.path(), now), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cleaned up 2 old log file(s)\n");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.kept) << c.name;

  // Nothing left to delete: no line at all.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cleanup_old_logs(dir.path(), now), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(StartupLogCleanup, UnreadableFolderIsReportedAndSkipped) {
  kit::TempDir dir;
  testing::internal::CaptureStderr();
  // A folder that does not exist gives a count of 0 and a message on standard error, not an
  // exception that would stop the start-up.
  EXPECT_EQ(cleanup_old_logs(dir.path() / "missing", fs::file_time_type::clock::now()), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to read logs directory for cleanup: "),
            std::string::npos);
}

TEST(LogFilter, PlainLevelBecomesInfoTargetsStay) {
  struct Case {
    const char* value;
    std::map<std::string, spdlog::level::level_enum> targets;
  };
  // A bare level leaves the global level at info, while targets beside it still count:
  // `trace,engine=debug` gives info, with engine at debug. Upper-case level names and spaces
  // around the names are accepted. In the last row both entries are dropped, one for its unknown
  // level and one for its empty target name.
  const Case cases[] = {
      {nullptr, {}},
      {"debug", {}},
      {"trace,engine=debug", {{"engine", spdlog::level::debug}}},
      {"engine=TRACE, bridge = warn", {{"engine", spdlog::level::trace}, {"bridge", spdlog::level::warn}}},
      {"engine=loud,=debug", {}},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter(c.value);
    // Streaming a null `const char*` is undefined, so the null row prints as "unset".
    EXPECT_EQ(filter.global, spdlog::level::info) << (c.value ? c.value : "unset");
    EXPECT_EQ(filter.targets, c.targets) << (c.value ? c.value : "unset");
  }
}

// Returns an empty path when no name starts with the prefix. `rfind` with position 0 can match
// only at the start of the name, so it works as a prefix test.
fs::path only_daily_file(const fs::path& dir) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("ostrel.log.", 0) == 0) found = entry.path();
  }
  return found;
}

TEST(LoggingInit, FileGetsPlainLinesAndTheFilterHolds) {
  kit::TempDir dir;
  const auto logs = dir.path() / "logs";
  testing::internal::CaptureStdout();
  {
    // The bare `debug` counts as info, so the default logger and the target "quiet" drop debug
    // lines, while "chatty" has its own entry and passes them.
    auto setup = app::logging::init({logs, std::string("debug,chatty=debug")});
    EXPECT_TRUE(setup.file_logging);
    spdlog::debug("hidden default debug");
    spdlog::warn("visible warning");
    app::logging::target("chatty")->debug("visible target debug");
    app::logging::target("quiet")->debug("hidden target debug");
  }  // the guard writes what is queued
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("\x1b["), std::string::npos) << "console lines are coloured";

  const auto daily = only_daily_file(logs);
  ASSERT_FALSE(daily.empty());
  const std::string file = read_all(daily);
  EXPECT_EQ(file.find("\x1b["), std::string::npos) << "file lines carry no colour";
  EXPECT_NE(file.find("Ostrel logging initialized - logs dir: \"" + logs.string() +
                      "\" (file logging: true)"),
            std::string::npos);
  EXPECT_NE(file.find("visible warning"), std::string::npos);
  EXPECT_NE(file.find("visible target debug"), std::string::npos);
  // Both suppressed messages contain "hidden", so this one search covers the default logger and
  // the unlisted target.
  EXPECT_EQ(file.find("hidden"), std::string::npos);
}

// Names from outside (files, deep links) go into lines with their control characters
// escaped: they can neither forge a line nor drive the terminal that shows the log.
TEST(LoggingInit, ControlCharactersInMessagesAreEscaped) {
  kit::TempDir dir;
  const auto logs = dir.path() / "logs";
  struct Case {
    std::string logged;
    std::string written;
  };
  // The bytes c2 9b are the UTF-8 form of the control character U+009B and come out as `\x9b`,
  // whereas c3 a9 is a letter and stays, as does the tab. The literal is split before `2J` because
  // a hex escape would otherwise take in the digit 2.
  const std::vector<Case> cases = {
      {"Reading esc\x1b]0;TITLE\x07\x1b[2J.txt", R"(Reading esc\x1b]0;TITLE\x07\x1b[2J.txt)"},
      {"Reading a.txt\n+++ b/evil.txt", R"(Reading a.txt\n+++ b/evil.txt)"},
      {"Deep link: x\r\x7f\xc2\x9b" "2J", R"(Deep link: x\r\x7f\x9b2J)"},
      {"tab\tand caf\xc3\xa9 stay", "tab\tand caf\xc3\xa9 stay"},
  };
  testing::internal::CaptureStdout();
  {
    auto setup = app::logging::init({logs, std::nullopt});
    for (const auto& c : cases) spdlog::info("{}", c.logged);
  }
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string file = read_all(only_daily_file(logs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The leading `] ` and the closing newline pin the message to one whole line, so a message
    // broken in two or followed by extra bytes does not match.
    EXPECT_NE(file.find("] " + c.written + "\n"), std::string::npos) << file;
    EXPECT_NE(console.find("] " + c.written + "\n"), std::string::npos) << console;
  }
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_EQ(file.find("\n+++"), std::string::npos);
}

TEST(LoggingInit, FolderThatCannotBeMadeMeansConsoleOnly) {
  kit::TempDir dir;
  // A regular file already holds the name, so no directory can be made there, whatever rights the
  // test runs with.
  std::ofstream(dir.path() / "logs") << "a file in the way";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto setup = app::logging::init({dir.path() / "logs", std::nullopt});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(setup.file_logging);
  EXPECT_NE(err.find("Warning: Log directory not available. Logging to stdout only."),
            std::string::npos);
  EXPECT_NE(out.find("(file logging: false)"), std::string::npos);
}

TEST(LoggingInit, FolderAndFileArePrivateWhateverTheUmask) {
  // A usual 0777 folder and 0666 file would end up as 0755 and 0644 under mask 022, and unchanged
  // under mask 0. Neither gives 0700 and 0600, so the modes must come from the logging code.
  for (const mode_t mask : {022, 0}) {
    kit::TempDir dir;
    const auto logs = dir.path() / "logs";
    // The mask belongs to the whole process and acts when a file is created, so it is set before
    // init and put back once the setup is gone.
    const mode_t old = ::umask(mask);
    testing::internal::CaptureStdout();
    {
      auto setup = app::logging::init({logs, std::nullopt});
      ASSERT_TRUE(setup.file_logging);
      spdlog::info("user@example.com works in /home/user/repo");
    }
    testing::internal::GetCapturedStdout();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    // 07777 strips the file type but keeps the set-id and sticky bits, so one of those would fail
    // the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << mask;
    const auto daily = only_daily_file(logs);
    ASSERT_FALSE(daily.empty());
    ASSERT_EQ(::stat(daily.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
  }
}

}  // namespace
