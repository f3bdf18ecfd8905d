// The report when an agent stops and the collision mode per origin.
#include "quorrel/handlers/stop_collision.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/stop_collision.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"

namespace quorrel::handlers::stop_collision {

using nlohmann::json;
namespace sc = services::stop_collision;

namespace {

using support::json::text_member;

QuorrelResponse respond(const IpcMessage& msg, json data) {
  return QuorrelResponse{"stop-collision", msg.action, std::move(data), msg.quv, msg.agent_id};
}

}  // namespace

support::Result<QuorrelResponse> StopCollisionCheckHandler::handle(const IpcMessage& msg) {
  auto request = support::record::read<sc::StopCollisionRequest>(msg.data);
  if (!request.ok()) return request.error();
  const auto response = service_->check(*request);
  spdlog::info("stop-collision:check origin={} \u2192 {} HAI(s), mode={}", request->repo_origin,
               response.collisions.size(), response.mode);
  return respond(msg, sc::to_json(response));
}

support::Result<QuorrelResponse> StopCollisionGetModeHandler::handle(const IpcMessage& msg) {
  auto origin = text_member(msg.data, "repoOrigin");
  if (!origin) return support::Error("stop-collision:get-mode requires repoOrigin");
  return respond(msg, json{{"mode", service_->read_mode(*origin)}});
}

support::Result<QuorrelResponse> StopCollisionSetModeHandler::handle(const IpcMessage& msg) {
  auto origin = text_member(msg.data, "repoOrigin");
  if (!origin) return support::Error("stop-collision:set-mode requires repoOrigin");
  auto stored = service_->set_mode(*origin, text_member(msg.data, "mode").value_or("advisory"));
  if (!stored.ok()) return stored.error();
  spdlog::info("stop-collision:set-mode origin={} \u2192 mode={}", *origin, *stored);
  return respond(msg, json{{"mode", *stored}});
}

support::Result<json> handle_stop_collision(state::QuorrelState& state, const IpcMessage& msg) {
  if (msg.action == "check") return reply_data(StopCollisionCheckHandler(state.stop_collision).handle(msg));
  if (msg.action == "get-mode") return reply_data(StopCollisionGetModeHandler(state.stop_collision).handle(msg));
  if (msg.action == "set-mode") return reply_data(StopCollisionSetModeHandler(state.stop_collision).handle(msg));
  return support::make_error("Unknown stop-collision action: {}", msg.action);
}

}  // namespace quorrel::handlers::stop_collision
