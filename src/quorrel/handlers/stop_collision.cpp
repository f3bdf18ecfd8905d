// The report when an agent stops and the collision mode per origin.
#include "quorrel/handlers/stop_collision.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/services/stop_collision.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"

namespace quorrel::handlers::stop_collision {

using nlohmann::json;
namespace sc = services::stop_collision;

namespace {

using support::json::text_member;

// Turns stop-collision requests into calls on the shared service in the engine state and shapes
// its answers as JSON. A check arrives as a decoded record, while the two mode actions read their
// fields from the raw message and refuse one without repoOrigin. The mode is kept per origin by
// the service; nothing is held here.
state::Outcome check(state::QuorrelState& state, const IpcMessage&, const sc::StopCollisionRequest& request) {
  const auto response = state.stop_collision->check(request);
  spdlog::info("stop-collision:check origin={} \u2192 {} HAI(s), mode={}", request.repo_origin,
               response.collisions.size(), response.mode);
  return sc::to_json(response);
}

state::Outcome get_mode(state::QuorrelState& state, const IpcMessage& msg) {
  auto origin = text_member(msg.data, "repoOrigin");
  if (!origin) return support::Error("stop-collision:get-mode requires repoOrigin");
  return json{{"mode", state.stop_collision->read_mode(*origin)}};
}

state::Outcome set_mode(state::QuorrelState& state, const IpcMessage& msg) {
  auto origin = text_member(msg.data, "repoOrigin");
  if (!origin) return support::Error("stop-collision:set-mode requires repoOrigin");
  // A request without a mode text asks for "advisory" instead of being refused.
  auto stored = state.stop_collision->set_mode(*origin, text_member(msg.data, "mode").value_or("advisory"));
  if (!stored.ok()) return stored.error();
  spdlog::info("stop-collision:set-mode origin={} \u2192 mode={}", *origin, *stored);
  // The reply gives the mode the service returned, not the text sent, so the client should take
  // its state from here.
  return json{{"mode", *stored}};
}

}  // namespace

void bind_actions(state::Binder& binder) {
  binder.bind<sc::StopCollisionRequest>("stop-collision", "check", check);
  binder.bind("stop-collision", "get-mode", get_mode);
  binder.bind("stop-collision", "set-mode", set_mode);
}

}  // namespace quorrel::handlers::stop_collision
