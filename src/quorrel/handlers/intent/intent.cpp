// The "intent" actions, the active bucket touch and the agent diff publish.
#include "quorrel/handlers/intent/intent.hpp"

#include <functional>
#include <map>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/completion.hpp"
#include "quorrel/handlers/intent/parked.hpp"
#include "quorrel/handlers/intent_block/diff.hpp"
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

namespace {

// The signed-in user's id, "anonymous" when none.
std::string user_id(state::QuorrelState& state) {
  if (auto user = state.api->get_user()) {
    const json u = user->to_json();
    if (auto it = u.find("_id"); it != u.end() && it->is_string()) return *it;
  }
  return "anonymous";
}

}  // namespace

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  binder.prelude("intent", [](S& s, const M& msg) {
    if (s.intents && s.ephemeral) touch_active_bucket(*s.intents, *s.ephemeral, msg.data, msg.quv);
  });
  binder.bind("intent", "refresh", [](S&, const M&) -> Result<json> {
    return json{{"created", 0}, {"success", true}, {"unchanged", 0}, {"updated", 0}};
  });
  binder.bind("intent", "get", [](S& s, const M& m) { return reply_data(GetIntentHandler(s.api).handle(m)); });
  binder.bind("intent", "list", [](S& s, const M& m) { return reply_data(ListIntentsHandler(s.api).handle(m)); });
  binder.bind("intent", "list-paginated", [](S& s, const M& m) { return reply_data(ListIntentsPaginatedHandler(s.api).handle(m)); });
  binder.bind("intent", "create", [](S& s, const M& m) {
    const std::string user = user_id(s);
    return reply_data(CreateIntentHandler(user, s.intents, s.api, s.repo, s.workspaces).handle(m));
  });
  binder.bind("intent", "update", [](S& s, const M& m) { return reply_data(UpdateIntentHandler(s.intents, s.api).handle(m)); });
  binder.bind("intent", "delete", [](S& s, const M& m) { return reply_data(DeleteIntentHandler(s.intents, s.api).handle(m)); });
  binder.bind("intent", "suggest", [](S& s, const M& m) { return reply_data(SuggestIntentsHandler(s.api).handle(m)); });
  binder.bind("intent", "takeover", [](S& s, const M& m) { return reply_data(TakeoverIntentHandler(s.api, s.intents).handle(m)); });
  binder.bind("intent", "get-blocks", [](S& s, const M& m) { return reply_data(GetIntentBlocksHandler(s.api, s.repo).handle(m)); });
  binder.bind("intent", "set-active", [](S& s, const M& m) { return reply_data(SetActiveIntentHandler(s.intents, s.api, s.repo, s.workspaces, s.labels, s.sse_sync_tx, s.pending_sync).handle(m)); });
  binder.bind("intent", "get-active", [](S& s, const M& m) { return reply_data(GetActiveIntentHandler(s.intents, s.api, s.repo, s.workspaces).handle(m)); });
  binder.bind("intent", "clear-active", [](S& s, const M& m) { return reply_data(ClearActiveIntentHandler(s.intents, s.repo, s.workspaces).handle(m)); });
  binder.bind("intent", "get-active-multi", [](S& s, const M& m) { return reply_data(GetActiveIntentMultiHandler(s.api, s.repo).handle(m)); });
  binder.bind("intent", "set-auto-commit", [](S& s, const M& m) { return reply_data(SetAutoCommitIntentHandler(s.api).handle(m)); });
  binder.bind("intent", "get-auto-commit", [](S& s, const M& m) { return reply_data(GetAutoCommitIntentHandler(s.api).handle(m)); });
  binder.bind("intent", "set-llm-provider", [](S& s, const M& m) { return reply_data(SetLLMProviderHandler(s.api).handle(m)); });
  binder.bind("intent", "get-diff-display", [](S& s, const M& m) { return reply_data(intent_block::GetDiffDisplayHandler(s.repo, s.diff).handle(m)); });
  binder.bind("intent", "complete", [](S& s, const M& m) {
    auto outcome = reply_data(CompleteIntentHandler(CompletionServices{ s.intents, s.api, s.repo, s.workspaces, s.pending_sync, s.orchestration, s.worktree_bindings, s.conflict_store, DecisionPipelineServices{s.repo_mutex, s.ephemeral, s.distiller, s.conflict_detector, s.api, s.pending_sync}}).handle(m));
    maybe_trigger_agent_publish(s.repo, m.quv, m.data);
    return outcome;
  });
  binder.bind("intent", "commit", [](S& s, const M& m) { return reply_data(CommitIntentHandler(s.repo, s.intents, s.workspaces).handle(m)); });
  binder.bind("intent", "claimed-by-commit", [](S& s, const M& m) { return reply_data(ClaimedByCommitHandler(s.api).handle(m)); });
  binder.bind("intent", "list-decision-conflicts", [](S& s, const M& m) { return reply_data(ListDecisionConflictsHandler(s.conflict_store).handle(m)); });
  binder.bind("intent", "list-parked-decisions", [](S& s, const M& m) { return reply_data(ListDecisionConflictsHandler(s.conflict_store).handle(m)); });
  binder.bind("intent", "dismiss-decision-conflict", [](S& s, const M& m) { return reply_data(DismissDecisionConflictHandler(s.conflict_store).handle(m)); });
  binder.bind("intent", "resolve-parked-decision", [](S& s, const M& m) { return reply_data(ResolveParkedDecisionHandler(s.conflict_store, s.api, s.repo, s.workspaces).handle(m)); });
  binder.bind("intent", "get-llm-provider", [](S& s, const M& m) { return reply_data(GetLLMProviderHandler(s.api).handle(m)); });
}

}  // namespace quorrel::handlers::intent
