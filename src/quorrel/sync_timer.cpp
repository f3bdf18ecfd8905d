// Periodic sync tick: HEAD tracking, diff uploads, log clean-up, replays, feature extends.
#include "quorrel/sync_timer.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/log_cleanup.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/repo/repo_service.hpp"

namespace quorrel::sync_timer {

namespace {

// Turns the extend interval from days into the seconds now_seconds() counts in: 3 days become
// 259200.
constexpr std::int64_t kDaySeconds = 86400;
// The least age of a pending mark before its extend runs: one set at 1000 is passed over at 1029
// and taken at 1030.
constexpr std::int64_t kOnCompletionDelaySeconds = 30;

// For log lines only; a hash shorter than seven characters comes back whole.
std::string short_sha(const std::string& sha) { return sha.substr(0, std::min<std::size_t>(7, sha.size())); }

// A clock given in the inputs replaces the system clock. The result is whole seconds since the
// epoch, the unit in which the extend stamps and pending marks are compared.
std::int64_t now_seconds(const SyncTimerInputs& inputs) {
  const auto now = inputs.now ? inputs.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// One step must not end the tick, nor the task.
template <typename F>
void guarded(const char* step, F&& body) {
  // A step that throws halfway drops its remaining projects for this tick only; the next tick
  // walks the list from the start again.
  try {
    body();
  } catch (const std::exception& e) {
    spdlog::warn("SYNC_TIMER: {} failed: {}", step, e.what());
  } catch (...) {
    spdlog::warn("SYNC_TIMER: {} failed", step);
  }
}

// The tick's session ended while a step waited (git, the cloud, a model): the rest of the
// tick is not done for the next user.
bool session_ended(const SyncTimerInputs& inputs) { return inputs.api && !inputs.api->working_sign_in_current(); }

}  // namespace

// Projects with an empty or "local" origin are passed over by HEAD tracking and by both
// feature-extend modes.
bool has_remote_origin(const std::string& origin) { return !origin.empty() && origin != "local"; }

// The returned function owns its sender, so it does not depend on the caller's copy. A send that
// reaches nobody returns 0 and becomes an error, which check_head_changes() logs before going on.
HeadBroadcast head_broadcast_on(support::Broadcast<channels::HeadChanged> channel) {
  return [channel = std::move(channel)](const std::string& origin, const std::string& old_head,
                                        const std::string& new_head, const std::string& root,
                                        const std::string& reason) -> support::Status {
    if (channel.send(channels::HeadChanged{origin, old_head, new_head, root, reason}) == 0) {
      return support::Error("The bridge is not running");
    }
    return {};
  };
}

// Holds the calling thread until a stop. Ticks never overlap, and the wait starts after a tick
// ends: with a 60 s interval and a 10 s tick, starts are 70 s apart.
void start_periodic_sync(const SyncTimerInputs& inputs, const std::stop_token& stop) {
  spdlog::info("SYNC_TIMER: Periodic sync timer started (interval: {}ms)", inputs.interval.count());
  const auto sleep = inputs.sleep ? inputs.sleep
                                  : [](const std::stop_token& s, std::chrono::milliseconds d) {
                                      return runtime::sleep_for(s, d);
                                    };
  // The first tick comes one interval after the start.
  while (sleep(stop, inputs.interval)) {
    // A stop may arrive just as the sleep ends normally, so it is looked at once more before a
    // tick begins.
    if (stop.stop_requested()) return;
    run_tick(inputs, stop);
  }
}

// Steps run one after another on this thread. A step that gave up early returns just like one that
// finished, and guarded() hides exceptions, so over() is asked again after each step instead of
// relying on a result.
void run_tick(const SyncTimerInputs& inputs, const std::stop_token& stop) {
  if (!inputs.api || !inputs.api->is_authenticated()) {
    spdlog::info("SYNC_TIMER: Skipping sync - not authenticated");
    return;
  }
  spdlog::info("SYNC_TIMER: Running periodic sync");
  // The whole tick works for the session it began in: its cloud calls take that session's
  // token or none, and it stops once that session has ended.
  const services::api::WorkSession work = services::api::WorkSession::here(inputs.api);
  // The scope has to be a named local: an unnamed temporary would be destroyed on this line,
  // before the first step ran.
  const services::api::WorkSession::Scope bound(work);
  const auto over = [&] { return stop.stop_requested() || !work.current(); };
  guarded("HEAD tracking", [&] { check_head_changes(inputs, stop); });
  if (over()) return;
  guarded("Diff sync", [&] { sync_project_diffs(inputs, stop); });
  if (over()) return;
  guarded("Log clean-up", [&] {
    // A given clean-up replaces the built-in one; the two do not both run.
    if (inputs.cleanup_logs) {
      inputs.cleanup_logs();
    } else {
      services::api::cleanup_old_logs_if_needed();
    }
  });
  if (over()) return;
  if (inputs.pending && !inputs.pending->is_empty()) {
    guarded("Pending-sync drain", [&] { drain_pending_sync_queue(inputs); });
  }
  if (over()) return;
  guarded("Feature extends", [&] { run_feature_extends_if_due(inputs, stop); });
  spdlog::info("SYNC_TIMER: Periodic sync completed");
}

// Compares each project's stored HEAD with the one in its repository. A project that fails is
// logged and passed over, so it does not keep the others from being checked.
void check_head_changes(const SyncTimerInputs& inputs, const std::stop_token& stop) {
  if (!inputs.repo) return;
  for (const auto& project : inputs.repo->get_projects()) {
    if (stop.stop_requested() || session_ended(inputs)) return;
    if (!has_remote_origin(project.origin)) continue;
    auto head = inputs.repo->get_current_head(project.id);
    // The stored HEAD is left as it was, so a move missed now is still found by a later tick that
    // can read HEAD.
    if (!head.ok()) {
      spdlog::warn("SYNC_TIMER: Failed to get HEAD for project {}: {}", project.id,
                   head.error().message());
      continue;
    }
    const std::string old_head = project.head.value_or("");
    // A missing and an empty stored HEAD both mean a first sighting: the value is recorded without
    // a broadcast, since there is no old HEAD to announce a move from.
    if (old_head.empty()) {
      if (auto st = inputs.repo->update_project_head(project.id, *head); !st.ok()) {
        spdlog::warn("SYNC_TIMER: Failed to store initial HEAD for {}: {}", project.id,
                     st.error().message());
      }
      continue;
    }
    if (old_head == *head) continue;

    spdlog::info("SYNC_TIMER: HEAD changed for {} ({} \u2192 {})", project.origin,
                 short_sha(old_head), short_sha(*head));
    if (inputs.broadcast_head_changed) {
      auto sent = inputs.broadcast_head_changed(project.origin, old_head, *head,
                                                services::repo::path_text(project.root), "sync");
      if (!sent.ok()) {
        spdlog::warn("SYNC_TIMER: Failed to broadcast HEAD change for {}: {}", project.origin,
                     sent.error().message());
      }
    }
    // Recorded even when the broadcast failed, so one move is announced once.
    if (auto st = inputs.repo->update_project_head(project.id, *head); !st.ok()) {
      // While the old HEAD stays stored, the next tick sees the same move and announces it again.
      spdlog::warn("SYNC_TIMER: Failed to update stored HEAD for {}: {}", project.id,
                   st.error().message());
    }
  }
}

void sync_project_diffs(const SyncTimerInputs& inputs, const std::stop_token& stop) {
  if (!inputs.repo) return;
  const auto projects = inputs.repo->get_syncable_projects();
  if (projects.empty()) return;
  spdlog::info("SYNC_TIMER: Syncing diffs for {} projects", projects.size());
  for (const auto& project : projects) {
    if (stop.stop_requested() || session_ended(inputs)) return;
    // Without a cSHA the server-event listener uploads once the cloud service announces one.
    if (!project.csha) continue;
    // An ok status covers both "sent" and "nothing to send"; this flag tells them apart, and
    // starts false so that an untouched flag counts as nothing sent.
    bool uploaded = false;
    if (auto sent = inputs.repo->send_project_diffs(project.id, "sync-timer", false, &uploaded); !sent.ok()) {
      spdlog::warn("SYNC_TIMER: Failed to sync diffs for project {}: {}", project.id,
                   sent.error().message());
    } else if (uploaded) {
      spdlog::info("SYNC_TIMER: Synced diffs for project {}", project.id);
    } else {
      // Throttled, unchanged, or another upload of the project running: nothing was sent.
      spdlog::debug("SYNC_TIMER: No diffs sent for project {}", project.id);
    }
  }
}

void drain_pending_sync_queue(const SyncTimerInputs& inputs) {
  if (!inputs.pending || !inputs.api) return;
  const auto outcome = inputs.pending->drain_attempt(*inputs.api);
  // Read after the drain, so it is what still waits in the queue, not the number of failed
  // attempts.
  const std::size_t remaining = inputs.pending->len();
  spdlog::info("SYNC_TIMER: pending-sync drain \u2014 succeeded: {}, failed: {}, remaining: {}",
               outcome.succeeded, outcome.failed, remaining);
  // Listeners hear of a recovery only when at least one write got through; a drain in which all
  // fail is just logged.
  if (outcome.succeeded > 0 && inputs.orchestration) {
    inputs.orchestration->send_debounced(
        "orchestration:api-sync-recovered",
        nlohmann::json{{"type", "orchestration:api-sync-recovered"},
                       {"succeeded", outcome.succeeded},
                       {"remaining", remaining}});
  }
}

// The time is read once, so every project in the pass is judged and stamped by the same moment,
// however long the extends take. A mode other than the two below does nothing.
void run_feature_extends_if_due(const SyncTimerInputs& inputs, const std::stop_token& stop) {
  if (!inputs.api || !inputs.repo) return;
  if (!inputs.feature_extender) return;  // nothing can build a catalog yet
  const auto [mode, interval_days] = inputs.api->get_feature_extend_mode();
  const std::int64_t now = now_seconds(inputs);

  if (mode == "debounced") {
    // An interval of zero or less counts as one day; otherwise each tick would find every project
    // due.
    const std::int64_t period = std::max<std::int64_t>(interval_days, 1) * kDaySeconds;
    for (const auto& project : inputs.repo->get_projects()) {
      if (stop.stop_requested() || session_ended(inputs)) return;
      if (!has_remote_origin(project.origin)) continue;
      const auto last = inputs.api->get_feature_extend_last_run(project.origin);
      // A project with no recorded run is due at once. With a one-day interval, a run 86399
      // seconds ago is passed over and one 86400 seconds ago is due.
      if (last && now - *last < period) continue;
      // Stamped before the run, so a failing extend waits a full period instead of being tried
      // each tick. A failed stamp does not hold the run back.
      if (auto st = inputs.api->set_feature_extend_last_run(project.origin, now); !st.ok()) {
        spdlog::warn("SYNC_TIMER: failed to stamp feature-extend time for {}: {}", project.origin,
                     st.error().message());
      }
      spdlog::info("SYNC_TIMER: debounced feature extend due for {}", project.origin);
      run_extend_and_log(inputs, project.origin);
    }
  } else if (mode == "on-completion") {
    for (const auto& project : inputs.repo->get_projects()) {
      if (stop.stop_requested() || session_ended(inputs)) return;
      if (!has_remote_origin(project.origin)) continue;
      const auto pending = inputs.api->get_feature_extend_pending(project.origin);
      if (!pending || now - *pending < kOnCompletionDelaySeconds) continue;
      // Cleared before the extend, so a mark set while it runs is kept for a later tick. A failed
      // extend is therefore not retried until the project is marked again.
      if (auto st = inputs.api->clear_feature_extend_pending(project.origin); !st.ok()) {
        spdlog::warn("SYNC_TIMER: failed to clear pending feature-extend for {}: {}",
                     project.origin, st.error().message());
      }
      // The run is stamped in this mode too, so after a switch to "debounced" the period counts
      // from it.
      if (auto st = inputs.api->set_feature_extend_last_run(project.origin, now); !st.ok()) {
        spdlog::warn("SYNC_TIMER: failed to stamp feature-extend time for {}: {}", project.origin,
                     st.error().message());
      }
      spdlog::info("SYNC_TIMER: on-completion feature extend due for {}", project.origin);
      run_extend_and_log(inputs, project.origin);
    }
  }
}

// Failures end in the log and are not returned, so the caller's loop goes on to its next project.
void run_extend_and_log(const SyncTimerInputs& inputs, const std::string& origin) {
  if (!inputs.feature_extender) return;
  // Starts as an error only to have a value before the try; extend() or the handler replaces it.
  // An exception not derived from std::exception passes through to guarded() and ends the pass for
  // the remaining projects.
  support::Result<FeatureExtendOutcome> outcome = support::Error("");
  try {
    outcome = inputs.feature_extender->extend(origin);
  } catch (const std::exception& e) {
    outcome = support::Error(e.what());
  }
  if (!outcome.ok()) {
    spdlog::warn("SYNC_TIMER: feature extend failed for {}: {}", origin, outcome.error().message());
    return;
  }
  spdlog::info("SYNC_TIMER: feature extend for {} \u2192 {} features ({} drift, {} fallback)",
               origin, outcome->features, outcome->drift_spin_offs, outcome->forced_fallbacks);
}

}  // namespace quorrel::sync_timer
