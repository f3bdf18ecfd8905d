// The table of front-end commands the shell registers: their names, kinds and bodies.
#pragma once

#include <memory>

#include "bridge/app_handle.hpp"
#include "commands/dialogs.hpp"

namespace bridge::process_manager {
class ProcessManager;
}
namespace shell {
class CommandRegistry;
}

// The front end's commands, registered once with the shell's registry, each with its kind:
// immediate commands answer on the thread that delivers the call, task commands on the kept
// workers.
namespace commands::table {

// What the shell supplies besides the front end's arguments.
struct CommandContext {
  std::shared_ptr<bridge::process_manager::ProcessManager> state;
  bridge::AppHandle app;
  commands::dialog::DialogHost dialogs;
};

// Registers every command of the table with the shell. A refused argument rejects the call
// before the command's body runs.
void install(shell::CommandRegistry& registry, CommandContext ctx);

}  // namespace commands::table
