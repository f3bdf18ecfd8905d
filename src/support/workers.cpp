// A cached set of threads: each job gets a thread at once, and a thread that finished its job
// waits a while for the next one instead of ending.
#include "support/workers.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "support/turn.hpp"

namespace support::workers {

namespace {

struct Pool {
  const pid_t owner = ::getpid();
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> handed;  // jobs handed to idle threads, not yet taken
  std::size_t idle = 0;                      // waiting threads with no job handed to them
  std::size_t started = 0;
};

// Never destroyed: idle threads may still wait on it while the process exits. A process made
// by fork has none of its parent's threads, so it starts a pool of its own rather than hand
// jobs to idle threads that are not there; the parent's is left as it is.
Pool& pool() {
  static std::atomic<Pool*> current{new Pool};
  Pool* p = current.load(std::memory_order_acquire);
  const pid_t self = ::getpid();
  while (p->owner != self) {
    auto* fresh = new Pool;
    if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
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

void run_all(std::size_t count, std::size_t most, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  if (most == 0) most = 1;
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t ended = 0;
  };
  // Shared with the jobs: the last of them may still hold it after this returns.
  auto progress = std::make_shared<Progress>();
  turn::Away away;
  std::size_t next = 0;
  std::unique_lock lock(progress->mutex);
  while (progress->ended < count) {
    while (next < count && progress->running < most) {
      const std::size_t index = next++;
      ++progress->running;
      auto piece = [progress, &work, index] {
        try {
          work(index);
        } catch (const std::exception& e) {
          spdlog::error("A piece of work run side by side failed: {}", e.what());
        } catch (...) {
          spdlog::error("A piece of work run side by side failed");
        }
        std::lock_guard done(progress->mutex);
        --progress->running;
        ++progress->ended;
        progress->changed.notify_all();
      };
      // `work` outlives every job: this waits for all of them. Without a thread to give it,
      // the piece runs here.
      try {
        run(piece);
      } catch (const std::exception& e) {
        spdlog::warn("No thread for a piece of work run side by side ({}); it runs on the caller's", e.what());
        lock.unlock();
        piece();
        lock.lock();
      }
    }
    progress->changed.wait(lock, [&] {
      return progress->ended == count || (next < count && progress->running < most);
    });
  }
}

struct Started::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

void Started::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->done; });
}

bool Started::done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

Started start(std::string name, std::function<void()> job) {
  auto state = std::make_shared<Started::State>();
  run([state, name = std::move(name), job = std::move(job)]() mutable {
    // Shown in the system's thread list; the kernel keeps 15 bytes.
    const std::string shown = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shown.c_str());
    struct Ending {
      Started::State& state;
      ~Ending() {
        ::pthread_setname_np(::pthread_self(), "velk-worker");
        std::lock_guard lock(state.mutex);
        state.done = true;
        state.ended.notify_all();
      }
    } ending{*state};
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("The background job \"{}\" failed: {}", name, e.what());
    } catch (...) {
      spdlog::error("The background job \"{}\" failed", name);
    }
    job = nullptr;  // what the job holds goes before its owner learns it ended
  });
  return Started(std::move(state));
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
