// The ordered turn of engine requests from every connection and the front end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

// The turn of engine requests: one at a time, from every connection and from the front end
// alike. Requests that have to wait are woken for it in the order they came.
namespace bridge::engine_queue {

// Every request runs on its requester's own thread. One that finds the turn free takes it at
// once; one that finds it taken lines up and sleeps. Each time the turn comes free the front
// of the line is woken for it, and the first of those woken to get a processor takes it. A
// request that comes while the turn is free takes it ahead of those on their way, as with a
// plain lock: on a loaded machine the turn then goes to a thread that runs, instead of
// standing still until a woken one gets a processor. One that was woken and found the turn
// taken goes back to the front of the line. Nobody waits by yielding its processor (see
// sleep_while).
class EngineQueue {
 public:
  EngineQueue() = default;
  // No requester may still be waiting.
  ~EngineQueue() = default;
  EngineQueue(const EngineQueue&) = delete;
  EngineQueue& operator=(const EngineQueue&) = delete;

  // Runs the job in its turn, on this thread, and returns when it has run; an exception of
  // the job is thrown here. The job takes whatever locks it needs (the engine mutex): other
  // code that takes that mutex directly still waits for the job, and the job for it.
  template <typename F>
  void run(F&& job) {
    using Job = std::remove_reference_t<F>;
    run_erased([](void* j) { (*static_cast<Job*>(j))(); },
               const_cast<void*>(static_cast<const void*>(std::addressof(job))));
  }

  // Called by the job that holds the turn when it is about to wait on a peer: the line goes
  // on without it. The job must call rejoin() before it touches engine state again.
  void leave();
  // Waits until the turn comes back to the job that left: ahead of every request that came
  // after it, behind those that came before it and want it back too.
  void rejoin();

  // Requests waiting for their turn, not counting the one that runs.
  std::size_t waiting() const;

 private:
  struct Ticket;
  void run_erased(void (*call)(void*), void* job);
  // Lets the turn go, with the lock held: to a job coming back for it, else free, with the
  // front of the line woken to take it.
  void pass_turn(std::unique_lock<std::mutex>& lock);
  // Waits, lined up (the lock held on entry and on return), until this thread has the turn.
  void await(std::unique_lock<std::mutex>& lock, Ticket& self);

  mutable std::mutex lock_;
  std::deque<Ticket*> queue_;
  int called_ = 0;              // woken for a free turn and not yet back to take it
  bool busy_ = false;           // somebody holds the turn
  std::uint64_t next_seq_ = 0;  // arrival order of requests
};

}  // namespace bridge::engine_queue
