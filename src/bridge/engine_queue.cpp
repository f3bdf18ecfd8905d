// The ordered turn of engine requests: the line, its woken front and late comers.
#include "bridge/engine_queue.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace bridge::engine_queue {

namespace {

// The word a lined-up requester sleeps on.
constexpr std::uint32_t kWaiting = 0;
constexpr std::uint32_t kCalled = 1;  // woken for a free turn
constexpr std::uint32_t kTurn = 2;    // a job that left the line: the turn is back with it

// How long a requester watches its word before it sleeps: a turn that comes within this, on a
// processor of its own, needs no wake-up.
constexpr auto kWatchFor = std::chrono::microseconds(50);

// The arrival number of the request whose job runs on this thread.
thread_local std::uint64_t running_seq = 0;

// Watches the word a short while without giving up the processor, then sleeps in the kernel.
// Never a yield: the run time's atomic wait yields a dozen times before it sleeps, and a thread
// that yields on a loaded machine stays behind the programs it yielded to for their whole time
// slice, which made the long tail of waits.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  const auto until = std::chrono::steady_clock::now() + kWatchFor;
  while (word.load(std::memory_order_acquire) == value && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (word.load(std::memory_order_acquire) == value)
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
              nullptr, nullptr, 0);
}

void wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace

// Lives on the requester's stack while it waits. Read and written under the queue's lock, but
// for the sleeper's look at `state`.
struct EngineQueue::Ticket {
  std::uint64_t seq = 0;
  bool rejoining = false;  // a job that left the line and waits to have the turn back
  std::atomic<std::uint32_t> state{kWaiting};

  // Sets the word and wakes the requester, the lock held on entry and on return. The ticket
  // may be gone once the lock is let go: the wake only names the address to the kernel, never
  // reading it, so a wake on its old address wakes nobody or somebody who checks again.
  void signal(std::unique_lock<std::mutex>& lock, std::uint32_t to) {
    state.store(to, std::memory_order_release);
    lock.unlock();
    wake(state);
    lock.lock();
  }
};

std::size_t EngineQueue::waiting() const {
  std::lock_guard lock(lock_);
  return queue_.size() + static_cast<std::size_t>(called_);
}

void EngineQueue::pass_turn(std::unique_lock<std::mutex>& lock) {
  if (!queue_.empty() && queue_.front()->rejoining) {
    // The turn goes back to the job that left it; its thread goes on from there.
    Ticket* back = queue_.front();
    queue_.pop_front();
    back->signal(lock, kTurn);
    return;
  }
  busy_ = false;
  if (queue_.empty()) return;
  ++called_;
  Ticket* front = queue_.front();
  queue_.pop_front();
  front->signal(lock, kCalled);
}

void EngineQueue::await(std::unique_lock<std::mutex>& lock, Ticket& self) {
  queue_.push_back(&self);
  for (;;) {
    lock.unlock();
    sleep_while(self.state, kWaiting);
    lock.lock();
    --called_;
    if (!busy_) {
      busy_ = true;
      return;
    }
    // A late comer took the turn first: back to the front, to be woken when it is free again.
    self.state.store(kWaiting, std::memory_order_relaxed);
    queue_.push_front(&self);
  }
}

void EngineQueue::run_erased(void (*call)(void*), void* job) {
  std::unique_lock lock(lock_);
  const std::uint64_t seq = next_seq_++;
  if (busy_) {
    Ticket self{seq};
    await(lock, self);
  } else {
    busy_ = true;
  }
  lock.unlock();

  std::exception_ptr error;
  const std::uint64_t outer = running_seq;
  running_seq = seq;
  try {
    call(job);
  } catch (...) {
    error = std::current_exception();
  }
  running_seq = outer;

  lock.lock();
  pass_turn(lock);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void EngineQueue::leave() {
  std::unique_lock lock(lock_);
  pass_turn(lock);
}

void EngineQueue::rejoin() {
  std::unique_lock lock(lock_);
  Ticket ticket{running_seq, true};
  const auto at = queue_.insert(std::find_if(queue_.begin(), queue_.end(),
                                             [&](const Ticket* t) { return t->seq > ticket.seq; }),
                                &ticket);
  if (!busy_ && at == queue_.begin()) {
    // The turn is free and nobody lined up came before this job: it is taken back at once.
    queue_.pop_front();
    busy_ = true;
    return;
  }
  lock.unlock();
  sleep_while(ticket.state, kWaiting);  // only ever set to kTurn: the turn is this job's again
}

}  // namespace bridge::engine_queue
