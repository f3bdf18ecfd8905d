// Front-end command registry, command kinds and the single-answer responder.
#pragma once

// Front-end commands by name: each takes the call's JSON arguments and answers once with a
// JSON value or an error text.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::runtime {
class Runtime;
}

namespace shell {

using CommandResult = support::Result<nlohmann::json>;

// The one kind of a front-end command. Immediate commands run on the thread that delivers the
// call and answer before the delivery returns. Task commands are moved off that thread, so a
// slow one never holds up the delivery: the registry posts them to the shell's run time (a
// worker that drives the run time; work that must block for long belongs on
// App::spawn_blocking), the front end's command table hands them to the kept threads.
enum class CommandKind { Immediate, Task };

// The one answer of one call. Copies share the call; the first answer wins and later ones are
// ignored. When the last copy goes without an answer the call is rejected with
// "Command {} ended without an answer".
class Responder {
 public:
  using Sink = std::function<void(CommandResult)>;
  Responder(std::string command, Sink sink);

  void resolve(nlohmann::json value) const;
  void reject(std::string error) const;
  void answer(CommandResult result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using CommandHandler = std::function<CommandResult(const nlohmann::json& args)>;
// For a body that answers later, from any thread.
using AsyncCommandHandler = std::function<void(const nlohmann::json& args, Responder responder)>;

class CommandRegistry {
 public:
  // False (and nothing changes) when the name is already taken.
  bool add(const std::string& name, CommandKind kind, CommandHandler handler);
  bool add_async(const std::string& name, CommandKind kind, AsyncCommandHandler handler);

  bool contains(const std::string& name) const;
  std::vector<std::string> names() const;

  // Delivers one call. Returns false, leaving the responder unanswered, when the name is not
  // registered (names are compared byte for byte). A handler that throws rejects the call
  // with the exception's text. Task calls are posted to `runtime`; once it has stopped they
  // are dropped and so rejected by their responder.
  bool invoke(const std::string& name, nlohmann::json args, Responder responder,
              quorrel::runtime::Runtime& runtime) const;

 private:
  struct Entry {
    CommandKind kind;
    AsyncCommandHandler handler;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace shell
