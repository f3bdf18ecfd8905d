// The "arbiter" handlers that judge overlapping edits and apply the verdicts.
#include "quorrel/handlers/arbiter.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/services/arbiter/service.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::arbiter {

using nlohmann::json;
namespace types = services::arbiter::types;

namespace {

// Judges without applying: the service gets the request and the message's `quv`, and the verdicts
// go back as JSON. The handler builds no error of its own; it only logs how many overlaps came in
// and how many verdicts came out.
support::Result<json> resolve(state::QuorrelState& state, const IpcMessage& msg, const types::ResolveRequest& request) {
  const auto response = state.arbiter->resolve(request, msg.quv);
  spdlog::info("arbiter:resolve origin={} overlaps={} \u2192 verdicts={}", request.repo_origin,
               request.overlaps.size(), response.verdicts.size());
  return types::to_json(response);
}

support::Result<json> apply(state::QuorrelState& state, const IpcMessage& msg, const types::ResolveRequest& request) {
  const auto response = state.arbiter->apply_resolutions(request, msg.quv);
  // The response holds one flag per outcome and no total is taken from it, so the applied ones are
  // counted here for the log: outcomes true, false, true give applied=2. The count does not go
  // into the reply.
  std::size_t applied = 0;
  for (const auto& o : response.outcomes) applied += o.applied ? 1 : 0;
  spdlog::info("arbiter:apply origin={} overlaps={} \u2192 applied={} suggestOnly={}", request.repo_origin,
               request.overlaps.size(), applied, response.suggest_only);
  return types::to_json(response);
}

}  // namespace

// Both actions decode the same ResolveRequest, so a caller can send one body to "resolve" and then
// to "apply".
void bind_actions(state::Binder& binder) {
  binder.bind<types::ResolveRequest>("arbiter", "resolve", resolve);
  binder.bind<types::ResolveRequest>("arbiter", "apply", apply);
}

}  // namespace quorrel::handlers::arbiter
