// Fire-and-forget telemetry service tying usage records to agent sessions and turns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/agents/turn_tracker.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::runtime {
class Runtime;
}

namespace quorrel::services::telemetry {

// Records waiting for the sender; beyond this a new record is dropped.
inline constexpr std::size_t DEFAULT_QUEUE_CAPACITY = 256;

inline constexpr const char* CONTEXT_INJECTED_PATH = "/telemetry/context-injected";
inline constexpr const char* ACTED_ON_PATH = "/telemetry/acted-on";

// The session of a telemetry request: a non-empty `sessionId`, else `_agentId` when it is
// text (even empty), else "".
std::string resolve_session_id(const nlohmann::json& data);

// Passes usage records of editors, extensions and agent tools on to the cloud service, tied
// to the agent session and its current turn. Posting is fire-and-forget: records go through
// one bounded queue to one sender, a task of the engine's run time, so the request path never
// waits for the network and a burst of records cannot start a thread each. A failed post is
// logged and lost.
class TelemetryService {
 public:
  TelemetryService(std::shared_ptr<api::ApiService> api, runtime::Runtime& runtime,
                   std::size_t queue_capacity = DEFAULT_QUEUE_CAPACITY);
  // Stops the sender and waits for it: records still queued are dropped, a post in flight is
  // finished. The run time's shutdown stops it the same way.
  ~TelemetryService();
  TelemetryService(const TelemetryService&) = delete;
  TelemetryService& operator=(const TelemetryService&) = delete;

  // A context-injected record from the request data; opens the session's turn when none is
  // open. Returns at once.
  void record(const nlohmann::json& data);
  // An acted-on record from the request data; carries the turn id only while a turn is open.
  // Returns at once.
  void acted_on(const nlohmann::json& data);
  // Queues the record for a POST to `path`; dropped with a warning when the queue is full.
  // It is sent only while the sign-in it was made under lasts.
  void forward(std::string path, nlohmann::json record);

  // Drops the queued records (a sign-out or a change of user).
  void clear();
  std::size_t size();

  agents::turn_tracker::TurnTracker& turn_tracker() { return turns_; }

 private:
  struct Pending;

  void run_sender(const std::stop_token& stop);
  void post(const Pending& pending) const;

  std::shared_ptr<api::ApiService> api_;
  agents::turn_tracker::TurnTracker turns_;
  const std::size_t capacity_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable sender_ended_;
  std::list<Pending> queue_;     // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  bool overflowing_ = false;     // guarded by mu_: a full queue was already reported
  bool sender_running_ = false;  // guarded by mu_; the sender starts last, once all it uses exists
};

}  // namespace quorrel::services::telemetry
