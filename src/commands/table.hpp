// The single dispatcher through which the shell runs every front-end command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/app_handle.hpp"
#include "commands/dialogs.hpp"

namespace bridge::process_manager {
class ProcessManager;
}
namespace shell {
class CommandRegistry;
}

// The one handler the shell calls for every command of the front end. Immediate commands
// answer before dispatch returns; task commands answer later from a thread of their own.
namespace commands::table {

// Answers one call exactly once.
struct Responder {
  std::function<void(const nlohmann::json&)> resolve;
  std::function<void(const std::string&)> reject;
};

// What the shell supplies besides the front end's arguments.
struct CommandContext {
  std::shared_ptr<bridge::process_manager::ProcessManager> state;
  bridge::AppHandle app;
  commands::dialog::DialogHost dialogs;
};

// The names of the commands in the table, in table order.
const std::vector<std::string>& command_names();

// False when the name is not a command (the call is left unanswered for the shell to
// reject); true otherwise, also when the arguments are refused.
bool dispatch(const std::string& name, const nlohmann::json& args, const CommandContext& ctx,
              Responder responder);

// Registers every command of the table with the shell; each call goes through dispatch().
void install(shell::CommandRegistry& registry, CommandContext ctx);

}  // namespace commands::table
