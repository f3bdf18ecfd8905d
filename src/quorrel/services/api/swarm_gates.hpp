// Per-origin gates that keep cloud calls from racing a swarm authorization.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorrel/services/api/auth_challenge.hpp"

namespace quorrel::services::api {

// Answers a swarm authorization challenge: true when the user was authorized for the origin.
// The future must not come from std::async: an abandoned one is dropped without waiting.
using SwarmAuthCallback =
    std::function<std::future<bool>(const std::string& origin, const std::vector<AuthCommit>& commits)>;

// A reader-writer lock that grants in arrival order: a writer waits for the readers before
// it, and readers that come after a waiting writer queue behind it.
class FairRwLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

// Keeps the calls of one origin from racing an authorization of that origin.
class SwarmAuthGate {
 public:
  // Waits while an authorization of the origin runs or is queued; gives the generation seen.
  std::uint64_t enter();

  // Runs the action under the exclusive hold unless another authorization happened since
  // the ticket was taken (then true without running it). The generation rises either way.
  bool authorize_once(std::uint64_t ticket, const std::function<bool()>& action);

  std::uint64_t generation() const { return generation_.load(); }

 private:
  FairRwLock lock_;
  std::atomic<std::uint64_t> generation_{0};
};

// Gates by origin text (exact bytes); made on first use, never removed.
class SwarmAuthGates {
 public:
  std::shared_ptr<SwarmAuthGate> for_origin(const std::string& origin);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SwarmAuthGate>> gates_;
};

}  // namespace quorrel::services::api
