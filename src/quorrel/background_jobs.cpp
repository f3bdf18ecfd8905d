// Run-time tasks that take blocking jobs one after another and wait a while between them.
#include "quorrel/background_jobs.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"

namespace quorrel::background_jobs {

namespace {

struct HandedJob {
  std::string name;
  std::function<void()> work;
};

void run_handed_job(HandedJob& job) {
  try {
    job.work();
  } catch (const std::exception& e) {
    spdlog::error("The background job {} failed: {}", job.name, e.what());
  } catch (...) {
    spdlog::error("The background job {} failed", job.name);
  }
  job.work = nullptr;  // what the job holds goes now, not when the task takes the next one
}

}  // namespace

struct BackgroundJobs::Shared {
  explicit Shared(std::chrono::steady_clock::duration kept) : idle_kept(kept) {}
  const std::chrono::steady_clock::duration idle_kept;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<HandedJob> handed;  // jobs handed to idle tasks, not yet taken
  std::size_t idle = 0;          // waiting tasks with no job handed to them
};

BackgroundJobs::BackgroundJobs(std::weak_ptr<runtime::Runtime> runtime,
                               std::chrono::steady_clock::duration idle_kept)
    : runtime_(std::move(runtime)), shared_(std::make_shared<Shared>(idle_kept)) {}

void BackgroundJobs::run(const std::string& name, std::function<void()> job) {
  const auto owner = runtime_.lock();
  if (!owner || owner->is_stopped()) {
    spdlog::info("Background job {} dropped: the engine is stopping", name);
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->idle > 0) {
      --shared_->idle;
      shared_->handed.push_back(HandedJob{name, std::move(job)});
      shared_->wake.notify_one();
      return;
    }
  }
  // A stop ends a task only once it has no job left: every job handed out before the
  // shutdown still runs, and the shutdown waits for it.
  owner->spawn(name, [shared = shared_, first = HandedJob{name, std::move(job)}](
                         std::stop_token stop) mutable {
    HandedJob job = std::move(first);
    for (;;) {
      run_handed_job(job);
      std::unique_lock lock(shared->mutex);
      ++shared->idle;
      // Every handed job has an idle task counted for it, so a wake with nothing handed is a
      // stop, the idle time running out, or spurious.
      if (!shared->wake.wait_for(lock, stop, shared->idle_kept, [&] { return !shared->handed.empty(); })) {
        --shared->idle;
        return;
      }
      job = std::move(shared->handed.front());
      shared->handed.pop_front();
    }
  });
}

std::size_t BackgroundJobs::idle() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle;
}

}  // namespace quorrel::background_jobs
