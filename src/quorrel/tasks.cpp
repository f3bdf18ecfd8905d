// Map of running background tasks by name, and the table of tasks started at start-up.
#include "quorrel/tasks.hpp"

#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"

namespace quorrel::tasks {

// Keeps the handles of running tasks by name behind one mutex, with a counter that tells a late
// start from a current one. A start takes the counter, launches its task, then records the handle;
// a stop in between changes the counter, so the late handle is aborted. The launch table at the
// end has no lock of its own.
struct TimerMap::Impl {
  mutable std::mutex mu;
  std::map<std::string, runtime::TaskHandle> tasks;
  std::uint64_t generation = 0;
};

TimerMap::TimerMap() : impl_(std::make_unique<Impl>()) {}

TimerMap::~TimerMap() = default;

std::uint64_t TimerMap::generation() const {
  std::lock_guard lock(impl_->mu);
  return impl_->generation;
}

void TimerMap::record(const std::string& name, const runtime::TaskHandle& handle,
                      std::optional<std::uint64_t> generation) {
  // Holds the refused or displaced handle so that its abort runs after the lock is released.
  std::optional<runtime::TaskHandle> stale;
  {
    std::lock_guard lock(impl_->mu);
    if (generation && *generation != impl_->generation) {
      stale = handle;
    } else if (auto [it, inserted] = impl_->tasks.try_emplace(name, handle); !inserted) {
      stale = it->second;
      it->second = handle;
    }
  }
  if (stale) {
    spdlog::info("Stopping timer: {}", name);
    stale->abort();
  }
}

void TimerMap::stop_all() {
  std::lock_guard lock(impl_->mu);
  // Raised under the lock that guards the map: a start that took 0 finds 1 here and is refused.
  ++impl_->generation;
  for (const auto& [name, handle] : impl_->tasks) {
    spdlog::info("Stopping timer: {}", name);
    handle.abort();
  }
  impl_->tasks.clear();
}

std::vector<std::string> TimerMap::names() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  out.reserve(impl_->tasks.size());
  for (const auto& entry : impl_->tasks) out.push_back(entry.first);
  return out;
}

bool TimerMap::empty() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tasks.empty();
}

void BackgroundTasks::add(std::string name, Prepare prepare) {
  tasks_.insert_or_assign(std::move(name), std::move(prepare));
}

// Null for an unknown name; the pointer stays valid across later adds, though re-adding that name
// changes what it points to.
const Prepare* BackgroundTasks::find(std::string_view name) const {
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : &it->second;
}

}  // namespace quorrel::tasks
