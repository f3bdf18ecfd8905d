// Front-end command registry: commands by name, their kind and the single-answer responder.
#pragma once

// Front-end commands by name: each takes the call's JSON arguments and answers once with a
// JSON value or an error text.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace shell {

using CommandResult = support::Result<nlohmann::json>;

// The one kind of a front-end command. Immediate commands run on the thread that delivers the
// call and answer before the delivery returns. Task commands may wait (on the cloud, on a
// dialog): they run on the kept workers (support::workers), so a slow one never holds up the
// delivery.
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

// One registered command.
struct Command {
  std::string name;
  CommandKind kind;
  AsyncCommandHandler handler;

  // Runs the handler on the calling thread, whatever the kind. A handler that throws rejects
  // the call with the exception's text.
  void run(const nlohmann::json& args, const Responder& responder) const;
};

class CommandRegistry {
 public:
  // False (and nothing changes) when the name is already taken.
  bool add(const std::string& name, CommandKind kind, CommandHandler handler);
  bool add_async(const std::string& name, CommandKind kind, AsyncCommandHandler handler);

  // The command of that name (compared byte for byte), or null.
  std::shared_ptr<const Command> find(const std::string& name) const;

  // Delivers one call: an immediate command runs here, a task on a kept worker, which keeps the
  // calling thread's check of whether its caller has gone.
  void deliver(std::shared_ptr<const Command> command, nlohmann::json args, Responder responder) const;

  // find() and deliver(). False, leaving the responder unanswered, when the name is not
  // registered.
  bool invoke(const std::string& name, nlohmann::json args, Responder responder) const;

  // Returns once every task delivered here has ended; their handlers may use what their
  // registrant owns.
  void wait_for_tasks() const;

 private:
  struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t tasks = 0;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Command>> entries_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace shell
