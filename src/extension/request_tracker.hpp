// Requests sent to extensions, kept by message id until they expire.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Requests sent to extensions, remembered by their message id until they expire.
namespace extension::request_tracker {

struct PendingRequest {
  std::string extension_id;
  std::string request_id;
  std::chrono::steady_clock::time_point started_at;
};

class RequestTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // Replaces any entry of the same id, so its age starts again.
  void register_request(const std::string& request_id, const std::string& extension_id);
  // Removes the entries strictly older than max_age; returns their ids in map order.
  std::vector<std::string> cleanup_expired(Clock::duration max_age);
  // The same with the current time given, so expiry can be checked without waiting.
  std::vector<std::string> cleanup_expired_at(Clock::time_point now, Clock::duration max_age);

  const std::map<std::string, PendingRequest>& pending() const { return pending_; }

 private:
  std::map<std::string, PendingRequest> pending_;
};

}  // namespace extension::request_tracker
