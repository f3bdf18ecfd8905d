// The binder of (domain, action) pairs to their handlers, and the engine's bindings: every
// domain's handlers bind their own actions.
#include "quorrel/binder.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "quorrel/handlers/arbiter.hpp"
#include "quorrel/handlers/ast.hpp"
#include "quorrel/handlers/auth.hpp"
#include "quorrel/handlers/capture_thoughts.hpp"
#include "quorrel/handlers/claude_code.hpp"
#include "quorrel/handlers/decision.hpp"
#include "quorrel/handlers/evolution_track.hpp"
#include "quorrel/handlers/extractor.hpp"
#include "quorrel/handlers/feature/feature.hpp"
#include "quorrel/handlers/context.hpp"
#include "quorrel/handlers/project_group.hpp"
#include "quorrel/handlers/pinboard.hpp"
#include "quorrel/handlers/recent.hpp"
#include "quorrel/handlers/session.hpp"
#include "quorrel/handlers/search.hpp"
#include "quorrel/handlers/inference/inference.hpp"
#include "quorrel/handlers/settings_hook.hpp"
#include "quorrel/handlers/intent/intent.hpp"
#include "quorrel/handlers/intent_block/intent_block.hpp"
#include "quorrel/handlers/pre_edit_check.hpp"
#include "quorrel/handlers/stop_collision.hpp"
#include "quorrel/handlers/repo/repo.hpp"
#include "quorrel/handlers/usage.hpp"
#include "quorrel/handlers/user.hpp"
#include "quorrel/handlers/telemetry.hpp"
#include "quorrel/message.hpp"
#include "quorrel/services/agents/agent_sessions.hpp"
#include "quorrel/state.hpp"

namespace quorrel::state {

// The switch has no default, so a value it does not list falls through to "err". These words are
// what describe() puts in the action list.
std::string_view failure_name(Failure failure) {
  switch (failure) {
    case Failure::Unsuccessful: return "success-false";
    case Failure::ErrorData: return "error-data";
    case Failure::Text: return "text";
    case Failure::Err: break;
  }
  return "err";
}

// Called by the wrappers that Binder::bind and bind_read build, on what the handler answered. A
// success passes through untouched. With Failure::Unsuccessful and keys {"intent": null}, an error
// "gone" becomes {"intent": null, "error": "gone", "success": false}, plus what add_failure_kind
// adds.
Outcome shaped_failure(const FailureShape& shape, const IpcMessage& msg, Outcome outcome) {
  if (outcome.ok()) return outcome;
  const support::Error& error = outcome.error();
  // An error that carries an HTTP status is not a refusal here, even when its kind is
  // invalid_input; it takes the action's ordinary shape. The recursion ends after one step for
  // shapes made by refuses_as, which have no refusal of their own.
  if (shape.refusal && error.is(support::ErrorKind::invalid_input) && !error.http_status()) {
    return shaped_failure(*shape.refusal, msg, std::move(outcome));
  }
  // The error goes on whole, causes included; Binder::dispatch strips them later.
  if (shape.failure == Failure::Err) return outcome;
  // The reply is a bare JSON string, so the fixed keys, `derive` and the failure kind have no
  // place in it.
  if (shape.failure == Failure::Text) return nlohmann::json(error.message());
  // A copy, because the shape is shared by all requests of the action. The order below matters:
  // "error" and "success" overwrite fixed keys of the same name, and `derive` runs after them so
  // that it can see what is already taken.
  nlohmann::json data = shape.keys;
  data["error"] = error.message();
  if (shape.failure == Failure::Unsuccessful) data["success"] = false;
  if (shape.derive) shape.derive(data, msg, error);
  handlers::add_failure_kind(data, error);
  return data;
}

// Writes through the pointer that the bound action also holds, which is why a declaration made
// after bind() still takes effect. A second call replaces both the shape and its keys, but leaves
// a refusal alone.
Binding& Binding::fails_as(Failure failure, nlohmann::json keys) {
  shape_->failure = failure;
  shape_->keys = std::move(keys);
  return *this;
}

// Only `derive` changes replies; `names` is just printed by failure_list, so the two must be kept
// in step by hand.
Binding& Binding::with_failure_keys(std::string names, FailureKeys derive) {
  shape_->derived = std::move(names);
  shape_->derive = std::move(derive);
  return *this;
}

// The refusal starts as a fresh shape: it inherits neither the fixed keys nor the `derive` of the
// action's other failures. Calling this before or after fails_as gives the same result.
Binding& Binding::refuses_as(Failure failure, nlohmann::json keys) {
  auto refusal = std::make_shared<FailureShape>();
  refusal->failure = failure;
  refusal->keys = std::move(keys);
  shape_->refusal = std::move(refusal);
  return *this;
}

Binding& Binding::answers(std::string members) {
  shape_->answers = std::move(members);
  return *this;
}

// Has the signature of FailureKeys, so it can be handed to with_failure_keys as it is. With data
// {"error": "gone"} and details {"error": "x", "path": "a"}, only "path" is added.
void add_failure_details(nlohmann::json& data, const IpcMessage&, const support::Error& error) {
  const nlohmann::json* details = error.details();
  if (details == nullptr || !details->is_object()) return;
  // The text and the shape's own keys stay the binder's.
  for (const auto& [key, value] : details->items()) {
    if (!data.contains(key)) data[key] = value;
  }
}

// The domain comes into being with its first binding. Binding the same pair again replaces both
// handler and shape, so the Binding returned for the earlier one no longer affects replies.
void Binder::add_action(std::string domain, std::string action, std::shared_ptr<const FailureShape> failure,
                        Action run) {
  domains_[std::move(domain)].actions.insert_or_assign(std::move(action),
                                                       Bound{std::move(run), std::move(failure)});
}

void Binder::otherwise(std::string domain, Action action) {
  domains_[std::move(domain)].otherwise = std::move(action);
}

// Resets the whole entry, prelude and after steps included, so it has to come before any other
// call for the same domain whose effect should last.
void Binder::add(std::string domain, Action action) {
  Domain& d = domains_[std::move(domain)];
  d = Domain{};
  d.otherwise = std::move(action);
}

// A domain holds one prelude; the last one set wins. Setting it also creates the domain, which
// from then on answers "Unknown ... action" instead of "Unknown domain".
void Binder::prelude(std::string domain, Prelude prelude) {
  domains_[std::move(domain)].prelude = std::move(prelude);
}

// The action name is not checked against the bound ones. A step for an unbound action never runs,
// because dispatch returns before it looks for steps.
void Binder::after(std::string domain, std::string action, Prelude step) {
  domains_[std::move(domain)].after.insert_or_assign(std::move(action), std::move(step));
}

namespace {

// Rebuilds the error from its kind, message and HTTP status, so whatever else it carried stays
// behind.
support::Error without_causes(const support::Error& error) {
  support::Error out(error.kind(), error.message());
  if (const auto status = error.http_status()) return std::move(out).with_http_status(*status);
  return out;
}

}  // namespace

Outcome Binder::dispatch(QuorrelState& state, const IpcMessage& msg) const {
  // Every request that names an agent counts, whether or not its domain is known.
  if (msg.agent_id && state.agent_sessions) state.agent_sessions->record(msg.quv, *msg.agent_id);
  auto domain = domains_.find(msg.domain);
  if (domain == domains_.end()) return support::make_error("Unknown domain: {}", msg.domain);
  const Domain& d = domain->second;
  try {
    // A prelude returns nothing, so it can stop a request only by throwing, which the handlers
    // below turn into an "Internal error" reply.
    if (d.prelude) d.prelude(state, msg);
    auto action = d.actions.find(msg.action);
    if (action == d.actions.end()) {
      // Returns at once, so no after step runs on this path.
      return d.otherwise ? d.otherwise(state, msg)
                         : support::make_error("Unknown {} action: {}", msg.domain, msg.action);
    }
    // Decoding and failure shaping happen inside run. An outcome that is still an error here comes
    // from an action of shape Err or from data that could not be read under
    // OnDecodeError::Kind::Fail.
    Outcome outcome = action->second.run(state, msg);
    // Still inside the try: a step that throws replaces the handler's outcome with an internal
    // error, though the handler's work is already done.
    if (auto step = d.after.find(msg.action); step != d.after.end()) step->second(state, msg);
    // A reply carries the handler's own message and kind, not its causes.
    if (!outcome.ok()) outcome = without_causes(outcome.error());
    return outcome;
  } catch (const std::exception& e) {
    spdlog::error("{}:{} failed with an exception: {}", msg.domain, msg.action, e.what());
    return support::make_error("Internal error: {}", e.what());
  } catch (...) {
    spdlog::error("{}:{} failed with an exception", msg.domain, msg.action);
    return support::Error("Internal error");
  }
}

// The order comes from the maps, and "" goes first, where it would sort anyway. A domain set up
// only through add() yields {""}; one with nothing but a prelude yields an empty list.
std::vector<std::pair<std::string, std::vector<std::string>>> Binder::bindings() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [name, d] : domains_) {
    std::vector<std::string> actions;
    if (d.otherwise) actions.emplace_back();
    for (const auto& [action, _] : d.actions) actions.push_back(action);
    out.emplace_back(name, std::move(actions));
  }
  return out;
}

namespace {

// Values are printed as JSON, so strings keep their quotes. Unsuccessful with keys {"intents": []}
// and derived "frozen" gives "success-false intents=[] +frozen".
void describe(std::string& out, const FailureShape& shape) {
  out += failure_name(shape.failure);
  for (const auto& [key, value] : shape.keys.items()) {
    out += ' ';
    out += key;
    out += '=';
    out += value.dump();
  }
  if (!shape.derived.empty()) {
    out += " +";
    out += shape.derived;
  }
}

}  // namespace

// Walks bound actions only, so a domain that answers everything through `otherwise` adds no line.
std::string Binder::failure_list() const {
  std::string out;
  for (const auto& [name, d] : domains_) {
    for (const auto& [action, bound] : d.actions) {
      out += name;
      out += ' ';
      out += action;
      out += ' ';
      describe(out, *bound.failure);
      if (bound.failure->refusal) {
        out += "; refused: ";
        describe(out, *bound.failure->refusal);
      }
      if (!bound.failure->answers.empty()) {
        out += "; answers: ";
        out += bound.failure->answers;
      }
      out += '\n';
    }
  }
  return out;
}

// The pointer belongs to the binder and holds only while the binder lives and the action is not
// bound anew. An action that would reach `otherwise` also gives null.
const FailureShape* Binder::failure_shape(std::string_view domain, std::string_view action) const {
  auto d = domains_.find(domain);
  if (d == domains_.end()) return nullptr;
  auto a = d->second.actions.find(action);
  return a == d->second.actions.end() ? nullptr : a->second.failure.get();
}

std::string engine_action_list() { return engine_domains().failure_list(); }

// The table is built on the first call and kept for later ones; initialisation of a local static
// is thread-safe.
bool is_engine_domain(std::string_view domain) {
  static const Binder engine = engine_domains();
  return engine.contains(domain);
}

nlohmann::json QuorrelState::handle_sync(std::string_view action) {
  return nlohmann::json{{"action", std::string(action)}, {"status", "not_implemented"}};
}

Binder engine_domains() {
  Binder table;
  // Registered through add(), so every sync action lands here, bindings() shows it as "" and
  // failure_list() leaves it out.
  table.add("sync", [](QuorrelState&, const handlers::IpcMessage& msg) -> Outcome {
    return QuorrelState::handle_sync(msg.action);
  });
  handlers::auth::bind_actions(table);
  handlers::user::bind_actions(table);
  handlers::usage::bind_actions(table);
  handlers::telemetry::bind_actions(table);
  handlers::claude_code::bind_actions(table);
  handlers::settings_hook::bind_actions(table);
  handlers::capture_thoughts::bind_actions(table);
  handlers::intent::bind_actions(table);
  handlers::intent_block::bind_actions(table);
  handlers::ast::bind_actions(table);
  handlers::repo::bind_actions(table);
  handlers::decision::bind_actions(table);
  handlers::extractor::bind_actions(table);
  handlers::feature::bind_actions(table);
  handlers::evolution_track::bind_actions(table);
  handlers::pinboard::bind_actions(table);
  handlers::search::bind_actions(table);
  handlers::recent::bind_actions(table);
  handlers::context::bind_actions(table);
  handlers::session::bind_actions(table);
  handlers::project_group::bind_actions(table);
  handlers::pre_edit_check::bind_actions(table);
  handlers::stop_collision::bind_actions(table);
  handlers::arbiter::bind_actions(table);
  handlers::inference::bind_actions(table);
  return table;
}

}  // namespace quorrel::state
