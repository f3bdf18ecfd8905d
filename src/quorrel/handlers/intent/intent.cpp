// The table of "intent" actions, the active bucket touch and the agent diff publish.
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

using Build = std::function<std::unique_ptr<RouteHandler>(state::QuorrelState&, const std::string&)>;

const std::map<std::string, Build, std::less<>>& action_table() {
  using S = state::QuorrelState;
  static const std::map<std::string, Build, std::less<>> table = {
      {"get", [](S& s, const std::string&) { return std::make_unique<GetIntentHandler>(s.api); }},
      {"list", [](S& s, const std::string&) { return std::make_unique<ListIntentsHandler>(s.api); }},
      {"list-paginated",
       [](S& s, const std::string&) { return std::make_unique<ListIntentsPaginatedHandler>(s.api); }},
      {"create",
       [](S& s, const std::string& user) {
         return std::make_unique<CreateIntentHandler>(user, s.intents, s.api, s.repo, s.workspaces);
       }},
      {"update",
       [](S& s, const std::string&) { return std::make_unique<UpdateIntentHandler>(s.intents, s.api); }},
      {"delete",
       [](S& s, const std::string&) { return std::make_unique<DeleteIntentHandler>(s.intents, s.api); }},
      {"suggest", [](S& s, const std::string&) { return std::make_unique<SuggestIntentsHandler>(s.api); }},
      {"takeover",
       [](S& s, const std::string&) { return std::make_unique<TakeoverIntentHandler>(s.api, s.intents); }},
      {"get-blocks",
       [](S& s, const std::string&) { return std::make_unique<GetIntentBlocksHandler>(s.api, s.repo); }},
      {"set-active",
       [](S& s, const std::string&) {
         return std::make_unique<SetActiveIntentHandler>(s.intents, s.api, s.repo, s.workspaces,
                                                         s.labels, s.sse_sync_tx, s.pending_sync);
       }},
      {"get-active",
       [](S& s, const std::string&) {
         return std::make_unique<GetActiveIntentHandler>(s.intents, s.api, s.repo, s.workspaces);
       }},
      {"clear-active",
       [](S& s, const std::string&) {
         return std::make_unique<ClearActiveIntentHandler>(s.intents, s.repo, s.workspaces);
       }},
      {"get-active-multi",
       [](S& s, const std::string&) { return std::make_unique<GetActiveIntentMultiHandler>(s.api, s.repo); }},
      {"set-auto-commit",
       [](S& s, const std::string&) { return std::make_unique<SetAutoCommitIntentHandler>(s.api); }},
      {"get-auto-commit",
       [](S& s, const std::string&) { return std::make_unique<GetAutoCommitIntentHandler>(s.api); }},
      {"set-llm-provider",
       [](S& s, const std::string&) { return std::make_unique<SetLLMProviderHandler>(s.api); }},
      {"get-diff-display",
       [](S& s, const std::string&) {
         return std::make_unique<intent_block::GetDiffDisplayHandler>(s.repo, s.diff);
       }},
      {"complete",
       [](S& s, const std::string&) {
         return std::make_unique<CompleteIntentHandler>(CompletionServices{
             s.intents, s.api, s.repo, s.workspaces, s.pending_sync, s.orchestration, s.worktree_bindings,
             s.conflict_store,
             DecisionPipelineServices{s.repo_mutex, s.ephemeral, s.distiller, s.conflict_detector, s.api,
                                      s.pending_sync}});
       }},
      {"commit",
       [](S& s, const std::string&) {
         return std::make_unique<CommitIntentHandler>(s.repo, s.intents, s.workspaces);
       }},
      {"claimed-by-commit",
       [](S& s, const std::string&) { return std::make_unique<ClaimedByCommitHandler>(s.api); }},
      {"list-decision-conflicts",
       [](S& s, const std::string&) { return std::make_unique<ListDecisionConflictsHandler>(s.conflict_store); }},
      {"list-parked-decisions",
       [](S& s, const std::string&) { return std::make_unique<ListDecisionConflictsHandler>(s.conflict_store); }},
      {"dismiss-decision-conflict",
       [](S& s, const std::string&) { return std::make_unique<DismissDecisionConflictHandler>(s.conflict_store); }},
      {"resolve-parked-decision",
       [](S& s, const std::string&) {
         return std::make_unique<ResolveParkedDecisionHandler>(s.conflict_store, s.api, s.repo, s.workspaces);
       }},
      {"get-llm-provider",
       [](S& s, const std::string&) { return std::make_unique<GetLLMProviderHandler>(s.api); }},
  };
  return table;
}

}  // namespace

Result<json> handle_intent(state::QuorrelState& state, const IpcMessage& msg) {
  if (state.intents && state.ephemeral) {
    touch_active_bucket(*state.intents, *state.ephemeral, msg.data, msg.quv);
  }
  std::string user_id = "anonymous";
  if (auto user = state.api->get_user()) {
    const json u = user->to_json();
    if (auto it = u.find("_id"); it != u.end() && it->is_string()) user_id = *it;
  }

  if (msg.action == "refresh") {
    return json{{"created", 0}, {"success", true}, {"unchanged", 0}, {"updated", 0}};
  }
  const auto& table = action_table();
  auto it = table.find(msg.action);
  if (it == table.end()) return support::make_error("Unknown intent action: {}", msg.action);
  auto handler = it->second(state, user_id);
  auto result = handler->handle(msg);
  if (msg.action == "complete") maybe_trigger_agent_publish(state.repo, msg.quv, msg.data);
  return reply_data(std::move(result));
}

}  // namespace quorrel::handlers::intent
