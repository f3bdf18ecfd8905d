#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

// The turn of engine requests: one at a time, in the order they arrived, from every
// connection and from the front end alike.
namespace engine_queue {

// Waiting requesters sleep on a queue of their own instead of on the engine mutex: a mutex
// handed from one sleeping thread to the next sits idle through every wake-up, which under
// many clients costs more than the requests themselves. A request that finds the line empty
// runs at once on its own thread; otherwise one worker runs the queued requests back to back
// and wakes each requester when its request is done.
class EngineQueue {
 public:
  EngineQueue() = default;
  // Stops the worker. No requester may still be waiting.
  ~EngineQueue();
  EngineQueue(const EngineQueue&) = delete;
  EngineQueue& operator=(const EngineQueue&) = delete;

  // Runs the job in its turn and returns when it has run; an exception of the job is thrown
  // here. The job takes whatever locks it needs (the engine mutex): other code that takes
  // that mutex directly still waits for the job, and the job for it.
  template <typename F>
  void run(F&& job) {
    using Job = std::remove_reference_t<F>;
    run_erased([](void* j) { (*static_cast<Job*>(j))(); },
               const_cast<void*>(static_cast<const void*>(std::addressof(job))));
  }

  // Requests waiting for their turn, not counting the one that runs.
  std::size_t waiting() const;

 private:
  struct Ticket;
  void run_erased(void (*call)(void*), void* job);
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the worker waits here for work
  std::deque<Ticket*> queue_;
  bool busy_ = false;             // a request is running, on the worker or inline
  bool worker_waiting_ = false;
  bool stop_ = false;
  std::thread worker_;  // started with the first request that has to wait
};

}  // namespace engine_queue
