// The front end's command table called as the shell calls it.
#include "kit/command_table.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace kit {

// Wraps two plain callbacks as the responder a command answers through, and delivers one named
// call through a registry filled with the command table. Exactly one of the callbacks runs for
// each result the responder hands over.
shell::Responder responder_of(std::function<void(const nlohmann::json&)> resolve,
                              std::function<void(const std::string&)> reject) {
  return shell::Responder("call", [resolve = std::move(resolve), reject = std::move(reject)](shell::CommandResult r) {
    if (r.ok()) {
      resolve(r.value());
    } else {
      reject(r.error().message());
    }
  });
}

bool call_command(const std::string& name, const nlohmann::json& args,
                  const commands::table::CommandContext& ctx, shell::Responder responder) {
  // Each call fills a registry of its own, so no registration carries over to the next one.
  shell::CommandRegistry registry;
  commands::table::install(registry, ctx);
  return registry.invoke(name, args, std::move(responder));
}

}  // namespace kit
