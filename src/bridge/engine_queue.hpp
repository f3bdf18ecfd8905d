// The ordered turn of engine requests from every connection and the front end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

// The turn of engine requests: one at a time, in the order they arrived, from every
// connection and from the front end alike.
namespace bridge::engine_queue {

// Waiting requesters sleep on a queue of their own instead of on the engine mutex: a mutex
// handed from one sleeping thread to the next sits idle through every wake-up, which under
// many clients costs more than the requests themselves. A request that finds the line empty
// runs at once on its own thread; otherwise one worker runs the queued requests back to back.
// A request that ran at once and finds others lined up behind it runs them too until the
// worker is awake, so the line does not stand still while the worker wakes.
// A requester yields its processor for a short while before it sleeps, so a short wait needs
// no wake-up. Waking a sleeping thread is a system call that costs more than a small request,
// so the worker does not wake the sleepers one by one: it lists them, and each woken one wakes
// up to two more before it goes on, so the wake-ups spread over many threads while the worker
// keeps running requests. The queue's own lock is held for a few instructions only and never
// sleeps: a sleeping lock would put its waiters through the same wake-ups.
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
  void work();
  class SpinLock;
  // Runs the queued requests in order, with the lock held on entry and on return, until the
  // line is empty or `stop(lock)`, asked under the lock before each request, says so. True
  // when it handed the turn to a job coming back for it: the turn is then that job's.
  template <typename Stop>
  bool drain(std::unique_lock<SpinLock>& lock, Stop stop);
  void start_worker();  // with the lock held
  // Worker side: the ticket is done; its requester may be asleep.
  void finish(Ticket& ticket);
  // A woken requester hands on the wake-ups that are due.
  void pass_wakes();

  // A lock for a handful of instructions: waiters spin, then yield; they never sleep.
  class SpinLock {
   public:
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };
  // The worker waits on this word; every wake-up of it bumps the word first.
  void wake_worker();

  mutable SpinLock lock_;
  std::deque<Ticket*> queue_;
  bool busy_ = false;             // a request is running, on the worker or inline
  bool worker_waiting_ = false;
  bool worker_up_ = false;        // the worker is awake and waits to take the line over
  bool worker_draining_ = false;  // the worker holds the turn and runs the line
  bool stop_ = false;
  std::atomic<std::uint32_t> worker_word_{0};
  std::thread worker_;  // started with the first request that has to wait
  std::uint64_t next_seq_ = 0;  // arrival order of requests

  SpinLock wake_lock_;
  std::deque<Ticket*> to_wake_;  // done, their requesters asleep
  int wakers_ = 0;               // threads bound to wake the rest of `to_wake_`
};

}  // namespace bridge::engine_queue
