// Checking a planned edit range and giving the context of an overlap with a peer.
#include "quorrel/handlers/pre_edit_check.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/services/pre_edit_check/orchestrator.hpp"
#include "quorrel/services/pre_edit_check/resolution.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::pre_edit_check {

using nlohmann::json;
namespace orch = services::pre_edit_check::orchestrator;
namespace res = services::pre_edit_check::resolution;

namespace {

// Hands the planned range to the long-lived checker in `state`, along with the session that is
// asking. With an empty agent id and the client id "c7", the session is "c7".
state::Outcome evaluate(state::QuorrelState& state, const IpcMessage& msg,
                        const orch::EvaluateRequest& request) {
  // The session's own current intent: its agent id, else its client id.
  const std::string session = msg.agent_id && !msg.agent_id->empty() ? *msg.agent_id : msg.quv;
  const auto response = state.pre_edit_check->evaluate(request, session);
  const auto& out = response.output;
  // The tier is optional and is dereferenced only when set; the log says "none" otherwise.
  spdlog::info("pre-edit-check:evaluate file={} {}..{} \u2192 tier={} rec={}", request.file_path,
               request.start_line, request.end_line,
               out.tier ? services::pre_edit_check::types::variant_name(*out.tier) : "none",
               services::pre_edit_check::types::variant_name(out.recommendation));
  return orch::to_json(response);
}

state::Outcome resolution_context(state::QuorrelState& state, const IpcMessage& msg,
                                  const res::ResolutionContextRequest& request) {
  // Made anew for each request from services that `state` owns, so nothing is carried from one
  // call to the next.
  auto service = std::make_shared<res::ResolutionContextService>(state.api, state.repo, state.diff);
  // Takes the client id directly, without the agent id that `evaluate` prefers.
  json data = service->resolution_context(request, msg.quv);
  // `decisions` is tested with `contains` first because `[]` on a mutable JSON object would insert
  // a null member, which would then go out in the reply. A missing `peerDiffAvailable` is logged
  // as false.
  spdlog::info("pre-edit-check:resolution-context file={} peer={} ranges={} \u2192 peerDiff={} decisions={}",
               request.file_path, request.peer_uid, request.ranges.size(), data.value("peerDiffAvailable", false),
               data.contains("decisions") ? data["decisions"].size() : 0);
  return data;
}

}  // namespace

// These two requests come with reader functions of their own, passed to `bind_read`, where other
// domains bind a record type.
void bind_actions(state::Binder& binder) {
  binder.bind_read("pre-edit-check", "evaluate", orch::read_evaluate_request, evaluate);
  binder.bind_read("pre-edit-check", "resolution-context", res::read_request, resolution_context);
}

}  // namespace quorrel::handlers::pre_edit_check
