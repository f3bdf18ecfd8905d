// Logging set-up: level filter parsing, daily log files and removal of old ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

// Console and daily-file logging of the process, set up once at the start of `run`.
namespace app::logging {

// Files older than this (strictly) with the extension "log" are removed at start-up.
inline constexpr std::chrono::seconds LOG_MAX_AGE{604800};
// Prefix of the daily files; the date follows after a dot, so they never match ".log".
inline constexpr std::string_view DAILY_PREFIX = "ostrel.log";

// Deletes the files of `dir` whose extension is exactly "log" and whose age at `now` is
// greater than LOG_MAX_AGE; returns how many were deleted. Prints the listing failure to
// standard error and the count (when above 0) to standard output.
std::size_t cleanup_old_logs(const std::filesystem::path& dir,
                             std::filesystem::file_time_type now);

// The filter: every logger at INFO unless the variable names a level for that target.
struct LogFilter {
  spdlog::level::level_enum global = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum> targets;
};

// Reads directives such as "debug,engine=trace": a plain level is replaced by INFO;
// "target=level" directives stay. Unreadable directives are ignored.
LogFilter parse_filter(const char* value);

// Keeps the file writer's worker thread alive; queued lines are written before it goes.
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
};

// Creates the folder, cleans old files, installs console (coloured) and, when possible,
// daily-file logging (no colours, written by a worker thread), then logs the INFO line.
Setup init(const Options& options);

// A logger for a target, sharing the process sinks and honouring the filter.
std::shared_ptr<spdlog::logger> target(const std::string& name);

}  // namespace app::logging
