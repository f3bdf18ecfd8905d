// Event hub: server-sent-event frames queued per connected front-end stream.
#include "shell/events.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace shell {

// Fans named events out to the connected streams. emit renders an event and appends the frame to
// each open subscription's queue, which the stream's side drains with next. The hub's mutex guards
// the list, the kept project frame and the closed flag; each subscription has its own mutex, taken
// after the hub's where both are needed. A stream ends when its open flag turns false; next wakes
// for that too and still returns what is queued. An overflowed stream stays listed until it is
// unsubscribed, evicted or the hub closes.
std::vector<std::string> EventHub::Subscription::next(std::chrono::milliseconds timeout,
                                                      bool& open) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || !open_; });
  std::vector<std::string> out(std::make_move_iterator(frames_.begin()),
                               std::make_move_iterator(frames_.end()));
  frames_.clear();
  open = open_;
  return out;
}

std::string EventHub::frame(const std::string& name, const nlohmann::json& payload) {
  // Invalid UTF-8 is replaced when dumping instead of throwing, so one bad string does not lose
  // the event.
  nlohmann::json message = {{"event", name}, {"payload", payload}};
  // Compact JSON has no line breaks, so one data line carries the whole event.
  return "data: " + message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n\n";
}

support::Status EventHub::emit(const std::string& name, const nlohmann::json& payload) {
  std::string text;
  try {
    text = frame(name, payload);
  } catch (const std::exception& e) {
    return support::make_error("cannot serialise event {}: {}", name, e.what());
  }
  std::lock_guard lock(mutex_);
  if (closed_) return support::make_error("cannot emit {}: the event channel is closed", name);
  if (name == PROJECT_CHANGED) current_project_ = frame(CURRENT_PROJECT, payload);
  for (const auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mutex_);
    if (!sub->open_) continue;
    // With 4096 frames waiting, the next event is not queued: the backlog is dropped and the
    // stream ends.
    if (sub->frames_.size() >= MAX_QUEUED) {
      spdlog::warn("An event stream fell {} events behind and was disconnected", MAX_QUEUED);
      sub->open_ = false;
      sub->frames_.clear();
    } else {
      sub->frames_.push_back(text);
    }
    sub->cv_.notify_all();
  }
  return support::ok_status();
}

void EventHub::keep_current_project(const nlohmann::json& project) {
  std::string text;
  try {
    text = frame(CURRENT_PROJECT, project);
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!closed_) current_project_ = std::move(text);
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe(std::size_t most) {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  // A closed hub hands back an already ended subscription, not null, so the first next returns at
  // once with open false.
  if (closed_) {
    sub->open_ = false;
    return sub;
  }
  // The oldest streams end to make room; their clients reconnect.
  while (most > 0 && subs_.size() >= most) {
    {
      // Scoped so that this lock is released before the erase, which may destroy the subscription
      // and its mutex.
      std::lock_guard sub_lock(subs_.front()->mutex_);
      subs_.front()->open_ = false;
      subs_.front()->cv_.notify_all();
    }
    subs_.erase(subs_.begin());
  }
  // No subscription lock is needed yet, as nothing else can reach sub before it is listed.
  if (!current_project_.empty()) sub->frames_.push_back(current_project_);
  subs_.push_back(sub);
  return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mutex_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mutex_);
    sub->open_ = false;
    sub->cv_.notify_all();
  }
  subs_.clear();
}

}  // namespace shell
