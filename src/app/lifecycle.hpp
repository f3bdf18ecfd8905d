// Process manager lifecycle: creation, timed shutdown, termination of extensions and children, stale-request cleanup.
#pragma once

#include <chrono>
#include <memory>

#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}  // namespace bridge::process_manager

namespace app::lifecycle {

using bridge::process_manager::ProcessManager;

inline constexpr std::chrono::milliseconds SHUTDOWN_SETTLE{50};
inline constexpr std::chrono::milliseconds SHUTDOWN_RETRY{10};
inline constexpr std::chrono::seconds EXIT_WAIT{2};
inline constexpr std::chrono::seconds CLEANUP_INTERVAL{5};
inline constexpr std::chrono::seconds PENDING_REQUEST_MAX_AGE{30};

// Builds the engine and the empty bridge slots, and prepares the front end's stream
// buffers (a failure there is only reported). Fails when the engine cannot be built.
support::Result<std::shared_ptr<ProcessManager>> create_process_manager();

// Refuses new requests, then waits up to `timeout` for the engine mutex to stop the engine's
// background tasks. True when they were stopped.
bool shutdown_with_timeout(ProcessManager& pm, std::chrono::steady_clock::duration timeout);

// Kills the managed extension processes and releases their stream buffers.
void terminate_all(ProcessManager& pm);

// How long children (git, the coding agent) get to end on SIGTERM at shutdown.
inline constexpr std::chrono::seconds CHILD_EXIT_GRACE{2};

// At shutdown: ends every child process (no new one starts after this), then removes what
// uploads cut short left in the working folder, the plain diff first of all.
void end_children_and_uploads();

struct CleanupOptions {
  std::chrono::steady_clock::duration interval = CLEANUP_INTERVAL;
  std::chrono::steady_clock::duration max_age = PENDING_REQUEST_MAX_AGE;
};

// Starts the loop, on a kept thread, that drops extension requests left unanswered for too long.
void start_request_timeout_cleanup(std::shared_ptr<ProcessManager> pm, CleanupOptions options = {});

}  // namespace app::lifecycle
