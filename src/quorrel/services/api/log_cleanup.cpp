// Daily removal of old log files from the known log folders.
#include "quorrel/services/api/log_cleanup.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <system_error>

#include "support/logging.hpp"
#include "support/paths.hpp"

namespace quorrel::services::api {

namespace {

// Deletes old log files from at most two folders, no more than once per 86400 seconds for each
// LogCleanup. run_if_needed holds the mutex through both the time check and the deletion, and one
// static object serves the process.
constexpr std::int64_t kOncePerSeconds = 86400;

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

LogCleanup::LogCleanup(Clock now) : now_(std::move(now)) {
  // Calling an empty std::function would throw, so the system clock fills in.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::vector<std::filesystem::path> LogCleanup::folders() {
  std::vector<std::filesystem::path> out;
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home != nullptr) out.push_back(std::filesystem::path(home) / ".velk-code" / "logs");
  // The daily files of the application's own log.
  auto own = support::paths::logs_dir();
  // Skips the second folder when both paths are equal, so it is not scanned twice.
  if (out.empty() || own != out.front()) out.push_back(std::move(own));
  return out;
}

std::size_t LogCleanup::clean_folder(const std::filesystem::path& folder,
                                     std::chrono::system_clock::time_point now) {
  std::error_code listing;
  return support::logging::remove_old_logs(folder, std::chrono::file_clock::from_sys(now), listing);
}

std::size_t LogCleanup::run_if_needed() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  const std::int64_t now_s = unix_seconds(now);
  // Zero means no run yet. After a run at second 1000, calls return 0 until second 87400.
  if (last_run_ != 0 && now_s - last_run_ < kOncePerSeconds) return 0;
  last_run_ = now_s;

  std::size_t deleted = 0;
  for (const auto& folder : folders()) deleted += clean_folder(folder, now);
  if (deleted > 0) spdlog::info("SYNC_TIMER: Cleaned up {} old log file(s)", deleted);
  return deleted;
}

void cleanup_old_logs_if_needed() {
  // Static, so the last-run time survives between ticks.
  static LogCleanup cleanup;
  cleanup.run_if_needed();
}

}  // namespace quorrel::services::api
