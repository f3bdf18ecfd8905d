// Keyed, debounced sender of orchestration events to the front end and clients.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/broadcast.hpp"

namespace quorrel::services::agents::orchestration_broadcast {

// A second event with the same key within this window is dropped.
inline constexpr std::chrono::seconds DEBOUNCE_WINDOW{30};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Runs the work once after the delay, on some other thread; the engine's run time in the
// application.
using Scheduler = std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>;

// Keyed, debounced sender of orchestration events to the front end and connected clients.
// Background work reports recurring happenings through it without swamping the front end.
// The window runs from the last event actually sent for a key; keys are kept for the whole
// run. Shared; callable from any thread.
class OrchestrationBroadcaster {
 public:
  // `sender` is a clone of the engine's server-sync sender, so events reach its readers.
  // `now` replaces the monotonic clock (tests); steady_clock when empty.
  explicit OrchestrationBroadcaster(support::Broadcast<nlohmann::json> sender, MonotonicClock now = {});

  // Sends the event unless one with the same key was sent less than the window ago. True when
  // sent (also when nobody listens; the key is stamped either way), false when suppressed.
  bool send_debounced(const std::string& key, nlohmann::json event);

  // Sends the event at once, whatever was sent before: for notices that must never be
  // suppressed. Stamps no key.
  void send_now(nlohmann::json event);

  // Debounced without loss: within the window of a key the latest event waits and is sent
  // when the window ends. True when sent at once. Without a scheduler a waiting event is
  // dropped, as with send_debounced.
  bool send_debounced_latest(const std::string& key, nlohmann::json event);
  void set_scheduler(Scheduler scheduler);

  // Forgets every stamped key and drops the events waiting for their window (a sign-out or a
  // change of user): none of them is delivered.
  void clear();
  // Stamped keys and waiting events.
  std::size_t size() const;

  struct Latest;

 private:
  support::Broadcast<nlohmann::json> sender_;
  MonotonicClock now_;
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_sent_;  // guarded by mu_
  // Shared with scheduled deliveries, which may outlive the broadcaster.
  std::shared_ptr<Latest> latest_;
};

}  // namespace quorrel::services::agents::orchestration_broadcast
