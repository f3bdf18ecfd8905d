// Malloc arena cap and heap trimming once socket connections have gone quiet.
#include "support/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "support/workers.hpp"

namespace support::memory {

namespace {

// Sixteen arenas keep 32 socket clients at their speed with glibc's default on a quiet
// machine; with four they queued on the arena locks (about five times the echo's median).
constexpr int kMaxArenas = 16;
// glibc's default; set, it no longer grows with the largest block freed so far (up to 64 MiB).
constexpr int kTrimThreshold = 128 * 1024;
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kLate = std::chrono::seconds(5);
// Work that never pauses for a quiet moment (editors that come and go all day while one stays)
// is given its release after this long all the same.
constexpr auto kLongest = std::chrono::seconds(10);

std::atomic<long> open_connections{0};
// Bumped by every new connection, so a release waits for a quiet moment.
std::atomic<std::uint64_t> connections_opened{0};

// Releases memory once the connections have been gone for a moment.
class Releaser {
 public:
  // False when no thread could be started for it.
  static bool request(std::uint64_t opened) {
    Releaser* releaser = instance();
    if (releaser == nullptr) return false;
    {
      std::lock_guard lock(releaser->mutex_);
      releaser->requested_ = opened;
      releaser->pending_ = true;
    }
    releaser->cv_.notify_one();
    return true;
  }

  // After large work, whoever stays connected.
  static bool request_after_work() {
    Releaser* releaser = instance();
    if (releaser == nullptr) return false;
    {
      std::lock_guard lock(releaser->mutex_);
      ++releaser->work_;
      releaser->pending_ = true;
    }
    releaser->cv_.notify_one();
    return true;
  }

 private:
  static Releaser* instance() {
    static Releaser* releaser = start();  // never destroyed: it may wait while the process exits
    return releaser;
  }

  static Releaser* start() {
    auto* releaser = new Releaser();
    try {
      // Never returns: the job keeps its thread for the process's life.
      workers::run([releaser] { releaser->run(); });
    } catch (const std::system_error&) {
      delete releaser;
      return nullptr;
    }
    return releaser;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_; });
      pending_ = false;
      const std::uint64_t opened = requested_;
      const std::uint64_t work = work_;
      lock.unlock();
      if (work > released_work_ && !waiting_since_) waiting_since_ = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kSettle);
      lock.lock();
      const bool more_work = work_ != work;
      lock.unlock();
      const bool waited_long =
          waiting_since_ && std::chrono::steady_clock::now() - *waiting_since_ >= kLongest;
      if (work > released_work_ && (!more_work || waited_long)) {
        release_free_memory();
        released_work_ = work;
        waiting_since_.reset();
        late_pending_ = true;
      } else if (opened != 0 && open_connections.load() == 0 &&
                 connections_opened.load() == opened) {
        release_free_memory();
      }
      lock.lock();
      // Once more a while later, unless new work asked meanwhile.
      if (late_pending_ && !pending_) {
        late_pending_ = false;
        if (!cv_.wait_for(lock, kLate, [&] { return pending_; })) {
          lock.unlock();
          release_free_memory();
          lock.lock();
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::uint64_t requested_ = 0;
  std::uint64_t work_ = 0;
  // Releaser thread only.
  std::uint64_t released_work_ = 0;
  // Since when work has waited for its release.
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
  bool late_pending_ = false;
};

}  // namespace

void limit_arenas() {
  ::mallopt(M_ARENA_MAX, kMaxArenas);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

ConnectionScope::ConnectionScope() {
  connections_opened.fetch_add(1);
  open_connections.fetch_add(1);
}

ConnectionScope::~ConnectionScope() {
  if (open_connections.fetch_sub(1) != 1) {
    // Others stay connected (an editor is there all day): the end of this one is the end of
    // a burst all the same, and its thread's frees land in an arena of their own.
    release_when_quiet();
    return;
  }
  if (!Releaser::request(connections_opened.load())) release_free_memory();
}

void release_after(std::size_t input_bytes) {
  if (input_bytes >= kLargeInput) release_when_quiet();
}

void release_when_quiet() {
  if (!Releaser::request_after_work()) release_free_memory();
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace support::memory
