// Checking a planned edit range and giving the context of an overlap with a peer.
#include "quorrel/handlers/pre_edit_check.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/pre_edit_check/orchestrator.hpp"
#include "quorrel/services/pre_edit_check/resolution.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::pre_edit_check {

using nlohmann::json;
namespace orch = services::pre_edit_check::orchestrator;
namespace res = services::pre_edit_check::resolution;

support::Result<QuorrelResponse> EvaluateHandler::handle(const IpcMessage& msg) {
  auto request = orch::read_evaluate_request(msg.data);
  if (!request.ok()) return request.error();
  // The session's own current intent: its agent id, else its client id.
  const std::string session = msg.agent_id && !msg.agent_id->empty() ? *msg.agent_id : msg.quv;
  const auto response = service_->evaluate(*request, msg.quv, session);
  const auto& out = response.output;
  spdlog::info("pre-edit-check:evaluate file={} {}..{} \u2192 tier={} rec={}", request->file_path,
               request->start_line, request->end_line,
               out.tier ? services::pre_edit_check::types::variant_name(*out.tier) : "none",
               services::pre_edit_check::types::variant_name(out.recommendation));
  return QuorrelResponse{"pre-edit-check", "evaluate", orch::to_json(response), msg.quv, msg.agent_id};
}

support::Result<QuorrelResponse> ResolutionContextHandler::handle(const IpcMessage& msg) {
  auto request = res::read_request(msg.data);
  if (!request.ok()) return request.error();
  json data = service_->resolution_context(*request, msg.quv);
  spdlog::info("pre-edit-check:resolution-context file={} peer={} ranges={} \u2192 peerDiff={} decisions={}",
               request->file_path, request->peer_uid, request->ranges.size(), data.value("peerDiffAvailable", false),
               data.contains("decisions") ? data["decisions"].size() : 0);
  return QuorrelResponse{"pre-edit-check", "resolution-context", std::move(data), msg.quv, msg.agent_id};
}

support::Result<json> handle_pre_edit_check(state::QuorrelState& state, const IpcMessage& msg) {
  if (msg.action == "evaluate") return reply_data(EvaluateHandler(state.pre_edit_check).handle(msg));
  if (msg.action == "resolution-context") {
    auto service = std::make_shared<res::ResolutionContextService>(state.api, state.repo, state.diff);
    return reply_data(ResolutionContextHandler(std::move(service)).handle(msg));
  }
  return support::make_error("Unknown pre-edit-check action: {}", msg.action);
}

}  // namespace quorrel::handlers::pre_edit_check
