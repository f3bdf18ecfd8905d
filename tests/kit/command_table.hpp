// The front end's command table called as the shell calls it, for tests of its commands.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/table.hpp"
#include "shell/commands.hpp"

namespace kit {

// A responder that hands a value to `resolve` and a rejection's text to `reject`.
shell::Responder responder_of(std::function<void(const nlohmann::json&)> resolve,
                              std::function<void(const std::string&)> reject);

// Delivers one call of the command `name` through a registry that holds the command table with
// `ctx`, as the shell delivers a call of the page. False when the table has no such command.
bool call_command(const std::string& name, const nlohmann::json& args,
                  const commands::table::CommandContext& ctx, shell::Responder responder);

}  // namespace kit
