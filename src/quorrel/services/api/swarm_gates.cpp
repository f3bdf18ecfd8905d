// Arrival-order reader-writer lock and per-origin gates for swarm authorization.
#include "quorrel/services/api/swarm_gates.hpp"

namespace quorrel::services::api {

void FairRwLock::lock_shared() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket && !writer_; });
  ++serving_;
  ++readers_;
  cv_.notify_all();
}

void FairRwLock::unlock_shared() {
  std::lock_guard lock(mu_);
  --readers_;
  cv_.notify_all();
}

void FairRwLock::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
  ++serving_;
  writer_ = true;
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
