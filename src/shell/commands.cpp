// Front-end command registry: one-answer responders and immediate or task delivery.
#include "shell/commands.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"
#include "support/caller.hpp"

namespace shell {

struct Responder::State {
  State(std::string c, Sink s) : command(std::move(c)), sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) {
      sink(support::make_error("Command {} ended without an answer", command));
    }
  }
  bool deliver(CommandResult result) {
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

namespace {

void run_guarded(const std::string& name, const AsyncCommandHandler& handler,
                 const nlohmann::json& args, const Responder& responder) {
  try {
    handler(args, responder);
  } catch (const std::exception& e) {
    spdlog::error("Command {} failed: {}", name, e.what());
    responder.reject(e.what());
  } catch (...) {
    spdlog::error("Command {} failed with an unknown exception", name);
    responder.reject(fmt::format("Command {} failed", name));
  }
}

}  // namespace

bool CommandRegistry::add(const std::string& name, CommandKind kind, CommandHandler handler) {
  return add_async(name, kind,
                   [handler = std::move(handler)](const nlohmann::json& args, Responder r) {
                     r.answer(handler(args));
                   });
}

bool CommandRegistry::add_async(const std::string& name, CommandKind kind,
                                AsyncCommandHandler handler) {
  std::unique_lock lock(mutex_);
  auto entry = std::make_shared<const Entry>(Entry{kind, std::move(handler)});
  return entries_.emplace(name, std::move(entry)).second;
}

bool CommandRegistry::contains(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return entries_.contains(name);
}

std::vector<std::string> CommandRegistry::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

bool CommandRegistry::invoke(const std::string& name, nlohmann::json args, Responder responder,
                             quorrel::runtime::Runtime& runtime) const {
  std::shared_ptr<const Entry> entry;
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    entry = it->second;
  }
  if (entry->kind == CommandKind::Immediate) {
    run_guarded(name, entry->handler, args, responder);
    return true;
  }
  runtime.post([name, entry, args = std::move(args), responder = std::move(responder),
                gone = support::caller::gone_check()] {
    support::caller::Watch watch(gone);
    run_guarded(name, entry->handler, args, responder);
  });
  return true;
}

}  // namespace shell
