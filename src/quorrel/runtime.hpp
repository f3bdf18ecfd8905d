// The engine's run time on worker threads, its long-lived tasks, and the blocking call.
#pragma once

// A request runs to its end on one thread (the connection's or a front-end command's) in the
// engine's turn; the README's "The engine's turn" shows that turn whole. Whatever a request
// calls (git, the cloud, a model) blocks its thread; nothing in a request awaits, and
// block_on() calls the operation right there. The engine's Runtime is one asio::io_context with
// a worker per core: short background work is posted to it, and a debounce waits as a timer on
// it, holding no thread. spawn() gives a thread of its own to what blocks for long: the event
// stream, the periodic sync and sweeper loops, a model call after a debounce.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// After the standard headers: asio chooses between aligned_alloc/free and new/delete for its
// handlers by what the standard library has declared so far, and a file that included asio
// first would free with the other pair what the rest allocated.
// Only the parts every user needs: the whole of asio costs every includer about a second.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace quorrel::runtime {

class Runtime;

// True when the calling thread is driving a run time (a worker, or a thread inside
// block_on). Such a thread must not block on another operation.
bool is_driving_runtime();

// Sleeps up to `timeout`. Returns false as soon as a stop is requested (at once when it
// already was), true when the whole time passed.
bool sleep_for(const std::stop_token& stop, std::chrono::steady_clock::duration timeout);

namespace detail {
struct TaskState;

// Marks the calling thread as driving a run time while in scope.
class DrivingScope {
 public:
  DrivingScope();
  ~DrivingScope();
  DrivingScope(const DrivingScope&) = delete;
  DrivingScope& operator=(const DrivingScope&) = delete;

 private:
  bool previous_;
};

[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal_nested_block_on();
}  // namespace detail

// A long-lived task started with Runtime::spawn. Copies share the same task.
class TaskHandle {
 public:
  const std::string& name() const;
  // Asks the task to stop; it ends at its next wait. Does not wait for it.
  void abort() const;
  bool is_abort_requested() const;
  bool is_finished() const;

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// An io_context with a fixed number of worker threads. Handlers posted before shutdown()
// run on the workers; once shutdown() has begun, nothing queued runs any more.
class Runtime {
 public:
  // At least one worker is started whatever the argument. Throws when the system refuses a
  // thread or the event facility.
  explicit Runtime(std::size_t worker_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One worker per processor core.
  static std::size_t default_worker_count();

  asio::io_context& context() { return context_; }
  std::size_t worker_count() const { return worker_count_; }

  // Queues `handler` on the workers; dropped once the run time is stopped.
  template <typename F>
  void post(F&& handler) {
    if (stopped_.load()) return;
    asio::post(context_, std::forward<F>(handler));
  }

  // Runs `body` on a thread of its own until it returns. The token is stopped by
  // TaskHandle::abort() and by shutdown(); the body must return soon after. An exception
  // from the body is logged and ends the task. After shutdown the body never runs.
  TaskHandle spawn(std::string name, std::function<void(std::stop_token)> body);

  // Stops the long-lived tasks and waits for them, then stops the context and joins the
  // workers. Pending handlers never run; they are destroyed with the run time. Idempotent.
  void shutdown();
  bool is_stopped() const { return stopped_.load(); }

  // Threads of long-lived tasks that have not been joined yet. A task's thread is joined by a
  // worker soon after its body returns, so this counts the running tasks, not the ended ones.
  std::size_t task_threads() const;

 private:
  struct TaskEntry {
    std::shared_ptr<detail::TaskState> state;
    std::thread thread;
  };

  void worker_loop();
  void reap_finished_tasks_locked();
  void reap_finished_tasks();

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::size_t worker_count_ = 0;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;  // guarded by shutdown_mutex_
  mutable std::mutex tasks_mutex_;
  std::vector<TaskEntry> tasks_;  // guarded by tasks_mutex_
};

// Runs op() on the calling thread and returns its result; an exception comes back unchanged.
// Fatal on a thread that drives a run time (a worker, or one inside block_on): waiting there
// holds up every handler queued behind it. Starts no thread.
template <typename Op>
std::invoke_result_t<Op&> block_on(Op&& op) {
  using R = std::invoke_result_t<Op&>;
  static_assert(!std::is_reference_v<R>, "the operation must return a value");
  if (is_driving_runtime()) detail::fatal_nested_block_on();
  detail::DrivingScope driving;
  return std::invoke(op);
}

}  // namespace quorrel::runtime
