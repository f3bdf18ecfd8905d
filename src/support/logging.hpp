// Logging set-up: level filter parsing, daily log files and removal of old ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/common.h>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

// Console and daily-file logging of the process, set up once at the start of `run`.
namespace support::logging {

// Log files older than this (strictly) are removed, at start-up and once a day.
inline constexpr std::chrono::seconds LOG_MAX_AGE{604800};
// Prefix of the daily files; the date follows after a dot ("ostrel.log.2026-12-18").
inline constexpr std::string_view DAILY_PREFIX = "ostrel.log";
// The most a day's file grows to.
inline constexpr std::uint64_t DAILY_FILE_CAP = std::uint64_t{64} << 20;

// A log file's name: the extension exactly "log", or a daily file "ostrel.log.YYYY-MM-DD".
bool is_log_file_name(std::string_view name);

// The one rule of both clean-ups: deletes the plain files directly in `dir` whose name is a
// log file's and whose age at `now` is greater than LOG_MAX_AGE; returns how many were
// deleted. `listing` receives the failure to read the folder.
std::size_t remove_old_logs(const std::filesystem::path& dir, std::filesystem::file_time_type now,
                            std::error_code& listing);

// remove_old_logs at start-up; returns how many were deleted (`init` logs the count). Prints a
// listing failure to standard error: it comes before the log exists.
std::size_t cleanup_old_logs(const std::filesystem::path& dir,
                             std::filesystem::file_time_type now);

// The filter: every logger at INFO unless the variable names a level for that target.
struct LogFilter {
  spdlog::level::level_enum global = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum> targets;
};

// Reads directives such as "debug,engine=trace": a plain level is every target's level,
// "target=level" directives set one target's. Unreadable directives are ignored.
LogFilter parse_filter(const char* value);

// Keeps the daily file's writer (a job on a kept thread) going; queued lines are written
// before it ends.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<spdlog::sinks::sink> file_sink);
  ~Guard();
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;

  // Writes the queued lines and stops the writer; later lines go to the console only.
  void release();

 private:
  std::shared_ptr<spdlog::sinks::sink> file_sink_;
};

struct Setup {
  Guard guard;
  bool file_logging = false;
  std::filesystem::path dir;
};

struct Options {
  std::filesystem::path dir;
  // SPDLOG_LEVEL's value; nothing when unset.
  std::optional<std::string> filter;
  // The application's own folder that holds `dir`, made private as well; empty for none.
  std::filesystem::path app_dir{};
  // A day's file stops growing here; the console still gets every line.
  std::uint64_t max_daily_bytes = DAILY_FILE_CAP;
  // The running version, named by the first line; none when empty.
  std::string version{};
};

// Creates the folder (and the application's folder above it) private to the user, cleans old
// files, installs console (coloured only on a terminal, never with NO_COLOR) and, when
// possible, daily-file logging (no colours, written by a job on a kept thread, capped per day,
// never through a link), then logs the version, the INFO line and the clean-up's count.
Setup init(const Options& options);

// Keeps the daily file's writer away from the file for its scope, while the log folder is
// removed: lines wait in the queue meanwhile and then go to a new file in a new folder.
class FileHold {
 public:
  FileHold();
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// One line for the daily file alone: for what is already said on the console another way.
void to_file_only(spdlog::level::level_enum level, std::string_view text);

// A logger for a target, sharing the process sinks and honouring the filter.
std::shared_ptr<spdlog::logger> target(const std::string& name);

}  // namespace support::logging
