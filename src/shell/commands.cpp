// Front-end command registry: one-answer responders and immediate or task delivery.
#include "shell/commands.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/caller.hpp"
#include "support/workers.hpp"

namespace shell {

// Runs front-end calls by command name and hands each call's sink a single result. invoke finds
// the command and deliver runs it, on the calling thread or on a kept worker; both ways go through
// Command::run, which turns exceptions into rejections. Copies of a Responder share one State,
// whose atomic flag lets the first answer through and whose destructor rejects a call left
// unanswered. The count of running tasks is shared with the workers' closures, so that
// wait_for_tasks can block on it.
struct Responder::State {
  State(std::string c, Sink s) : command(std::move(c)), sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) {
      sink(support::make_error("Command {} ended without an answer", command));
    }
  }
  bool deliver(CommandResult result) {
    // The exchange tests and sets the flag in one step, so of two threads answering at once just
    // one reaches the sink.
    if (done.exchange(true)) return false;
    if (sink) sink(std::move(result));
    return true;
  }

  std::string command;
  Sink sink;
  std::atomic<bool> done{false};
};

Responder::Responder(std::string command, Sink sink)
    : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

void Responder::resolve(nlohmann::json value) const { answer(CommandResult(std::move(value))); }

void Responder::reject(std::string error) const {
  answer(CommandResult(support::Error(std::move(error))));
}

void Responder::answer(CommandResult result) const {
  if (!state_->deliver(std::move(result))) {
    spdlog::warn("Command {} answered more than once; the later answer is dropped",
                 state_->command);
  }
}

bool Responder::answered() const { return state_->done.load(); }

void Command::run(const nlohmann::json& args, const Responder& responder) const {
  try {
    handler(args, responder);
  } catch (const std::exception& e) {
    spdlog::error("Command {} failed: {}", name, e.what());
    // If the handler had already answered before it threw, this rejection is dropped with a
    // warning.
    responder.reject(e.what());
  } catch (...) {
    spdlog::error("Command {} failed with an unknown exception", name);
    responder.reject(fmt::format("Command {} failed", name));
  }
}

bool CommandRegistry::add(const std::string& name, CommandKind kind, CommandHandler handler) {
  return add_async(name, kind,
                   [handler = std::move(handler)](const nlohmann::json& args, Responder r) {
                     r.answer(handler(args));
                   });
}

bool CommandRegistry::add_async(const std::string& name, CommandKind kind,
                                AsyncCommandHandler handler) {
  std::unique_lock lock(mutex_);
  auto command = std::make_shared<const Command>(Command{name, kind, std::move(handler)});
  return entries_.emplace(name, std::move(command)).second;
}

std::shared_ptr<const Command> CommandRegistry::find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

void CommandRegistry::deliver(std::shared_ptr<const Command> command, nlohmann::json args,
                              Responder responder) const {
  if (command->kind == CommandKind::Immediate) {
    command->run(args, responder);
    return;
  }
  {
    // Counted before the hand-over, so wait_for_tasks cannot see zero while this task is still on
    // its way to a worker.
    std::lock_guard lock(running_->mutex);
    ++running_->tasks;
  }
  // Holds its own reference to the counter, which stays valid even if the registry goes while a
  // worker is still leaving this lambda.
  const auto ended = [running = running_] {
    std::lock_guard lock(running->mutex);
    if (--running->tasks == 0) running->ended.notify_all();
  };
  try {
    support::workers::run([command, args = std::move(args), responder, ended,
                           gone = support::caller::gone_check()] {
      {
        // gone_check() was evaluated in the capture, on the delivering thread. The inner block
        // ends the watch before the task counts as ended.
        support::caller::Watch watch(gone);
        command->run(args, responder);
      }
      ended();
    });
  } catch (const std::exception& e) {
    // No thread could be had for it (a memory or thread limit).
    ended();
    spdlog::error("Command {} failed: {}", command->name, e.what());
    responder.reject(e.what());
  }
}

bool CommandRegistry::invoke(const std::string& name, nlohmann::json args,
                             Responder responder) const {
  auto command = find(name);
  if (!command) return false;
  deliver(std::move(command), std::move(args), std::move(responder));
  return true;
}

void CommandRegistry::wait_for_tasks() const {
  std::unique_lock lock(running_->mutex);
  // A task handler must not call this, since its own task keeps the count above zero.
  running_->ended.wait(lock, [&] { return running_->tasks == 0; });
}

}  // namespace shell
