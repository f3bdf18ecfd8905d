// Removal of week-old log files, run at most once a day from the sync timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

namespace quorrel::services::api {

// Deletes old log files (the rule of support::logging::remove_old_logs), at most once per day.
class LogCleanup {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Folders: `logs` in the data directory of $HOME (else $USERPROFILE), and the
  // application's own log folder. By default the system clock.
  explicit LogCleanup(Clock now = {});

  // Runs when a day has passed since the last run (the first call always runs); the last-run
  // time is set before anything else, so a failing run is not repeated the same day. Returns
  // the number of files deleted.
  std::size_t run_if_needed();

  // The folders looked at, for the current environment.
  static std::vector<std::filesystem::path> folders();

  // Deletes the old log files directly inside `folder`; errors are skipped silently.
  static std::size_t clean_folder(const std::filesystem::path& folder,
                                  std::chrono::system_clock::time_point now);

 private:
  Clock now_;
  std::mutex mu_;
  std::int64_t last_run_ = 0;  // Unix seconds
};

// The process-wide clean-up run by the sync timer on each tick.
void cleanup_old_logs_if_needed();

}  // namespace quorrel::services::api
