// The "intent" actions, the active bucket touch and the agent diff publish.
#include "quorrel/handlers/intent/intent.hpp"

#include <functional>
#include <map>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/completion.hpp"
#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/handlers/intent/parked.hpp"
#include "quorrel/handlers/intent_block/diff.hpp"
#include "quorrel/handlers/intent/handlers.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;

void touch_active_bucket(const services::intents::intent::IntentService& intents,
                         services::decisions::ephemeral_store::EphemeralStore& ephemeral, const json& data,
                         const std::string& client_id) {
  if (!data.is_object()) return;
  auto origin = data.find("repoOrigin");
  if (origin == data.end() || !origin->is_string()) return;
  std::string session = client_id;
  if (auto agent = data.find("_agentId");
      agent != data.end() && agent->is_string() && !agent->get<std::string>().empty()) {
    session = agent->get<std::string>();
  }
  if (auto current = intents.get_active_by_origin_and_quv(origin->get<std::string>(), session)) {
    ephemeral.touch_activity(*current);
  }
}

void maybe_trigger_agent_publish(std::shared_ptr<services::repo::RepoService> repo, const std::string& client_id,
                                 const json& data) {
  if (!repo || !data.is_object()) return;
  auto agent = data.find("_agentId");
  if (agent == data.end() || !agent->is_string() || agent->get<std::string>().empty()) return;
  auto path = data.find("repoPath");
  if (path == data.end() || !path->is_string() || path->get<std::string>().empty()) return;
  // Off the request thread: the publish must not hold up the reply or the engine mutex. A
  // thread that cannot be started costs the publish only, never the completion's reply.
  try {
    auto& service = *repo;
    service.run_in_background("agent_publish", [repo = std::move(repo), client_id,
                                                agent_id = agent->get<std::string>(),
                                                folder = path->get<std::string>()] {
      repo->maybe_publish_agent_diff(client_id, agent_id, folder);
    });
  } catch (const std::system_error& e) {
    spdlog::warn("Agent diff publish skipped: could not start its thread: {}", e.what());
  }
}

void bind_actions(state::Binder& binder) {
  namespace completion = services::intents::completion;
  using S = state::QuorrelState;
  using M = IpcMessage;
  binder.prelude("intent", [](S& s, const M& msg) {
    if (s.intents && s.ephemeral) touch_active_bucket(*s.intents, *s.ephemeral, msg.data, msg.quv);
  });
  binder.bind("intent", "refresh", [](S&, const M&) -> Result<json> {
    return json{{"created", 0}, {"success", true}, {"unchanged", 0}, {"updated", 0}};
  });
  using state::Failure;
  constexpr auto unsuccessful = Failure::Unsuccessful;
  // A cloud refusal (403) means the intent is frozen; a request refused before the cloud was
  // asked is neither.
  auto frozen_when_refused = [](json& data, const M&, const support::Error& error) {
    if (error.http_status() || !error.is(support::ErrorKind::unauthorized)) {
      data["frozen"] = error.http_status() == 403;
    }
  };
  auto frozen_only_when_refused = [](json& data, const M&, const support::Error& error) {
    if (error.http_status() == 403) data["frozen"] = true;
  };
  binder.bind<GetIntentRequest>("intent", "get", get_intent).fails_as(unsuccessful, {{"intent", nullptr}});
  binder.bind<ListIntentsRequest>("intent", "list", list_intents).fails_as(unsuccessful, {{"intents", json::array()}});
  binder.bind<ListIntentsPaginatedRequest>("intent", "list-paginated", list_intents_paginated)
      .fails_as(unsuccessful, {{"intents", json::array()}, {"total", 0}});
  // The cloud's verdict that the intent overlaps others is an answer: the caller decides, with
  // `force`, whether to create it anyway.
  binder.bind<CreateIntentRequest>("intent", "create", create_intent)
      .fails_as(unsuccessful)
      .answers("conflict=true conflicts success=false");
  binder.bind<UpdateIntentRequest>("intent", "update", update_intent).fails_as(unsuccessful);
  binder.bind<DeleteIntentRequest>("intent", "delete", delete_intent).fails_as(unsuccessful);
  binder.bind("intent", "suggest", suggest_intents).fails_as(unsuccessful);
  binder.bind<TakeoverIntentRequest>("intent", "takeover", takeover_intent)
      .fails_as(unsuccessful)
      .with_failure_keys("frozen", frozen_when_refused);
  binder.bind<GetIntentBlocksRequest>("intent", "get-blocks", get_intent_blocks)
      .fails_as(unsuccessful, {{"blocks", json::array()}, {"count", 0}});
  binder.bind<SetActiveIntentRequest>("intent", "set-active", set_active_intent)
      .fails_as(unsuccessful)
      .with_failure_keys("frozen", frozen_only_when_refused);
  binder.bind<GetActiveIntentRequest>("intent", "get-active", get_active_intent);
  binder.bind<ClearActiveIntentRequest>("intent", "clear-active", clear_active_intent).fails_as(unsuccessful);
  binder.bind<MultiRequest>("intent", "get-active-multi", get_active_intent_multi, state::OnDecodeError::default_record())
      .fails_as(unsuccessful, {{"projects", json::array()}});
  binder.bind("intent", "set-auto-commit", set_auto_commit).fails_as(unsuccessful);
  binder.bind("intent", "get-auto-commit", get_auto_commit).fails_as(unsuccessful, {{"enabled", false}});
  binder.bind<SetLLMProviderRequest>("intent", "set-llm-provider", set_llm_provider).fails_as(unsuccessful);
  binder.bind<GetLLMProviderRequest>("intent", "get-llm-provider", get_llm_provider)
      .fails_as(unsuccessful, {{"provider", kDefaultProvider}});
  binder.bind<intent_block::GetDiffDisplayRequest>("intent", "get-diff-display", intent_block::get_diff_display)
      .fails_as(unsuccessful, {{"files", json::array()}});
  binder.bind_read("intent", "complete", [](const json& d) { return read_shaped<completion::CompleteIntentRequest>(d); },
                   [](S& s, const M& m, const completion::CompleteIntentRequest& r) -> Result<json> {
                     completion::IntentCompletion pipeline(completion::CompletionServices{
                         s.intents, s.api, s.repo, s.workspaces, s.pending_sync, s.orchestration, s.worktree_bindings,
                         completion::DecisionPipelineServices{s.repo_mutex, s.ephemeral, s.distiller, s.conflict_detector, s.api,
                                                  s.pending_sync, s.conflict_store}});
                     return pipeline.complete(r, session_key(m, r.quv));
                   })
      .fails_as(unsuccessful)
      .with_failure_keys("intentId,intentTitle,previousStatus,status,reason,failedStage,conflicts,committedDecisions",
                         state::add_failure_details)
      // Overlaps with live work are for the caller to resolve, not a failure of the request.
      .answers("reason=\"resolution_required\" intentId status collisions guardrail message success=false");
  // The agent's diff is published after every completion request, one that did not read too.
  binder.after("intent", "complete",
               [](S& s, const M& m) { maybe_trigger_agent_publish(s.repo, m.quv, m.data); });
  binder.bind_read("intent", "commit", [](const json& d) { return read_shaped<CommitIntentRequest>(d); }, commit_intent)
      .fails_as(unsuccessful);
  binder.bind_read("intent", "claimed-by-commit", [](const json& d) { return read_shaped<ClaimedByCommitRequest>(d); }, claimed_by_commit);
  binder.bind_read("intent", "list-decision-conflicts", read_list_decision_conflicts, list_decision_conflicts,
                   state::OnDecodeError::default_record());
  binder.bind_read("intent", "list-parked-decisions", read_list_decision_conflicts, list_decision_conflicts,
                   state::OnDecodeError::default_record());
  binder.bind_read("intent", "dismiss-decision-conflict", read_dismiss_decision_conflict, dismiss_decision_conflict);
  binder.bind_read("intent", "resolve-parked-decision", read_resolve_parked_decision, resolve_parked_decision)
      .fails_as(unsuccessful);
}

}  // namespace quorrel::handlers::intent
