// Asio-based run times: worker threads, tasks, stop-aware sleep and the blocking call.
#include "quorrel/runtime.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>


namespace quorrel::runtime {

namespace {
thread_local bool t_driving = false;
}  // namespace

bool is_driving_runtime() { return t_driving; }

bool sleep_for(const std::stop_token& stop, std::chrono::steady_clock::duration timeout) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing but a stop request wakes this wait early.
  cv.wait_for(lock, stop, timeout, [] { return false; });
  return !stop.stop_requested();
}

namespace detail {

struct TaskState {
  explicit TaskState(std::string n) : name(std::move(n)) {}
  std::string name;
  std::stop_source stop;
  std::atomic<bool> finished{false};
};

DrivingScope::DrivingScope() : previous_(t_driving) { t_driving = true; }

DrivingScope::~DrivingScope() { t_driving = previous_; }

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void fatal_nested_block_on() {
  fatal(
      "Cannot start a run time from within a run time: a blocking call was made on a thread "
      "that is driving a run time");
}


}  // namespace detail

const std::string& TaskHandle::name() const { return state_->name; }

void TaskHandle::abort() const { state_->stop.request_stop(); }

bool TaskHandle::is_abort_requested() const { return state_->stop.stop_requested(); }

bool TaskHandle::is_finished() const { return state_->finished.load(); }

Runtime::Runtime(std::size_t worker_threads) : guard_(asio::make_work_guard(context_)) {
  worker_count_ = std::max<std::size_t>(1, worker_threads);
  try {
    workers_.reserve(worker_count_);
    for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    // The destructor does not run for a half-built object: undo the threads here.
    guard_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::default_worker_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

void Runtime::worker_loop() {
  detail::DrivingScope driving;
  for (;;) {
    // A throwing handler must not take the worker (and the process) down with it.
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("A task on the run time failed: {}", e.what());
    } catch (...) {
      spdlog::error("A task on the run time failed");
    }
  }
}

void Runtime::reap_finished_tasks_locked() {
  auto it = std::remove_if(tasks_.begin(), tasks_.end(), [](TaskEntry& e) {
    if (!e.state->finished.load()) return false;
    if (e.thread.joinable()) e.thread.join();
    return true;
  });
  tasks_.erase(it, tasks_.end());
}

void Runtime::reap_finished_tasks() {
  // Joined outside the lock; the shutdown still waits for them, as it joins this worker.
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(tasks_mutex_);
    auto it = std::stable_partition(tasks_.begin(), tasks_.end(),
                                    [](const TaskEntry& e) { return !e.state->finished.load(); });
    for (auto e = it; e != tasks_.end(); ++e) ended.push_back(std::move(e->thread));
    tasks_.erase(it, tasks_.end());
  }
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
}

std::size_t Runtime::task_threads() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

TaskHandle Runtime::spawn(std::string name, std::function<void(std::stop_token)> body) {
  auto state = std::make_shared<detail::TaskState>(std::move(name));
  std::lock_guard lock(tasks_mutex_);
  if (stopped_.load()) {
    state->stop.request_stop();
    state->finished = true;
    return TaskHandle(state);
  }
  reap_finished_tasks_locked();
  std::thread thread([this, state, body = std::move(body)]() mutable {
    try {
      body(state->stop.get_token());
    } catch (const std::exception& e) {
      spdlog::error("Task {} ended with an error: {}", state->name, e.what());
    } catch (...) {
      spdlog::error("Task {} ended with an error", state->name);
    }
    // What the body holds goes while the task still counts as running.
    body = nullptr;
    state->finished = true;
    // A worker joins this thread: an ended task must not wait for the next spawn or the
    // shutdown, which may never come before the process exits. Dropped once stopped, and
    // the shutdown joins it then.
    post([this] { reap_finished_tasks(); });
  });
  tasks_.push_back(TaskEntry{state, std::move(thread)});
  return TaskHandle(state);
}

void Runtime::shutdown() {
  std::lock_guard shutdown_lock(shutdown_mutex_);
  if (shut_down_) return;
  stopped_ = true;

  const auto finish = [](std::thread& t) {
    if (!t.joinable()) return;
    // Shut down from one of our own threads: it cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  };

  // Tasks first, while the workers still run the handlers a task may be waiting for.
  std::vector<TaskEntry> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.state->stop.request_stop();
  for (auto& t : tasks) finish(t.thread);

  guard_.reset();
  context_.stop();
  for (auto& w : workers_) finish(w);
  workers_.clear();
  shut_down_ = true;
}

}  // namespace quorrel::runtime
