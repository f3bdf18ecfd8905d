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

// Jobs on the kept threads that their owner waits for before what they use goes (the engine's
// background work before its services). A closed group refuses new jobs; its end waits for
// every job handed to it before, and leaves no thread that it had to start behind.
class Group {
 public:
  struct State;
  Group();
  // Closes the group and waits for its jobs.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs `job` as start() does, on a thread named `name` while it works, and returns true.
  // Once the group is closed the job never runs: it is dropped here, with what it holds, and
  // false returned. Throws std::system_error when no thread can be had.
  bool run(std::string name, std::function<void()> job);
  // Refuses every job handed over from now on; those already handed over still run.
  void close();
  // Returns once every job handed over so far has ended and dropped what it held. From a job
  // of the group itself, waits for the others. Once the group is closed, the threads started
  // for its jobs end as well: the idle ones are joined before this returns, one that went on
  // to other work is left to it, and the caller's own ends after its job.
  void wait();
  // Jobs handed over that have not ended yet.
  std::size_t running() const;

 private:
  std::shared_ptr<State> state_;
};

// How long a thread with nothing to do is kept before it ends.
inline constexpr auto kIdleKept = std::chrono::seconds(30);

// Threads started for jobs since the process began, and those now waiting for work.
std::size_t started();
std::size_t idle();

}  // namespace support::workers
