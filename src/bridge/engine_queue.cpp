// The ordered turn of engine requests: spin lock, waiting requesters, worker, spread wake-ups.
#include "bridge/engine_queue.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>

namespace bridge::engine_queue {

namespace {

constexpr std::uint32_t kPending = 0;
constexpr std::uint32_t kSleeping = 1;  // the requester sleeps on the word
constexpr std::uint32_t kDone = 2;      // done; a sleeping requester waits to be released
constexpr std::uint32_t kReleased = 3;  // done and woken: the requester must pass wakes on
// How many other requesters a woken one wakes: two lets the wake-ups fan out.
constexpr int kWakeFanOut = 2;
// How long a requester keeps yielding its processor before it goes to sleep: a small request
// takes a few microseconds, so under many clients the turn usually comes within this, and a
// requester that never sleeps needs no wake-up at all.
constexpr auto kYieldFor = std::chrono::microseconds(200);

// The arrival number of the request whose job runs on this thread.
thread_local std::uint64_t running_seq = 0;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void EngineQueue::SpinLock::lock() {
  for (int spins = 0;; ++spins) {
    if (!held_.exchange(true, std::memory_order_acquire)) return;
    while (held_.load(std::memory_order_relaxed)) {
      // A holder that lost its processor would keep spinners waiting: let it run.
      if (++spins < 100) cpu_relax();
      else ::sched_yield();
    }
  }
}

void EngineQueue::wake_worker() {
  // Sequentially consistent: the notify skips the kernel when the run time's count of waiters
  // reads zero, and that read must not pass this write.
  worker_word_.fetch_add(1, std::memory_order_seq_cst);
  worker_word_.notify_one();
}

// Lives on the requester's stack while it waits.
struct EngineQueue::Ticket {
  void (*call)(void*);  // none: a job that left the line and waits to have the turn back
  void* job;
  std::exception_ptr error;
  std::uint64_t seq = 0;
  std::atomic<std::uint32_t> state{kPending};

  void execute() {
    const std::uint64_t outer = running_seq;
    running_seq = seq;
    try {
      call(job);
    } catch (...) {
      error = std::current_exception();
    }
    running_seq = outer;
  }

  // Requester side. True when the worker had to leave the wake-up to somebody else: the
  // requester was then released by a waker and must pass wakes on.
  bool await() {
    const auto until = std::chrono::steady_clock::now() + kYieldFor;
    while (state.load(std::memory_order_acquire) == kPending &&
           std::chrono::steady_clock::now() < until)
      ::sched_yield();
    std::uint32_t seen = kPending;
    if (!state.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel)) return false;
    for (;;) {
      seen = state.load(std::memory_order_acquire);
      if (seen == kReleased) return true;
      state.wait(seen, std::memory_order_acquire);
    }
  }
};

EngineQueue::~EngineQueue() {
  {
    std::lock_guard lock(lock_);
    stop_ = true;
  }
  wake_worker();
  if (worker_.joinable()) worker_.join();
}

std::size_t EngineQueue::waiting() const {
  std::lock_guard lock(lock_);
  return queue_.size();
}

template <typename Stop>
bool EngineQueue::drain(std::unique_lock<SpinLock>& lock, Stop stop) {
  while (!queue_.empty()) {
    if (stop(lock) || queue_.empty()) return false;
    Ticket* ticket = queue_.front();
    queue_.pop_front();
    if (ticket->call == nullptr) {
      // The turn goes back to the job that left it; its thread goes on from there. The ticket
      // may be gone once the store is seen (see pass_wakes on notifying a gone address).
      ticket->state.store(kReleased, std::memory_order_seq_cst);
      ticket->state.notify_one();
      return true;
    }
    lock.unlock();
    ticket->execute();
    finish(*ticket);
    lock.lock();
  }
  return false;
}

void EngineQueue::start_worker() {
  worker_ = std::thread([this] {
    // Named, so that a profile or a debugger shows the engine's own thread.
    ::pthread_setname_np(::pthread_self(), "engine-worker");
    work();
  });
}

void EngineQueue::leave() {
  std::unique_lock lock(lock_);
  busy_ = false;
  if (worker_draining_) {
    // The job runs on the worker (or on a thread the worker waits for): the line needs
    // another worker. The old one ends once it has run what it took on.
    worker_.detach();
    worker_draining_ = false;
    worker_waiting_ = false;
    worker_up_ = false;
    if (!queue_.empty()) start_worker();
    return;
  }
  const bool wake = !queue_.empty() && worker_waiting_;
  if (wake) worker_waiting_ = false;
  lock.unlock();
  if (wake) wake_worker();
}

void EngineQueue::rejoin() {
  std::unique_lock lock(lock_);
  if (!busy_ && queue_.empty()) {
    busy_ = true;
    return;
  }
  Ticket ticket{nullptr, nullptr, nullptr, running_seq};
  queue_.insert(std::find_if(queue_.begin(), queue_.end(),
                             [&](const Ticket* t) { return t->seq > ticket.seq; }),
                &ticket);
  bool wake = false;
  if (!busy_) {
    // Nobody runs the line at this moment: make sure the worker does.
    if (!worker_.joinable()) {
      start_worker();
    } else if (worker_waiting_) {
      worker_waiting_ = false;
      wake = true;
    }
  }
  lock.unlock();
  if (wake) wake_worker();
  for (;;) {
    const std::uint32_t seen = ticket.state.load(std::memory_order_acquire);
    if (seen == kReleased) return;
    ticket.state.wait(seen, std::memory_order_acquire);
  }
}

void EngineQueue::run_erased(void (*call)(void*), void* job) {
  std::unique_lock lock(lock_);
  if (!busy_ && queue_.empty()) {
    // Nobody ahead: no hand-over at all.
    busy_ = true;
    Ticket self{call, job, nullptr, next_seq_++};
    lock.unlock();
    self.execute();
    lock.lock();
    // Others lined up meanwhile. Waking the worker takes long: keep the line moving here until
    // it is up. A worker that went back to sleep during a long job is woken again, so this
    // requester never ends up running the line for good.
    const bool handed = drain(lock, [this](std::unique_lock<SpinLock>& held) {
      if (worker_up_) return true;
      if (worker_waiting_) {
        worker_waiting_ = false;
        held.unlock();
        wake_worker();
        held.lock();
      }
      return worker_up_;
    });
    if (!handed) busy_ = false;
    const bool wake = !handed && !queue_.empty() && worker_waiting_;
    if (wake) worker_waiting_ = false;
    lock.unlock();
    if (wake) wake_worker();
    if (self.error) std::rethrow_exception(self.error);
    return;
  }

  if (!worker_.joinable()) start_worker();
  Ticket ticket{call, job, nullptr, next_seq_++};
  queue_.push_back(&ticket);
  // Only an idle engine needs its worker woken: a busy one hands the line on itself.
  const bool wake = worker_waiting_ && !busy_;
  if (wake) worker_waiting_ = false;
  lock.unlock();
  if (wake) wake_worker();
  if (ticket.await()) pass_wakes();
  if (ticket.error) std::rethrow_exception(ticket.error);
}

void EngineQueue::work() {
  std::unique_lock lock(lock_);
  for (;;) {
    while (!stop_ && (busy_ || queue_.empty())) {
      if (busy_ && !queue_.empty()) {
        // A request that ran at once is moving the line until this thread takes over.
        worker_up_ = true;
        const auto until = std::chrono::steady_clock::now() + kYieldFor;
        while (busy_ && std::chrono::steady_clock::now() < until) {
          lock.unlock();
          ::sched_yield();
          lock.lock();
        }
        worker_up_ = false;
        if (!busy_) continue;
      }
      worker_waiting_ = true;
      const std::uint32_t seen = worker_word_.load(std::memory_order_acquire);
      lock.unlock();
      worker_word_.wait(seen, std::memory_order_acquire);
      lock.lock();
      worker_waiting_ = false;
    }
    if (busy_ || queue_.empty()) return;  // stopping, and nothing is left to run
    busy_ = true;
    worker_draining_ = true;
    const bool handed = drain(lock, [](std::unique_lock<SpinLock>&) { return false; });
    // A job that left the line while this thread ran it made another thread the worker.
    const bool replaced = worker_.get_id() != std::this_thread::get_id();
    if (!replaced) worker_draining_ = false;
    if (!handed) busy_ = false;
    if (replaced) return;
  }
}

void EngineQueue::finish(Ticket& ticket) {
  // A requester that is not asleep sees the outcome itself; the ticket may be gone after this.
  if (ticket.state.exchange(kDone, std::memory_order_acq_rel) != kSleeping) return;
  Ticket* first = nullptr;
  {
    std::lock_guard lock(wake_lock_);
    to_wake_.push_back(&ticket);
    // Whoever holds a waker's duty takes the list under this lock, so a ticket listed while
    // one is bound will be woken. Only when nobody is does the worker wake one itself.
    if (wakers_ == 0) {
      first = to_wake_.front();
      to_wake_.pop_front();
      wakers_ = 1;
    }
  }
  if (first != nullptr) {
    first->state.store(kReleased, std::memory_order_seq_cst);
    first->state.notify_one();
  }
}

void EngineQueue::pass_wakes() {
  Ticket* next[kWakeFanOut] = {};
  int n = 0;
  {
    std::lock_guard lock(wake_lock_);
    while (n < kWakeFanOut && !to_wake_.empty()) {
      next[n++] = to_wake_.front();
      to_wake_.pop_front();
    }
    // This thread's duty ends; each one it wakes takes one on.
    wakers_ += n - 1;
  }
  for (int i = 0; i < n; ++i) {
    // The requester cannot leave before it reads the release, so the ticket is still there;
    // after the store it may be gone. The notify only hashes the address into the run time's
    // table of waiters and wakes the kernel's queue for it, never reading the ticket itself,
    // so a notify on its old address only wakes nobody.
    next[i]->state.store(kReleased, std::memory_order_seq_cst);
    next[i]->state.notify_one();
  }
}

}  // namespace bridge::engine_queue
