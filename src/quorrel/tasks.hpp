// Running long-lived engine tasks by name, and how each named task is started.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel::runtime {
class Runtime;
class TaskHandle;
}  // namespace quorrel::runtime
namespace quorrel::state {
class QuorrelState;
}

// The engine's long-lived background tasks: the map of running tasks and the table of the
// tasks that the start-up sequence launches.
namespace quorrel::tasks {

// Task name to the handle of the running task. It has its own lock, taken inside the engine
// mutex by the engine and alone by the short tasks that record handles.
class TimerMap {
 public:
  TimerMap();
  ~TimerMap();
  TimerMap(const TimerMap&) = delete;
  TimerMap& operator=(const TimerMap&) = delete;

  // Taken when a start is scheduled; stop_all() voids the starts scheduled before it.
  std::uint64_t generation() const;

  // Records the handle under the name. A task recorded there before is aborted, so none runs
  // on unrecorded. When stop_all() ran since `generation` was taken, the new task is aborted
  // instead of recorded.
  void record(const std::string& name, const runtime::TaskHandle& handle,
              std::optional<std::uint64_t> generation = std::nullopt);

  // Removes every entry and aborts each task, logging "Stopping timer: {}". Does not wait.
  void stop_all();

  std::vector<std::string> names() const;
  bool empty() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a named long-lived task is started: `start` runs on the engine run time, starts the
// task there and returns its handle; `started_line` is logged once the start is scheduled.
struct Launch {
  std::function<runtime::TaskHandle(runtime::Runtime&)> start;
  std::string started_line;
};

// Runs with the engine mutex held and copies from the state what the task needs.
using Prepare = std::function<Launch(state::QuorrelState&)>;

// Task name to how it is started. Each subsystem that owns a long-lived task adds it here.
class BackgroundTasks {
 public:
  void add(std::string name, Prepare prepare);
  const Prepare* find(std::string_view name) const;

 private:
  std::map<std::string, Prepare, std::less<>> tasks_;
};

}  // namespace quorrel::tasks
