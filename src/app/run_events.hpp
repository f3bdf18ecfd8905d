// Handlers for the shell's exit and open-address events.
#pragma once

#include <string>
#include <vector>

#include "bridge/app_handle.hpp"

namespace bridge::process_manager {
class ProcessManager;
}

// What the application does on the shell's run events.
namespace app::run_events {

// The exit sequence: stop the engine's background tasks (waiting at most 2 s for the engine
// mutex), kill the extension processes, end every child process and remove the files of
// uploads cut short. Prints each step.
void on_exit(bridge::process_manager::ProcessManager& pm);

// Addresses of our scheme that the system asked us to open: each recognised one goes to the
// front end as "velkcode://deep-link".
void on_open_urls(const bridge::AppHandle& app, const std::vector<std::string>& urls);

}  // namespace app::run_events
