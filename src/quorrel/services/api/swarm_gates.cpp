// Arrival-order reader-writer lock and per-origin gates for swarm authorization.
#include "quorrel/services/api/swarm_gates.hpp"

#include <optional>

#include "support/turn.hpp"

namespace quorrel::services::api {

namespace {

// Waits until `ready`, then runs `take`, with `mu` held for both. A wait that is needed is a
// wait on another request's cloud call: the engine's turn is given up for it and taken back
// once `mu` is released again.
template <typename Ready, typename Take>
void wait_then(std::mutex& mu, std::condition_variable& cv, Ready ready, Take take) {
  std::unique_lock lock(mu);
  if (ready()) {
    take();
    return;
  }
  lock.unlock();
  support::turn::Away away;
  lock.lock();
  cv.wait(lock, ready);
  take();
  lock.unlock();
}

}  // namespace

void FairRwLock::lock_shared() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ticket = next_ticket_++;
  }
  wait_then(mu_, cv_, [&] { return serving_ == ticket && !writer_; }, [&] {
    ++serving_;
    ++readers_;
    cv_.notify_all();
  });
}

void FairRwLock::unlock_shared() {
  std::lock_guard lock(mu_);
  --readers_;
  cv_.notify_all();
}

void FairRwLock::lock() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ticket = next_ticket_++;
  }
  wait_then(mu_, cv_, [&] { return serving_ == ticket && !writer_ && readers_ == 0; }, [&] {
    ++serving_;
    writer_ = true;
  });
}

void FairRwLock::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

std::uint64_t SwarmAuthGate::enter() {
  lock_.lock_shared();
  const std::uint64_t generation = generation_.load();
  lock_.unlock_shared();
  return generation;
}

bool SwarmAuthGate::authorize_once(std::uint64_t ticket, const std::function<bool()>& action) {
  lock_.lock();
  if (generation_.load() != ticket) {
    lock_.unlock();
    return true;
  }
  bool result = false;
  try {
    result = action();
  } catch (...) {
    generation_.fetch_add(1);
    lock_.unlock();
    throw;
  }
  generation_.fetch_add(1);
  lock_.unlock();
  return result;
}

std::shared_ptr<SwarmAuthGate> SwarmAuthGates::for_origin(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto& gate = gates_[origin];
  if (!gate) gate = std::make_shared<SwarmAuthGate>();
  return gate;
}

}  // namespace quorrel::services::api
