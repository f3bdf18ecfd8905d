/*
 * Runs jobs one at a time while each requester blocks until its own job has finished or thrown.
 * With nobody ahead, the job runs directly on the calling thread; otherwise a ticket is queued in
 * order of arrival for a worker thread started on first need. `busy_`, guarded by `mutex_`, keeps
 * the two paths from overlapping. An exception is stored in the ticket and rethrown to the
 * requester.
 */
#include "engine_queue.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>

namespace engine_queue {

namespace {

constexpr std::uint32_t kPending = 0;
constexpr std::uint32_t kSleeping = 1;  // the requester sleeps on the word
constexpr std::uint32_t kDone = 2;

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace

// Lives on the requester's stack while it waits.
struct EngineQueue::Ticket {
  void (*call)(void*);
  void* job;
  std::exception_ptr error;
  std::atomic<std::uint32_t> state{kPending};

  void execute() {
    try {
      call(job);
    } catch (...) {
      error = std::current_exception();
    }
  }

  // Worker side: publishes the outcome; the ticket may be gone as soon as this returns.
  void finish() {
    // kPending as the old value means the requester isn't asleep, which saves the system call.
    if (state.exchange(kDone, std::memory_order_acq_rel) == kSleeping) futex_wake(state);
  }

  // Requester side.
  void await() {
    std::uint32_t seen = kPending;
    // The exchange fails when the worker has already stored kDone, so there is nothing to wait
    // for.
    if (!state.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel)) return;
    while (state.load(std::memory_order_acquire) != kDone) futex_wait(state, kSleeping);
  }
};

EngineQueue::~EngineQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::size_t EngineQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void EngineQueue::run_erased(void (*call)(void*), void* job) {
  std::unique_lock lock(mutex_);
  if (!busy_ && queue_.empty()) {
    // Nobody ahead: no hand-over at all.
    busy_ = true;
    lock.unlock();
    Ticket self{call, job, nullptr};
    self.execute();
    lock.lock();
    busy_ = false;
    // Jobs that arrived during the direct run were queued, and a waiting worker can't take them
    // until `busy_` is cleared.
    if (!queue_.empty() && worker_waiting_) wake_.notify_one();
    lock.unlock();
    if (self.error) std::rethrow_exception(self.error);
    return;
  }

  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  Ticket ticket{call, job, nullptr};
  queue_.push_back(&ticket);
  if (worker_waiting_) wake_.notify_one();
  lock.unlock();
  ticket.await();
  if (ticket.error) std::rethrow_exception(ticket.error);
}

void EngineQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stop_ && (busy_ || queue_.empty())) {
      worker_waiting_ = true;
      wake_.wait(lock);
      worker_waiting_ = false;
    }
    // Stopping doesn't drop queued jobs: the worker returns only once the queue is empty.
    if (busy_ || queue_.empty()) return;  // stopping, and nothing is left to run
    busy_ = true;
    // `busy_` stays set between jobs, so newcomers queue up instead of running directly.
    while (!queue_.empty()) {
      Ticket* ticket = queue_.front();
      queue_.pop_front();
      lock.unlock();
      ticket->execute();
      ticket->finish();
      lock.lock();
    }
    busy_ = false;
  }
}

}  // namespace engine_queue
