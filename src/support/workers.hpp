// Threads for work that may block for long (a command waiting on the cloud), kept and reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace support::workers {

// Runs `job` on a thread of its own: an idle one kept from earlier work when there is one, a
// new one otherwise. A job never waits behind another, so one held up by a slow peer holds up
// nothing else. A job must leave its thread as it found it (thread-local state in scopes).
void run(std::function<void()> job);

// Runs work(0) .. work(count - 1) on such threads, at most `most` at a time, and returns once
// every one has ended. The calling thread gives up the engine's turn meanwhile, so the work
// must not touch engine state: it is for waits on peers, side by side. An exception ends only
// the piece of work that threw it (and is logged).
void run_all(std::size_t count, std::size_t most, const std::function<void(std::size_t)>& work);

// A job started with start(): its owner waits for its end instead of joining a thread.
class Started {
 public:
  struct State;
  Started() = default;
  explicit Started(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Returns once the job has returned; at once when it already has or nothing was started.
  // Must not be called from the job itself.
  void wait() const;
  bool done() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

// Runs `job` as run() does, the thread named `name` (at most 15 bytes show) while it works,
// and returns a handle to wait for its end. For loops that live as long as their owner (a
// sender, a server's accept loop) and jobs whose owner must see them finish.
Started start(std::string name, std::function<void()> job);

// How long a thread with nothing to do is kept before it ends.
inline constexpr auto kIdleKept = std::chrono::seconds(30);

// Threads started by run() since the process began, and those now waiting for work.
std::size_t started();
std::size_t idle();

}  // namespace support::workers
