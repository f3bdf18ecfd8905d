// Named events to the front end, queued per connected event stream with a bound.
#pragma once

// Named events to the front end. Each connected event stream has its own queue of frames.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace shell {

class EventHub {
 public:
  // Frames a stream may have waiting; a client that falls this far behind is disconnected
  // (the page's event source reconnects) rather than letting the queue grow without bound.
  static constexpr std::size_t MAX_QUEUED = 4096;

  class Subscription {
   public:
    // Waits up to `timeout` for frames. Returns them (possibly none); `open` turns false once
    // the stream must end (hub closed, or the client fell too far behind).
    std::vector<std::string> next(std::chrono::milliseconds timeout, bool& open);

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool open_ = true;
  };

  // One server-sent-event frame: `data: {"event": name, "payload": payload}` and a blank line.
  static std::string frame(const std::string& name, const nlohmann::json& payload);

  // Queues the event for every connected stream; an event with no stream connected is lost,
  // except the current project: a stream that connects later (a reloaded page) gets it first,
  // as CURRENT_PROJECT.
  support::Status emit(const std::string& name, const nlohmann::json& payload);
  static constexpr const char* PROJECT_CHANGED = "quorrel:project:changed";
  static constexpr const char* CURRENT_PROJECT = "quorrel:project:current";
  // The same record for a project made current on another road (an extension's message, the
  // page's own choice), which the pages connected now already heard of: nothing is sent.
  void keep_current_project(const nlohmann::json& project);

  // With `most` streams connected already (0: no limit), the oldest of them ends first.
  std::shared_ptr<Subscription> subscribe(std::size_t most = 0);
  void unsubscribe(const std::shared_ptr<Subscription>& sub);
  std::size_t subscriber_count() const;

  // Ends every stream and refuses new ones.
  void close();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::string current_project_;  // the frame a new stream starts with, or empty
  bool closed_ = false;
};

}  // namespace shell
