// Background sweeper of quiet decision buckets, with its timings read from the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/broadcast.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::decisions::ephemeral_store {
class EphemeralStore;
}
namespace quorrel::services::decisions::distiller {
class DistillerService;
}
namespace quorrel::services::decisions::conflict_detector {
class ConflictDetector;
}
namespace quorrel::services::git::repo_mutex {
class RepoMutexRegistry;
}
namespace quorrel::services::agents::orchestration_broadcast {
class OrchestrationBroadcaster;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}
namespace quorrel::runtime {
class Runtime;
class TaskHandle;
}  // namespace quorrel::runtime

namespace quorrel::services::decisions::sweeper {

using Millis = std::chrono::milliseconds;

inline constexpr Millis DEFAULT_INTERVAL{1'800'000};
inline constexpr Millis DEFAULT_STALE_AFTER{14'400'000};
inline constexpr Millis DEFAULT_FINALIZE_AFTER{86'400'000};
// Shorter intervals would sweep back to back; they are refused.
inline constexpr Millis MIN_INTERVAL{1'000};

// VELK_SWEEPER_INTERVAL_MS: digits with an optional leading "+"; the default otherwise.
Millis parse_interval(std::optional<std::string_view> value);
// Hours as a decimal number, whole milliseconds; the default when unset, unreadable, negative
// or out of range.
Millis parse_hours(std::optional<std::string_view> value, Millis fallback, std::string_view variable);

Millis read_interval();
Millis read_stale_threshold();
Millis read_finalize_threshold();

// "1800s", "1.5s"
std::string format_interval(Millis interval);

struct SweeperDeps {
  std::shared_ptr<decisions::ephemeral_store::EphemeralStore> ephemeral;
  std::shared_ptr<decisions::distiller::DistillerService> distiller;
  std::shared_ptr<decisions::conflict_detector::ConflictDetector> detector;
  std::shared_ptr<git::repo_mutex::RepoMutexRegistry> repo_locks;
  std::shared_ptr<api::ApiService> api;
  std::shared_ptr<agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration;
  std::shared_ptr<repo::RepoService> repo;
  std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces;
  // The channel the broadcaster sends on, for events that are not debounced.
  std::optional<support::Broadcast<nlohmann::json>> channel;
  // Monotonic clock the bucket ages are measured with.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Wall clock that stamps what is sent to the cloud.
  std::function<std::chrono::system_clock::time_point()> wall;
  // How the loop waits between sweeps; false ends it.
  std::function<bool(const std::stop_token&, Millis)> sleep;
};

// Reports quiet buckets of captured decisions as stale and finalises those quiet for long.
class SweeperService {
 public:
  explicit SweeperService(SweeperDeps deps);

  // Starts the loop on the run time: a sweep after every interval.
  static runtime::TaskHandle spawn(const std::shared_ptr<SweeperService>& self, runtime::Runtime& rt);
  void run_loop(const std::stop_token& stop, Millis interval);

  void tick();
  void mark_stale(const std::string& intent_id, const std::string& origin, Millis age, std::size_t count);
  void broadcast_auto_finalized(const std::string& intent_id, const std::string& origin, std::size_t count);
  void auto_finalize(const std::string& intent_id, const std::string& origin);

 private:
  std::chrono::steady_clock::time_point now() const;

  SweeperDeps deps_;
};

}  // namespace quorrel::services::decisions::sweeper
