#include "quorrel/services/orchestration_broadcast.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace quorrel::services::orchestration_broadcast {

OrchestrationBroadcaster::OrchestrationBroadcaster(support::Broadcast<nlohmann::json> sender, MonotonicClock now)
    : sender_(std::move(sender)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

bool OrchestrationBroadcaster::send_debounced(const std::string& key, nlohmann::json event) {
  // Taken before the lock, so of two callers racing on one key at most one gets through.
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    auto it = last_sent_.find(key);
    if (it != last_sent_.end() && now - it->second < DEBOUNCE_WINDOW) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count();
      spdlog::debug("orchestration-broadcast: suppressed key='{}' (last sent {}s ago, window={}s)", key, elapsed,
                    DEBOUNCE_WINDOW.count());
      return false;
    }
    last_sent_.insert_or_assign(key, now);
  }
  // Nobody listening is not an error: the event is lost and the key stays stamped.
  sender_.send(std::move(event));
  return true;
}

}  // namespace quorrel::services::orchestration_broadcast
