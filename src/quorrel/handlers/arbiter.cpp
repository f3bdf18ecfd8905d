// The "arbiter" handlers that judge overlapping edits and apply the verdicts.
#include "quorrel/handlers/arbiter.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/arbiter/service.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::arbiter {

using nlohmann::json;
namespace types = services::arbiter::types;

support::Result<QuorrelResponse> ArbiterResolveHandler::handle(const IpcMessage& msg) {
  auto request = support::record::read<types::ResolveRequest>(msg.data);
  if (!request.ok()) return request.error();
  const auto response = service_->resolve(*request, msg.quv);
  spdlog::info("arbiter:resolve origin={} overlaps={} \u2192 verdicts={}", request->repo_origin,
               request->overlaps.size(), response.verdicts.size());
  return QuorrelResponse{"arbiter", "resolve", types::to_json(response), msg.quv, msg.agent_id};
}

support::Result<QuorrelResponse> ArbiterApplyHandler::handle(const IpcMessage& msg) {
  auto request = support::record::read<types::ResolveRequest>(msg.data);
  if (!request.ok()) return request.error();
  const auto response = service_->apply_resolutions(*request, msg.quv);
  std::size_t applied = 0;
  for (const auto& o : response.outcomes) applied += o.applied ? 1 : 0;
  spdlog::info("arbiter:apply origin={} overlaps={} \u2192 applied={} suggestOnly={}", request->repo_origin,
               request->overlaps.size(), applied, response.suggest_only);
  return QuorrelResponse{"arbiter", "apply", types::to_json(response), msg.quv, msg.agent_id};
}

support::Result<json> handle_arbiter(state::QuorrelState& state, const IpcMessage& msg) {
  if (msg.action == "resolve") return reply_data(ArbiterResolveHandler(state.arbiter).handle(msg));
  if (msg.action == "apply") return reply_data(ArbiterApplyHandler(state.arbiter).handle(msg));
  return support::make_error("Unknown arbiter action: {}", msg.action);
}

}  // namespace quorrel::handlers::arbiter
