#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/broadcast.hpp"

namespace quorrel::services::orchestration_broadcast {

// A second event with the same key within this window is dropped.
inline constexpr std::chrono::seconds DEBOUNCE_WINDOW{30};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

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

 private:
  support::Broadcast<nlohmann::json> sender_;
  MonotonicClock now_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_sent_;  // guarded by mu_
};

}  // namespace quorrel::services::orchestration_broadcast
