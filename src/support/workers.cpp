// A cached set of threads: each job gets a thread at once, and a thread that finished its job
// waits a while for the next one instead of ending.
#include "support/workers.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace support::workers {

namespace {

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> handed;  // jobs handed to idle threads, not yet taken
  std::size_t idle = 0;                      // waiting threads with no job handed to them
  std::size_t started = 0;
};

// Never destroyed: idle threads may still wait on it while the process exits.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    spdlog::error("A background job failed: {}", e.what());
  } catch (...) {
    spdlog::error("A background job failed");
  }
  job = nullptr;  // what the job holds goes now, not when the thread next works
}

void serve(std::function<void()> job) {
  Pool& p = pool();
  for (;;) {
    run_job(job);
    std::unique_lock lock(p.mutex);
    ++p.idle;
    // Every handed job has a waiting thread counted for it, so a wake with nothing handed is
    // spurious or the idle time ran out.
    if (!p.wake.wait_for(lock, kIdleKept, [&] { return !p.handed.empty(); })) {
      --p.idle;
      return;
    }
    job = std::move(p.handed.front());
    p.handed.pop_front();
  }
}

}  // namespace

void run(std::function<void()> job) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (p.idle > 0) {
      --p.idle;
      p.handed.push_back(std::move(job));
      p.wake.notify_one();
      return;
    }
    ++p.started;
  }
  try {
    std::thread(serve, std::move(job)).detach();
  } catch (...) {
    std::lock_guard lock(p.mutex);
    --p.started;
    throw;
  }
}

std::size_t started() {
  std::lock_guard lock(pool().mutex);
  return pool().started;
}

std::size_t idle() {
  std::lock_guard lock(pool().mutex);
  return pool().idle;
}

}  // namespace support::workers
