// Background start-up of the extension bridge, launched from the shell's set-up step.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bridge/app_handle.hpp"
#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}
namespace quorrel::runtime {
class Runtime;
}

// The asynchronous start-up of the extension bridge around the engine.
namespace app::startup {

inline constexpr std::chrono::milliseconds STARTUP_BROADCAST_DELAY{100};

// The bridge's start: router, stream manager, socket server, forwarders, engine background
// tasks, the accept thread and the delayed broadcasts (posted on `runtime`). The text of
// success is "Extensions initialized successfully ({} loaded)".
support::Result<std::string> start_extensions_inner(
    bridge::AppHandle app, std::shared_ptr<bridge::process_manager::ProcessManager> pm,
    quorrel::runtime::Runtime& runtime);

// The shell's set-up step: runs start_extensions_inner on `runtime` without waiting for it,
// then reports its outcome as "extensions:ready" or "extensions:error". A failure, thrown or
// returned, is also written to standard error and ends the application through `exit_app`
// with status 1.
void setup(bridge::AppHandle app, std::shared_ptr<bridge::process_manager::ProcessManager> pm,
           quorrel::runtime::Runtime& runtime, std::function<void(int)> exit_app);

}  // namespace app::startup
