// Blocking jobs of the engine on run-time tasks kept for the next job.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quorrel::runtime {
class Runtime;
}

namespace quorrel::background_jobs {

// Runs blocking jobs (a project's background sync, a new project's watcher start) on tasks of
// the engine's run time. A task that finished its job waits a while for the next one instead
// of ending, so a job per request starts no thread once the engine is warm; the run time's
// shutdown waits for every job handed out before it, as it does for its other tasks.
class BackgroundJobs {
 public:
  explicit BackgroundJobs(std::weak_ptr<runtime::Runtime> runtime,
                          std::chrono::steady_clock::duration idle_kept = std::chrono::seconds(30));
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Hands `job` to an idle task, or starts a task named `name` for it. Once the run time is
  // gone or stopped the job is dropped. Throws std::system_error when no thread can be had.
  void run(const std::string& name, std::function<void()> job);

  // Tasks now waiting for a job.
  std::size_t idle() const;

  struct Shared;

 private:
  std::weak_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorrel::background_jobs
