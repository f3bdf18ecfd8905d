// One lock per repository key so work on a repository runs one at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <asio/any_io_executor.hpp>

namespace quorrel::services::git::repo_mutex {

namespace detail {
class FifoLock;
struct Waiter;
}  // namespace detail

// Holds one key's lock until it is destroyed; may be moved between threads and tasks.
class RepoLockGuard {
 public:
  RepoLockGuard(RepoLockGuard&& other) noexcept = default;
  RepoLockGuard& operator=(RepoLockGuard&& other) noexcept;
  RepoLockGuard(const RepoLockGuard&) = delete;
  RepoLockGuard& operator=(const RepoLockGuard&) = delete;
  ~RepoLockGuard();

 private:
  friend class detail::FifoLock;
  explicit RepoLockGuard(std::shared_ptr<detail::FifoLock> lock) : lock_(std::move(lock)) {}
  void release();
  std::shared_ptr<detail::FifoLock> lock_;
};

// A queued asynchronous acquire; cancel() takes it out of the queue if it is still waiting.
class AcquireTicket {
 public:
  AcquireTicket() = default;
  // True when the wait was abandoned before the lock was handed over.
  bool cancel() const;

 private:
  friend class RepoMutexRegistry;
  AcquireTicket(std::shared_ptr<detail::FifoLock> lock, std::shared_ptr<detail::Waiter> waiter)
      : lock_(std::move(lock)), waiter_(std::move(waiter)) {}
  std::shared_ptr<detail::FifoLock> lock_;
  std::shared_ptr<detail::Waiter> waiter_;
};

// One lock per repository key, so work on one repository runs one at a time while other
// repositories go on. Waiters are served first come, first served. Keys are taken as given
// and entries are never removed.
class RepoMutexRegistry {
 public:
  RepoMutexRegistry() = default;

  // Waits until the key's lock is free and takes it.
  RepoLockGuard acquire(const std::string& key);

  // The same, but gives up (leaving the queue, taking nothing) once `stop` is requested.
  std::optional<RepoLockGuard> acquire(const std::string& key, std::stop_token stop);

  // Asynchronous form: `on_acquired` runs on `executor` once the lock is taken. If the
  // executor drops the handler unrun, the lock is released with it.
  AcquireTicket acquire_async(const std::string& key, asio::any_io_executor executor,
                              std::function<void(RepoLockGuard)> on_acquired);

  std::size_t key_count() const;

 private:
  std::shared_ptr<detail::FifoLock> lock_for(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<detail::FifoLock>> locks_;  // guarded by mutex_
};

}  // namespace quorrel::services::git::repo_mutex
