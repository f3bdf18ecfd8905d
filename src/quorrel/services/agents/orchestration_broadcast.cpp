// Keyed, debounced sending of orchestration events, with delayed delivery of the latest.
#include "quorrel/services/agents/orchestration_broadcast.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace quorrel::services::agents::orchestration_broadcast {

struct OrchestrationBroadcaster::Latest {
  Latest(support::Broadcast<nlohmann::json> s, MonotonicClock n) : sender(std::move(s)), now(std::move(n)) {}
  support::Broadcast<nlohmann::json> sender;
  MonotonicClock now;
  std::mutex mu;
  Scheduler scheduler;                                                  // guarded by mu
  std::map<std::string, std::chrono::steady_clock::time_point> last_sent;  // guarded by mu
  std::map<std::string, nlohmann::json> waiting;                         // guarded by mu

  static void deliver(const std::weak_ptr<Latest>& weak, const std::string& key) {
    auto self = weak.lock();
    if (!self) return;
    nlohmann::json event;
    {
      std::lock_guard lock(self->mu);
      auto it = self->waiting.find(key);
      if (it == self->waiting.end()) return;
      event = std::move(it->second);
      self->waiting.erase(it);
      self->last_sent.insert_or_assign(key, self->now());
    }
    self->sender.send(std::move(event));
  }
};

OrchestrationBroadcaster::OrchestrationBroadcaster(support::Broadcast<nlohmann::json> sender, MonotonicClock now)
    : sender_(std::move(sender)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  latest_ = std::make_shared<Latest>(sender_, now_);
}

void OrchestrationBroadcaster::set_scheduler(Scheduler scheduler) {
  std::lock_guard lock(latest_->mu);
  latest_->scheduler = std::move(scheduler);
}

bool OrchestrationBroadcaster::send_debounced_latest(const std::string& key, nlohmann::json event) {
  const auto now = latest_->now();
  Scheduler scheduler;
  std::chrono::steady_clock::duration delay{};
  {
    std::lock_guard lock(latest_->mu);
    // A delivery is already scheduled for the key: the newer event replaces the waiting one.
    if (auto waiting = latest_->waiting.find(key); waiting != latest_->waiting.end()) {
      waiting->second = std::move(event);
      return false;
    }
    auto it = latest_->last_sent.find(key);
    if (it == latest_->last_sent.end() || now - it->second >= DEBOUNCE_WINDOW) {
      latest_->last_sent.insert_or_assign(key, now);
    } else {
      if (!latest_->scheduler) {
        spdlog::debug("orchestration-broadcast: suppressed key='{}' (no scheduler)", key);
        return false;
      }
      delay = DEBOUNCE_WINDOW - (now - it->second);
      latest_->waiting.emplace(key, std::move(event));
      scheduler = latest_->scheduler;
    }
  }
  if (scheduler) {
    spdlog::debug("orchestration-broadcast: key='{}' waits for the end of its window", key);
    scheduler(delay, [weak = std::weak_ptr<Latest>(latest_), key] { Latest::deliver(weak, key); });
    return false;
  }
  latest_->sender.send(std::move(event));
  return true;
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

void OrchestrationBroadcaster::send_now(nlohmann::json event) { sender_.send(std::move(event)); }

void OrchestrationBroadcaster::clear() {
  {
    std::lock_guard lock(mu_);
    last_sent_.clear();
  }
  // A delivery already scheduled finds nothing waiting and sends nothing.
  std::lock_guard lock(latest_->mu);
  latest_->last_sent.clear();
  latest_->waiting.clear();
}

std::size_t OrchestrationBroadcaster::size() const {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n += last_sent_.size();
  }
  std::lock_guard lock(latest_->mu);
  return n + latest_->last_sent.size() + latest_->waiting.size();
}

}  // namespace quorrel::services::agents::orchestration_broadcast
