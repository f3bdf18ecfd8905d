// Registration and expiry of pending extension requests.
#include "extension/request_tracker.hpp"

namespace extension::request_tracker {

void RequestTracker::register_request(const std::string& request_id,
                                      const std::string& extension_id) {
  pending_[request_id] = PendingRequest{extension_id, request_id, Clock::now()};
}

std::vector<std::string> RequestTracker::cleanup_expired(Clock::duration max_age) {
  return cleanup_expired_at(Clock::now(), max_age);
}

std::vector<std::string> RequestTracker::cleanup_expired_at(Clock::time_point now,
                                                            Clock::duration max_age) {
  std::vector<std::string> removed;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The comparison is strict: with a max_age of 30 s, an entry exactly 30 s old stays and goes
    // only once it is older.
    if (now - it->second.started_at > max_age) {
      removed.push_back(it->first);
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns; the id
      // was copied out before that.
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace extension::request_tracker
