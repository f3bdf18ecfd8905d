// Process manager creation, timed engine shutdown, extension and child kill, stale-request cleanup.
#include "app/lifecycle.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/logging.hpp"
#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/stream_buffer.hpp"
#include "extension/stream_manager.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"
#include "support/process.hpp"
#include "support/workers.hpp"

namespace app::lifecycle {

using bridge::process_manager::ProcessManager;

support::Result<std::shared_ptr<ProcessManager>> create_process_manager() {
  auto state = quorrel::state::QuorrelState::create();
  if (!state.ok()) return state.error();
  auto pm = std::make_shared<ProcessManager>();
  *pm->quorrel_state.lock() = std::shared_ptr<quorrel::state::QuorrelState>(std::move(*state));
  // The front end's stream files are this run's own: a start that cannot make them (a full disk,
  // a file-size limit) says why and stops, instead of running with a page that gets nothing.
  if (auto buffers = bridge::stream_buffer::get_stream_buffers(); !buffers.ok()) {
    return support::Error("cannot make the front end's stream files: " + buffers.error().display());
  }
  return pm;
}

bool shutdown_with_timeout(ProcessManager& pm, std::chrono::steady_clock::duration timeout) {
  pm.shutting_down.store(true, std::memory_order_seq_cst);
  // Lets requests that already passed the shutdown check finish or take the engine mutex.
  std::this_thread::sleep_for(SHUTDOWN_SETTLE);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto state = pm.quorrel_state.try_lock()) {
      if (**state) (**state)->stop_all_timers();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // On the terminal as a warning of its own, and in the log file with the other stop lines.
      constexpr const char* kForced = "Could not acquire quorrel_state lock within timeout, forcing shutdown";
      std::fprintf(stderr, "Warning: %s\n", kForced);
      support::logging::to_file_only(spdlog::level::warn, kForced);
      return false;
    }
    std::this_thread::sleep_for(SHUTDOWN_RETRY);
  }
}

void terminate_all(ProcessManager& pm) {
  auto processes = pm.processes.lock();
  std::vector<std::string> ids;
  for (auto& process : *processes) {
    ids.push_back(process.id);
    if (process.pid > 0 && ::kill(process.pid, SIGKILL) == 0) ::waitpid(process.pid, nullptr, 0);
    if (process.stdin_fd >= 0) ::close(process.stdin_fd);
  }
  processes->clear();
  auto manager = pm.stream_manager.lock();
  if (*manager) {
    for (const auto& id : ids) (void)(*manager)->deallocate_streams(id);
  }
}

void end_children_and_uploads() {
  if (const auto ended = support::process::end_all_children(CHILD_EXIT_GRACE); ended > 0) {
    spdlog::info("Ended {} child process(es)", ended);
  }
  // Only the working folder: a write to the data folder may still be finishing, and what it
  // leaves is removed at the next start.
  quorrel::services::storage::sweep_leftovers({}, support::paths::work_dir());
}

void start_request_timeout_cleanup(std::shared_ptr<ProcessManager> pm, CleanupOptions options) {
  // Lasts as long as the process: a job that keeps its kept thread.
  support::workers::run([pm = std::move(pm), options] {
    for (;;) {
      std::this_thread::sleep_for(options.interval);
      (void)pm->request_tracker.lock()->cleanup_expired(options.max_age);
    }
  });
}

}  // namespace app::lifecycle
