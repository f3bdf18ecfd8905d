// A cached set of threads: each job gets a thread at once, and a thread that finished its job
// waits a while for the next one instead of ending. The threads a group had to start end with
// the group instead.
#include "support/workers.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/turn.hpp"

namespace support::workers {

namespace {

// A job with the group that counts it as running until it has ended, if any.
struct Handed {
  std::function<void()> job;
  std::shared_ptr<Group::State> group;
};

// One kept thread. Its fields are guarded by the pool's mutex.
struct Worker {
  std::condition_variable wake;
  Handed handed;         // given to it while idle, not yet taken
  bool retire = false;   // ends instead of waiting for the next job
  bool ended = false;
  std::thread thread;    // held while the group that started it may join it; detached otherwise
};

struct Pool {
  const pid_t owner = ::getpid();
  std::mutex mutex;
  std::vector<Worker*> idle;  // waiting for work, the latest last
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

// The kept thread the caller is, and the group whose job it runs: that job cannot wait for
// itself, nor can its thread be joined by it.
thread_local Worker* this_worker = nullptr;
thread_local const Group::State* running_group = nullptr;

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

// Gives `handed` to the thread that went idle last, so that the others run out of idle time
// when there is little work; false when no thread is idle.
bool hand_to_idle(Pool& p, Handed& handed) {
  if (p.idle.empty()) return false;
  Worker* worker = p.idle.back();
  p.idle.pop_back();
  worker->handed = std::move(handed);
  worker->wake.notify_one();
  return true;
}

}  // namespace

struct Group::State {
  // Guarded by the pool's mutex, which a thread holds from the end of a job until it waits for
  // the next: once nothing runs, each thread that ran one of the jobs is idle, ended or busy
  // with other work.
  std::condition_variable changed;
  std::size_t running = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Worker>> threads;  // started for its jobs, not yet let go
  std::mutex retiring;  // a second waiter returns only once those threads are gone
};

namespace {

void serve(std::shared_ptr<Worker> self) {
  this_worker = self.get();
  Pool& p = pool();
  Handed handed;
  {
    std::lock_guard lock(p.mutex);
    handed = std::exchange(self->handed, {});
  }
  for (;;) {
    run_job(handed.job);
    std::unique_lock lock(p.mutex);
    if (handed.group) {
      --handed.group->running;
      handed.group->changed.notify_all();
      handed.group.reset();
    }
    if (!self->retire) {
      p.idle.push_back(self.get());
      if (!self->wake.wait_for(lock, kIdleKept, [&] { return self->handed.job || self->retire; })) {
        std::erase(p.idle, self.get());
      }
    }
    if (!self->handed.job) {  // retired, or no work came in time
      self->ended = true;
      return;
    }
    handed = std::exchange(self->handed, {});
  }
}

// Threads of a group that ran out of idle time, to be joined.
std::vector<std::thread> take_ended(Group::State& group) {
  std::vector<std::thread> ended;
  std::erase_if(group.threads, [&](const std::shared_ptr<Worker>& worker) {
    if (!worker->ended) return false;
    ended.push_back(std::move(worker->thread));
    return true;
  });
  return ended;
}

// Lets go of the threads started for a closed group's jobs, none of which runs one any more.
// The idle ones end; those and the ended ones are returned to be joined. One busy with another
// owner's work serves on as any kept thread; the caller's own, ending its group from a job of
// it, ends after that job.
std::vector<std::thread> let_go(Pool& p, Group::State& group) {
  std::vector<std::thread> joined;
  for (const auto& worker : group.threads) {
    if (const auto idle = std::find(p.idle.begin(), p.idle.end(), worker.get()); idle != p.idle.end()) {
      p.idle.erase(idle);
      worker->retire = true;
      worker->wake.notify_one();
    }
    if (worker->retire || worker->ended) {
      joined.push_back(std::move(worker->thread));
      continue;
    }
    if (worker.get() == this_worker && running_group == &group) worker->retire = true;
    worker->thread.detach();
  }
  group.threads.clear();
  return joined;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) thread.join();
}

}  // namespace

void run(std::function<void()> job) {
  Pool& p = pool();
  Handed handed{std::move(job), nullptr};
  {
    std::lock_guard lock(p.mutex);
    if (hand_to_idle(p, handed)) return;
    ++p.started;
  }
  try {
    auto worker = std::make_shared<Worker>();
    worker->handed = std::move(handed);
    std::thread(serve, std::move(worker)).detach();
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

namespace {

// `job` on a thread named `name` while it works (the kernel keeps 15 bytes); `ended()`
// follows once the job has returned or thrown and what it held has gone.
template <typename Ended>
std::function<void()> named(std::string name, std::function<void()> job, const Group::State* group, Ended ended) {
  return [name = std::move(name), job = std::move(job), group, ended = std::move(ended)]() mutable {
    const std::string shown = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shown.c_str());
    running_group = group;
    struct Ending {
      Ended& ended;
      ~Ending() {
        running_group = nullptr;
        ::pthread_setname_np(::pthread_self(), "velk-worker");
        ended();
      }
    } ending{ended};
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("The background job \"{}\" failed: {}", name, e.what());
    } catch (...) {
      spdlog::error("The background job \"{}\" failed", name);
    }
    job = nullptr;  // what the job holds goes before its owner learns it ended
  };
}

}  // namespace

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
  run(named(std::move(name), std::move(job), nullptr, [state] {
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->ended.notify_all();
  }));
  return Started(std::move(state));
}

Group::Group() : state_(std::make_shared<State>()) {}

Group::~Group() {
  close();
  wait();
}

bool Group::run(std::string name, std::function<void()> job) {
  Pool& p = pool();
  // Declared before the lock, so that they go after it: what a job holds may use the workers
  // as it goes, and joining waits for threads that take the lock.
  Handed handed{named(name, std::move(job), state_.get(), [] {}), state_};
  std::vector<std::thread> ended;
  struct Joining {
    std::vector<std::thread>& threads;
    ~Joining() { join_all(threads); }
  } joining{ended};
  std::unique_lock lock(p.mutex);
  if (state_->closed) {
    lock.unlock();
    handed = {};
    spdlog::info("Background job {} dropped: its owner is ending", name);
    return false;
  }
  ended = take_ended(*state_);
  if (hand_to_idle(p, handed)) {
    ++state_->running;
    return true;
  }
  // Started under the lock, so that the group's end finds it among its threads.
  auto worker = std::make_shared<Worker>();
  state_->threads.reserve(state_->threads.size() + 1);
  worker->handed = std::move(handed);
  try {
    worker->thread = std::thread(serve, worker);
  } catch (...) {
    handed = std::exchange(worker->handed, {});
    throw;
  }
  state_->threads.push_back(std::move(worker));
  ++state_->running;
  ++p.started;
  return true;
}

void Group::close() {
  std::lock_guard lock(pool().mutex);
  state_->closed = true;
}

void Group::wait() {
  Pool& p = pool();
  {
    std::unique_lock lock(p.mutex);
    const std::size_t self = running_group == state_.get() ? 1 : 0;
    state_->changed.wait(lock, [&] { return state_->running <= self; });
    if (!state_->closed) return;
  }
  // Closed, so no job comes for the threads started for its jobs any more.
  std::lock_guard retiring(state_->retiring);
  std::vector<std::thread> joined;
  {
    std::lock_guard lock(p.mutex);
    joined = let_go(p, *state_);
  }
  join_all(joined);
}

std::size_t Group::running() const {
  std::lock_guard lock(pool().mutex);
  return state_->running;
}

std::size_t started() {
  std::lock_guard lock(pool().mutex);
  return pool().started;
}

std::size_t idle() {
  std::lock_guard lock(pool().mutex);
  return pool().idle.size();
}

}  // namespace support::workers
