// Inputs and steps of the engine's periodic background sync.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "quorrel/channels.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
class PendingSyncQueue;
}  // namespace quorrel::services::api
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::agents::orchestration_broadcast {
class OrchestrationBroadcaster;
}

// The engine's periodic background sync: HEAD tracking, diff uploads, the daily log
// clean-up, replay of failed cloud writes and due feature-catalog extends.
namespace quorrel::sync_timer {

// What one incremental feature-catalog build reports.
struct FeatureExtendOutcome {
  std::size_t features = 0;
  std::size_t drift_spin_offs = 0;
  std::size_t forced_fallbacks = 0;
};

// Runs the incremental feature-catalog build of one origin ("Updating features") to its end.
class FeatureExtender {
 public:
  virtual ~FeatureExtender() = default;
  virtual support::Result<FeatureExtendOutcome> extend(const std::string& origin) = 0;
};

// Tells editors that a repository's HEAD moved.
using HeadBroadcast = std::function<support::Status(
    const std::string& origin, const std::string& old_head, const std::string& new_head,
    const std::string& workspace_root, const std::string& reason)>;

// Sends each move on the engine's channel, which the bridge forwards; fails with "The bridge
// is not running" while nobody subscribes to it.
HeadBroadcast head_broadcast_on(support::Broadcast<channels::HeadChanged> channel);

struct SyncTimerInputs {
  std::chrono::milliseconds interval{60000};
  std::shared_ptr<services::api::ApiService> api;
  std::shared_ptr<services::repo::RepoService> repo;
  HeadBroadcast broadcast_head_changed;
  std::shared_ptr<services::api::PendingSyncQueue> pending;
  std::shared_ptr<services::agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration;
  // None until the feature catalog can be built: the feature-extend step then does nothing.
  std::shared_ptr<FeatureExtender> feature_extender;
  // The daily log clean-up; by default the process-wide one.
  std::function<void()> cleanup_logs;
  // The wall clock of the feature-extend times; by default the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits between ticks; false when a stop was requested. Default: runtime::sleep_for.
  std::function<bool(const std::stop_token&, std::chrono::milliseconds)> sleep;
};

// Waits one interval, runs a tick, and again, until the stop is requested.
void start_periodic_sync(const SyncTimerInputs& inputs, const std::stop_token& stop);

// One tick: skipped while signed out; otherwise HEAD tracking, diff sync, log clean-up,
// pending-sync replay and feature extends, each going on past the failures of its items.
void run_tick(const SyncTimerInputs& inputs, const std::stop_token& stop = {});

void check_head_changes(const SyncTimerInputs& inputs, const std::stop_token& stop = {});
void sync_project_diffs(const SyncTimerInputs& inputs, const std::stop_token& stop = {});
void drain_pending_sync_queue(const SyncTimerInputs& inputs);
void run_feature_extends_if_due(const SyncTimerInputs& inputs, const std::stop_token& stop = {});
void run_extend_and_log(const SyncTimerInputs& inputs, const std::string& origin);

// True for an origin other than "" and "local".
bool has_remote_origin(const std::string& origin);

}  // namespace quorrel::sync_timer
