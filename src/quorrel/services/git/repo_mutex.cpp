// First-come, first-served locks per repository key, sync and async acquires.
#include "quorrel/services/git/repo_mutex.hpp"

#include <algorithm>
#include <condition_variable>

#include <asio/post.hpp>

#include "support/turn.hpp"

namespace quorrel::services::git::repo_mutex {

namespace detail {

// Hands each key's lock from holder to holder in arrival order. Blocking and asynchronous acquires
// join one queue; releasing a guard marks the front waiter as granted, then wakes its thread or
// posts its handler with a new guard. The registry creates a lock on a key's first use, and guards
// and tickets share ownership of it. A waiter's state changes only under its lock's mutex.
struct Waiter {
  bool granted = false;
  bool abandoned = false;
  std::condition_variable_any cv;                   // blocking waiters
  std::function<void(RepoLockGuard)> on_acquired;   // asynchronous waiters
  std::optional<asio::any_io_executor> executor;
};

// A lock that protects nothing but itself; it is handed straight to the longest waiter.
class FifoLock : public std::enable_shared_from_this<FifoLock> {
 public:
  std::optional<RepoLockGuard> acquire(std::stop_token stop) {
    std::unique_lock lk(mutex_);
    // Not held implies an empty queue, since release() clears held_ only when nobody waits; a
    // newcomer cannot overtake. A free lock is taken even if stop was already requested.
    if (!held_) {
      held_ = true;
      return RepoLockGuard(shared_from_this());
    }
    auto waiter = std::make_shared<Waiter>();
    queue_.push_back(waiter);
    // The holder may be waiting on the cloud: no engine turn is held meanwhile. It is taken
    // back after `lk` is released, so that its holder can still reach this lock.
    lk.unlock();
    support::turn::Away away;
    lk.lock();
    // A grant made while `lk` was open is not lost, as the predicate is tested before sleeping. It
    // is also tested last, so a grant wins over a simultaneous stop.
    const bool granted = waiter->cv.wait(lk, stop, [&] { return waiter->granted; });
    if (!granted) remove_locked(waiter);
    // Needed explicitly: `away` is declared after `lk` and so is destroyed first, while `lk` would
    // still hold the mutex.
    lk.unlock();
    if (!granted) return std::nullopt;
    return RepoLockGuard(shared_from_this());
  }

  std::shared_ptr<Waiter> acquire_async(asio::any_io_executor executor,
                                        std::function<void(RepoLockGuard)> on_acquired) {
    auto waiter = std::make_shared<Waiter>();
    waiter->executor = std::move(executor);
    waiter->on_acquired = std::move(on_acquired);
    {
      std::lock_guard lk(mutex_);
      if (held_) {
        queue_.push_back(waiter);
        return waiter;
      }
      held_ = true;
      // Makes a later cancel() return false, as the handler is already on its way.
      waiter->granted = true;
    }
    // Called outside the mutex: a guard dropped during delivery calls release(), which locks it
    // again.
    deliver(waiter);
    return waiter;
  }

  bool cancel(const std::shared_ptr<Waiter>& waiter) {
    // Declared outside the locked block so that the handler, and whatever it captured, is
    // destroyed after the mutex is free.
    std::function<void(RepoLockGuard)> dropped;
    {
      std::lock_guard lk(mutex_);
      if (waiter->granted || waiter->abandoned) return false;
      waiter->abandoned = true;
      remove_locked(waiter);
      dropped = std::move(waiter->on_acquired);
    }
    return true;
  }

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lk(mutex_);
      if (queue_.empty()) {
        // The one place where the lock becomes free; on a hand-over held_ stays true throughout.
        held_ = false;
        return;
      }
      next = queue_.front();
      queue_.pop_front();
      next->granted = true;  // ownership passes without the lock ever being free
      if (!next->executor) {
        next->cv.notify_all();
        return;
      }
    }
    deliver(next);
  }

 private:
  void deliver(const std::shared_ptr<Waiter>& waiter) {
    // Read without the mutex, which works because `granted` is already set and cancel() then
    // leaves the handler alone.
    auto handler = std::move(waiter->on_acquired);
    // The guard is move-only, so a shared holder carries it; if the posted handler is destroyed
    // unrun, the last reference releases the lock.
    auto guard = std::make_shared<RepoLockGuard>(RepoLockGuard(shared_from_this()));
    asio::post(*waiter->executor, [handler = std::move(handler), guard]() mutable {
      handler(std::move(*guard));
    });
  }

  // The caller must hold mutex_. A waiter no longer queued is simply not found.
  void remove_locked(const std::shared_ptr<Waiter>& waiter) {
    queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace detail

RepoLockGuard& RepoLockGuard::operator=(RepoLockGuard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over.
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

RepoLockGuard::~RepoLockGuard() { release(); }

void RepoLockGuard::release() {
  if (lock_) {
    // Emptying the member first makes a second call do nothing, and the local keeps the lock
    // object alive until its release() returns.
    auto lock = std::move(lock_);
    lock_.reset();
    lock->release();
  }
}

bool AcquireTicket::cancel() const {
  if (!lock_ || !waiter_) return false;
  return lock_->cancel(waiter_);
}

// The registry's mutex covers just this lookup; waiting happens on the returned lock, so one busy
// key does not hold up the others.
std::shared_ptr<detail::FifoLock> RepoMutexRegistry::lock_for(const std::string& key) {
  std::lock_guard lk(mutex_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<detail::FifoLock>();
  return slot;
}

RepoLockGuard RepoMutexRegistry::acquire(const std::string& key) {
  // No stop is ever requested on this source, so the wait ends only with a grant and the optional
  // always holds a guard.
  std::stop_source never;
  return std::move(*lock_for(key)->acquire(never.get_token()));
}

std::optional<RepoLockGuard> RepoMutexRegistry::acquire(const std::string& key,
                                                        std::stop_token stop) {
  return lock_for(key)->acquire(std::move(stop));
}

AcquireTicket RepoMutexRegistry::acquire_async(const std::string& key,
                                               asio::any_io_executor executor,
                                               std::function<void(RepoLockGuard)> on_acquired) {
  auto lock = lock_for(key);
  auto waiter = lock->acquire_async(std::move(executor), std::move(on_acquired));
  return AcquireTicket(std::move(lock), std::move(waiter));
}

std::size_t RepoMutexRegistry::key_count() const {
  std::lock_guard lk(mutex_);
  return locks_.size();
}

}  // namespace quorrel::services::git::repo_mutex
