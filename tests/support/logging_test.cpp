// Tests of logging: old log clean-up, level filter, file output and private folders.
#include "support/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kit/env.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/paths.hpp"

namespace {

namespace logfs = std::filesystem;
using namespace std::chrono_literals;
using support::logging::cleanup_old_logs;
using support::logging::parse_filter;

// Binary mode keeps every byte as written, which the searches for escape characters rely on. A
// path that cannot be opened gives an empty string, so a check that expects some text fails
// instead of throwing.
std::string read_all(const logfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of its statement, before the time is set. A write that
// reached the file later would move its time back to the present.
void touch(const logfs::path& path, logfs::file_time_type when) {
  std::ofstream(path) << "x";
  logfs::last_write_time(path, when);
}

// The application's own daily files go by the same rule as "*.log" files; names of other
// programs' rotations and near-misses of the date stay.
TEST(StartupLogCleanup, RemovesOnlyOldLogFiles) {
  kit::TempDir dir;
  // One `now` serves both the file times and the clean-up calls. With a second reading of the
  // clock, "week.log" would be slightly older than 7 days and the boundary could not be tested.
  const auto now = logfs::file_time_type::clock::now();
  struct Case {
    const char* name;
    // Subtracted from `now` to give the write time, so a negative age puts the file in the future.
    // It is set apart from any date in the name.
    logfs::file_time_type::duration age;
    bool kept;
  };
  const Case cases[] = {
      {"old.log", std::chrono::hours(24 * 8), false},
      {"week.log", std::chrono::hours(24 * 7), true},  // exactly 7 days stays
      {"just-over.log", std::chrono::hours(24 * 7) + 1ms, false},
      {"notes.txt", std::chrono::hours(24 * 400), true},
      {"ostrel.log.2019-01-01", std::chrono::hours(24 * 2000), false},
      {"ostrel.log.2026-11-01", std::chrono::hours(24 * 30), false},
      {"ostrel.log.2026-12-17", std::chrono::hours(24), true},
      {"ostrel.log.2026-11-1", std::chrono::hours(24 * 30), true},
      {"ostrel.log.2026-11-01.bak", std::chrono::hours(24 * 30), true},
      {"other.log.2026-11-01", std::chrono::hours(24 * 30), true},
      {"upper.LOG", std::chrono::hours(24 * 30), true},
      {"rotated.log.1", std::chrono::hours(24 * 30), true},
      {"future.log", -std::chrono::hours(24), true},
  };
  for (const auto& c : cases) touch(dir.path() / c.name, now - c.age);
  // Only files: a folder with a log's name is not the clean-up's to remove.
  logfs::create_directory(dir.path() / "folder.log");
  // Old enough to be removed if it were a file, so only its being a folder keeps it.
  logfs::last_write_time(dir.path() / "folder.log", now - std::chrono::hours(24 * 30));

  // The count goes to the log (see init), not straight to the console.
  testing::internal::CaptureStdout();
  // The four are "old.log", "just-over.log" and the two "ostrel.log." files with a full date and
  // an age above 7 days.
  EXPECT_EQ(cleanup_old_logs(dir.path(), now), 4u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (const auto& c : cases) EXPECT_EQ(logfs::exists(dir.path() / c.name), c.kept) << c.name;
  EXPECT_TRUE(logfs::exists(dir.path() / "folder.log"));

  // Nothing left to delete.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cleanup_old_logs(dir.path(), now), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(StartupLogCleanup, UnreadableFolderIsReportedAndSkipped) {
  kit::TempDir dir;
  testing::internal::CaptureStderr();
  // A missing folder gives a count of 0 and a message on standard error, not an exception.
  EXPECT_EQ(cleanup_old_logs(dir.path() / "missing", logfs::file_time_type::clock::now()), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to read logs directory for cleanup: "),
            std::string::npos);
}

// Entries are split at commas and trimmed, and level names match in either case: " WARNING " is
// read as warn. An unknown level or an empty target name drops just that entry, so
// "engine=loud,=debug" leaves the default info and no targets.
TEST(LogFilter, PlainLevelIsEveryTargetsTargetsStay) {
  struct Case {
    const char* value;
    // The level for targets without an entry of their own; info when the value names none.
    spdlog::level::level_enum global;
    std::map<std::string, spdlog::level::level_enum> targets;
  };
  const Case cases[] = {
      {nullptr, spdlog::level::info, {}},
      {"debug", spdlog::level::debug, {}},
      {" WARNING ", spdlog::level::warn, {}},
      {"loud", spdlog::level::info, {}},
      {"trace,engine=debug", spdlog::level::trace, {{"engine", spdlog::level::debug}}},
      {"engine=TRACE, bridge = warn", spdlog::level::info,
       {{"engine", spdlog::level::trace}, {"bridge", spdlog::level::warn}}},
      {"engine=loud,=debug", spdlog::level::info, {}},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter(c.value);
    EXPECT_EQ(filter.global, c.global) << (c.value ? c.value : "unset");
    EXPECT_EQ(filter.targets, c.targets) << (c.value ? c.value : "unset");
  }
}

// Returns an empty path when there is no daily file, which callers check before reading. Directory
// order is unspecified, so with several daily files the result could be any one of them; use it
// only where a single day's file can exist.
logfs::path only_daily_file(const logfs::path& dir) {
  logfs::path found;
  for (const auto& entry : logfs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("ostrel.log.", 0) == 0) found = entry.path();
  }
  return found;
}

TEST(LoggingInit, FileGetsPlainLinesAndTheFilterHolds) {
  kit::TempDir dir;
  const auto logs = dir.path() / "logs";
  testing::internal::CaptureStdout();
  {
    // "info" is the level for everything, and "chatty" alone is lowered to debug. `setup` has its
    // own block because the file is complete only once the guard has gone.
    auto setup = support::logging::init({logs, std::string("info,chatty=debug")});
    EXPECT_TRUE(setup.file_logging);
    spdlog::debug("hidden default debug");
    spdlog::warn("visible warning");
    support::logging::target("chatty")->debug("visible target debug");
    support::logging::target("quiet")->debug("hidden target debug");
  }  // the guard writes what is queued
  // Called for its effect: it ends the capture and gives standard output back. The text is not
  // needed here.
  testing::internal::GetCapturedStdout();

  const auto daily = only_daily_file(logs);
  ASSERT_FALSE(daily.empty());
  const std::string file = read_all(daily);
  EXPECT_EQ(file.find("\x1b["), std::string::npos) << "file lines carry no colour";
  // The line that init itself logs, with the folder in quotes.
  EXPECT_NE(file.find("Ostrel logging initialized - logs dir: \"" + logs.string() +
                      "\" (file logging: true)"),
            std::string::npos);
  EXPECT_NE(file.find("visible warning"), std::string::npos);
  EXPECT_NE(file.find("visible target debug"), std::string::npos);
  // One search covers both messages that start with "hidden": the default logger's debug line and
  // that of "quiet", which has no entry and so follows the general info level.
  EXPECT_EQ(file.find("hidden"), std::string::npos);
}

// Colours on the console for a person at a terminal only: not in a file or a pipe (a service's
// journal), and never with NO_COLOR set to something.
TEST(LoggingInit, ConsoleIsColouredOnlyOnATerminalWithoutNoColor) {
  struct Case {
    const char* what;
    bool terminal;
    // Unset and empty are separate rows, as an empty NO_COLOR must still leave colours on.
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {
      {"a terminal", true, std::nullopt, true},
      {"a terminal, NO_COLOR empty", true, std::string(), true},
      {"a terminal, NO_COLOR=1", true, std::string("1"), false},
      {"a file", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit::TempDir dir;
    kit::ScopedEnv env;
    // Fixed before init, so that the result does not hang on the terminal type of whoever runs the
    // tests.
    env.set("TERM", "xterm-256color");
    if (c.no_color) env.set("NO_COLOR", *c.no_color); else env.unset("NO_COLOR");

    // Standard output becomes a terminal's far end, or a file.
    const int master = c.terminal ? ::posix_openpt(O_RDWR | O_NOCTTY) : -1;
    int target = -1;
    if (c.terminal) {
      ASSERT_GE(master, 0);
      // The far end can be opened only after grantpt and unlockpt have succeeded on the master.
      ASSERT_EQ(::grantpt(master), 0);
      ASSERT_EQ(::unlockpt(master), 0);
      // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
      target = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    } else {
      target = ::open((dir.path() / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    ASSERT_GE(target, 0);
    // Text already buffered for standard output has to leave before descriptor 1 is redirected, or
    // it would land in the target and be taken for log output.
    std::fflush(stdout);
    // Keeps the real standard output reachable, so it can be put back after the block.
    const int saved = ::dup(1);
    ::dup2(target, 1);
    {
      // Created after the redirection, so init sees the terminal or file as its standard output,
      // and destroyed before descriptor 1 is restored, so queued lines still go to the target.
      auto setup = support::logging::init({dir.path() / "logs", std::nullopt});
      spdlog::info("hello");
      spdlog::default_logger()->flush();
    }
    // The same in the other direction: what is still buffered belongs to the target, not to the
    // restored output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(target);

    std::string shown;
    if (c.terminal) {
      char buf[4096];
      pollfd p{master, POLLIN, 0};
      // A timeout of 0 takes only what is already there, so the loop cannot hang waiting for more.
      // The far end is closed by now, so poll may go on reporting a hang-up; the break on a read
      // of 0 or -1 ends the loop then.
      while (::poll(&p, 1, 0) > 0) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
      }
      ::close(master);
    } else {
      shown = read_all(dir.path() / "out");
    }
    // Must hold first: an empty output has no escape character either and would pass as
    // uncoloured.
    ASSERT_NE(shown.find("hello"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b') != std::string::npos, c.coloured) << shown;
  }
}

// Names from outside (files, deep links) go into lines with their control characters
// escaped: they can neither forge a line nor drive the terminal that shows the log.
TEST(LoggingInit, ControlCharactersInMessagesAreEscaped) {
  kit::TempDir dir;
  const auto logs = dir.path() / "logs";
  struct Case {
    std::string logged;
    // The raw strings hold a backslash and letters, not the control characters themselves.
    std::string written;
  };
  // The bytes C2 9B are the UTF-8 form of the control character U+009B and come out as \x9b, while
  // C3 A9 is a printable letter and stays, as does the tab. The literal is split before "2J"
  // because a hex escape takes in every hex digit that follows, so "\x9b2" would be read as one
  // escape.
  const std::vector<Case> cases = {
      {"Reading esc\x1b]0;TITLE\x07\x1b[2J.txt", R"(Reading esc\x1b]0;TITLE\x07\x1b[2J.txt)"},
      {"Reading a.txt\n+++ b/evil.txt", R"(Reading a.txt\n+++ b/evil.txt)"},
      {"Deep link: x\r\x7f\xc2\x9b" "2J", R"(Deep link: x\r\x7f\x9b2J)"},
      {"tab\tand caf\xc3\xa9 stay", "tab\tand caf\xc3\xa9 stay"},
  };
  testing::internal::CaptureStdout();
  {
    auto setup = support::logging::init({logs, std::nullopt});
    // Passed as an argument, so the text is never read as a format string.
    for (const auto& c : cases) spdlog::info("{}", c.logged);
  }
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string file = read_all(only_daily_file(logs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The "] " in front and the line feed behind pin the message to one whole line, so extra text
    // or a break inside it would fail the search.
    EXPECT_NE(file.find("] " + c.written + "\n"), std::string::npos) << file;
    EXPECT_NE(console.find("] " + c.written + "\n"), std::string::npos) << console;
  }
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  // An unescaped line feed in the second case would start a line with "+++", which is how a forged
  // line would look.
  EXPECT_EQ(file.find("\n+++"), std::string::npos);
}

TEST(LoggingInit, FolderThatCannotBeMadeMeansConsoleOnly) {
  kit::TempDir dir;
  // A regular file takes the folder's name. Creating the folder then fails for root too, whom
  // permission bits would not stop.
  std::ofstream(dir.path() / "logs") << "a file in the way";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto setup = support::logging::init({dir.path() / "logs", std::nullopt});
  // `setup` is still alive here, so the start line must have reached the console without waiting
  // for the guard.
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(setup.file_logging);
  EXPECT_NE(err.find("Warning: Log directory not available. Logging to stdout only."),
            std::string::npos);
  EXPECT_NE(out.find("(file logging: false)"), std::string::npos);
}

TEST(LoggingInit, FolderAndFileArePrivateWhateverTheUmask) {
  // With 022 a folder made with default permissions would be 0755, with 0 it would be 0777. Both
  // runs must end at 0700 for the folder and 0600 for the file, so the modes cannot be left to the
  // mask.
  for (const mode_t mask : {022, 0}) {
    kit::TempDir dir;
    const auto logs = dir.path() / "logs";
    // The mask belongs to the whole process. It is changed after the temporary folder is made and
    // put back once logging has shut down.
    const mode_t old = ::umask(mask);
    testing::internal::CaptureStdout();
    {
      auto setup = support::logging::init({logs, std::nullopt});
      ASSERT_TRUE(setup.file_logging);
      spdlog::info("user@example.com works in /home/user/repo");
    }
    testing::internal::GetCapturedStdout();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    // 07777 also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << mask;
    const auto daily = only_daily_file(logs);
    ASSERT_FALSE(daily.empty());
    ASSERT_EQ(::stat(daily.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
  }
}

// Every folder on the way that the application makes is private, and so is its own folder
// above the logs when it was there already, open to everyone.
TEST(LoggingInit, TheApplicationsFolderAndTheFoldersMadeOnTheWayArePrivate) {
  kit::TempDir dir;
  // Does not exist yet, so the first init has to create three levels: "share", "velk-code" and
  // "logs".
  const auto share = dir.path() / "share";
  const auto app_dir = share / "velk-code";
  const auto logs = app_dir / "logs";
  // With no mask bits set, a folder made without an explicit mode would be open to everyone.
  const mode_t old = ::umask(0);
  testing::internal::CaptureStdout();
  {
    auto setup = support::logging::init({logs, std::nullopt, app_dir});
    EXPECT_TRUE(setup.file_logging);
  }
  // Opens the existing folder to 0777. The second init finds it already there and has to tighten
  // it back to 0700.
  logfs::permissions(app_dir, logfs::perms::all);
  {
    auto setup = support::logging::init({logs, std::nullopt, app_dir});
    EXPECT_TRUE(setup.file_logging);
  }
  testing::internal::GetCapturedStdout();
  ::umask(old);
  for (const auto& folder : {share, app_dir, logs}) EXPECT_EQ(kit::mode_of(folder), 0700u) << folder;
}

// Gives the name the logger will choose today, by the local date. The traps below work only if
// they sit at exactly this name.
std::string today_file_name() {
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  ::localtime_r(&now, &day);
  char text[32];
  std::strftime(text, sizeof text, "ostrel.log.%Y-%m-%d", &day);
  return text;
}

// Another user who could write above the logs folder swapped in a logs folder of their own, or
// a link, with today's file linked to a file of the user's. Nothing is ever written through
// the link: the folder is refused, and the application logs to the console.
TEST(LoggingInit, AForeignOrLinkedLogFolderIsNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    // Lays out `app_dir` with a trap leading to `target`.
    std::function<void(const logfs::path& app_dir, const logfs::path& target)> plant;
    // True when the folder itself is turned down, false when the folder passes but today's file
    // cannot be used. It selects the warning expected below; file logging is off in both cases.
    bool refused;
  };
  // The link is handed over with lchown, which changes the link itself; chown would follow it and
  // change the owner of `target`.
  const auto foreign_logs = [](const logfs::path& app_dir, const logfs::path& target) {
    logfs::create_directories(app_dir / "logs");
    logfs::create_symlink(target, app_dir / "logs" / today_file_name());
    ASSERT_EQ(::lchown((app_dir / "logs" / today_file_name()).c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown((app_dir / "logs").c_str(), kOther, kOther), 0);
  };
  const Case cases[] = {
      {"a logs folder of another user", foreign_logs, true},
      {"a logs link of another user",
       [](const logfs::path& app_dir, const logfs::path& target) {
         // Only the link at "logs" changes owner. The folder behind it stays with the test's user,
         // so a check that followed the link would find nothing foreign.
         const logfs::path theirs = app_dir.parent_path() / "theirs";
         logfs::create_directories(theirs);
         logfs::create_symlink(target, theirs / today_file_name());
         logfs::create_directories(app_dir);
         logfs::create_directory_symlink(theirs, app_dir / "logs");
         ASSERT_EQ(::lchown((app_dir / "logs").c_str(), kOther, kOther), 0);
       },
       true},
      {"the application's folder of another user",
       [&](const logfs::path& app_dir, const logfs::path& target) {
         // Builds on the first trap and gives away the parent too, so both levels belong to the
         // other user.
         foreign_logs(app_dir, target);
         ASSERT_EQ(::chown(app_dir.c_str(), kOther, kOther), 0);
       },
       true},
      {"a link as today's file in the user's own folder",
       [](const logfs::path& app_dir, const logfs::path& target) {
         // Both folders belong to the test's user, so ownership checks on them pass and the link
         // has to be caught when the file is opened.
         logfs::create_directories(app_dir / "logs");
         logfs::create_symlink(target, app_dir / "logs" / today_file_name());
       },
       false},
      {"a second name of the user's file as today's file",
       [](const logfs::path& app_dir, const logfs::path& target) {
         logfs::create_directories(app_dir / "logs");
         // A hard link is an ordinary file with a second name, so refusing symbolic links does not
         // catch it. Writing to today's name would change `target` directly.
         logfs::create_hard_link(target, app_dir / "logs" / today_file_name());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::TempDir dir;
    const logfs::path target = dir.path() / "bashrc";
    std::ofstream(target) << "export PATH=/usr/bin\n";
    // Mode 0644, checked again at the end. Log files are made 0600, so a change of permissions
    // through the link would show even if no byte was written.
    logfs::permissions(target, logfs::perms::owner_read | logfs::perms::owner_write | logfs::perms::group_read |
                                logfs::perms::others_read);
    const logfs::path app_dir = dir.path() / "share" / "velk-code";
    c.plant(app_dir, target);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      auto setup = support::logging::init({app_dir / "logs", std::nullopt, app_dir});
      EXPECT_FALSE(setup.file_logging);
      // Gives the logger something to write while the trap is in place; without a line, an
      // unchanged target would prove less.
      spdlog::info("a line for the log");
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Compared whole, so both an added line and a truncated file would be noticed.
    EXPECT_EQ(read_all(target), "export PATH=/usr/bin\n");
    EXPECT_EQ(kit::mode_of(target), 0644u);
    const std::string warning = c.refused ? "Warning: Log directory not available. Logging to stdout only."
                                          : "Warning: Failed to create file appender. Logging to stdout only.";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
  }
}

// A day's file stops at its cap with one line that says so; the console keeps every line.
TEST(LoggingInit, ADaysFileStopsGrowingAtItsCap) {
  kit::TempDir dir;
  const auto logs = dir.path() / "logs";
  // 8192 bytes, the number that the capped message must name.
  constexpr std::uint64_t kCap = 8 * 1024;
  testing::internal::CaptureStdout();
  {
    support::logging::Options options{logs, std::nullopt};
    options.max_daily_bytes = kCap;
    auto setup = support::logging::init(options);
    ASSERT_TRUE(setup.file_logging);
    // Each line carries 100 filler characters, so 500 of them make over 50,000 bytes, far beyond
    // the cap.
    for (int i = 0; i < 500; ++i) spdlog::info("line {} {}", i, std::string(100, 'x'));
  }
  const std::string console = testing::internal::GetCapturedStdout();
  // The last line reaches the console, which shows that the cap stops the file and not the logger.
  EXPECT_NE(console.find("line 499 "), std::string::npos);
  const std::string file = read_all(only_daily_file(logs));
  // The margin of 200 bytes on either side leaves room for the capped message above the limit and
  // for a last line that no longer fitted below it.
  EXPECT_LE(file.size(), kCap + 200);
  EXPECT_GT(file.size(), kCap - 200);
  EXPECT_EQ(file.find("line 499 "), std::string::npos);
  const std::string capped = "Log capped: today's file reached its limit of 8192 bytes";
  ASSERT_NE(file.find(capped), std::string::npos) << file.substr(file.size() - 300);
  // The first and the last match are at the same place, so the message occurs once although
  // hundreds of lines came after it.
  EXPECT_EQ(file.find(capped), file.rfind(capped));

  // Started again the same day, the application adds to the full file only the line that
  // says why this run's lines are not there.
  testing::internal::CaptureStdout();
  {
    support::logging::Options options{logs, std::nullopt};
    options.max_daily_bytes = kCap;
    auto setup = support::logging::init(options);
    spdlog::info("after a restart");
  }
  testing::internal::GetCapturedStdout();
  const std::string restarted = read_all(only_daily_file(logs));
  // The old content must still be the start of the file: a restart appends and does not truncate.
  ASSERT_EQ(restarted.substr(0, file.size()), file);
  const std::string added = restarted.substr(file.size());
  EXPECT_NE(added.find("[warning] [velk_code] Log capped: today's file reached its limit of 8192 bytes earlier today"),
            std::string::npos)
      << added;
  // A single line feed means a single line, so neither the start line of this run nor "after a
  // restart" was added.
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
}

// A sign-out removes the logs folder; what is logged afterwards goes to a new file in a new
// private folder, not to the removed file.
TEST(LoggingInit, AfterASignOutTheLogIsWrittenToAFileThatExists) {
  kit::TempHome home;
  const auto logs = support::paths::logs_dir();
  testing::internal::CaptureStdout();
  // The parent of the logs folder is passed as the application's own folder, as in the tests of
  // private folders above.
  auto setup = support::logging::init({logs, std::nullopt, logs.parent_path()});
  ASSERT_TRUE(setup.file_logging);
  spdlog::info("before the sign-out");
  logfs::create_directories(support::paths::velk_base_dir() / "0");
  (void)quorrel::services::storage::wipe_data_directory();
  // The logger was set up before the wipe. On POSIX systems an open file that has been removed
  // still accepts writes, which vanish when it is closed, so this line survives only if the logger
  // notices and opens a new file.
  spdlog::info("after the sign-out");
  // The file is read while `setup` is still in scope, so the queued lines have to be written out
  // here and not at the end of the test.
  setup.guard.release();
  testing::internal::GetCapturedStdout();
  const auto daily = only_daily_file(logs);
  ASSERT_FALSE(daily.empty()) << "no log file after the sign-out";
  const std::string file = read_all(daily);
  EXPECT_NE(file.find("after the sign-out"), std::string::npos) << file;
  // Shows that this is a new file and not the removed one brought back.
  EXPECT_EQ(file.find("before the sign-out"), std::string::npos) << file;
  EXPECT_EQ(kit::mode_of(logs), 0700u);
  EXPECT_EQ(kit::mode_of(daily), 0600u);
}


// The day's file follows the clock both ways: after a clock that ran two days ahead is set
// back, the day's lines go to that day's file again, not on into the later day's.
TEST(LoggingInit, AClockSetBackWritesToItsOwnDaysFileAgain) {
  kit::TempDir dir;
  const auto logs = dir.path() / "logs";
  // Noon, ten days on: far from midnight and from the day the start line is written to.
  std::tm noon{};
  const std::time_t now = std::time(nullptr);
  ::localtime_r(&now, &noon);
  // May run past the end of the month; mktime carries it over, so the 35th of January becomes the
  // 4th of February.
  noon.tm_mday += 10;
  noon.tm_hour = 12;
  noon.tm_min = noon.tm_sec = 0;
  // Lets mktime work out whether daylight saving time applies on the new date, which may differ
  // from today.
  noon.tm_isdst = -1;
  const auto day = std::chrono::system_clock::from_time_t(std::mktime(&noon));
  // Names the file for a given time by its local date. only_daily_file would not do here, since
  // this test leaves several daily files.
  const auto file_of = [&](std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char name[32];
    std::strftime(name, sizeof name, "ostrel.log.%Y-%m-%d", &local);
    return logs / name;
  };
  testing::internal::CaptureStdout();
  {
    // The start line carries the present time and goes to today's file, so it does not touch the
    // two files checked below.
    auto setup = support::logging::init({logs, std::nullopt});
    ASSERT_TRUE(setup.file_logging);
    auto logger = spdlog::default_logger();
    // This overload takes the time of the message from the caller, so the test can move the clock
    // without waiting or changing the system's.
    logger->log(day, spdlog::source_loc{}, spdlog::level::info, "first on the day");
    // From noon, 48 hours lead to the second day after, even if a clock change shifts the hour to
    // 11 or 13.
    logger->log(day + 48h, spdlog::source_loc{}, spdlog::level::info, "second two days ahead");
    logger->log(day, spdlog::source_loc{}, spdlog::level::info, "third after the clock is set back");
  }
  testing::internal::GetCapturedStdout();
  const std::string on_the_day = read_all(file_of(day));
  const std::string ahead = read_all(file_of(day + 48h));
  EXPECT_NE(on_the_day.find("first on the day"), std::string::npos) << on_the_day;
  EXPECT_NE(ahead.find("second two days ahead"), std::string::npos) << ahead;
  // Found next to the first line, so going back to an earlier day's file has to append to it;
  // opening it afresh would have lost "first on the day".
  EXPECT_NE(on_the_day.find("third after the clock is set back"), std::string::npos) << on_the_day;
  EXPECT_EQ(ahead.find("third"), std::string::npos) << ahead;
}

}  // namespace
