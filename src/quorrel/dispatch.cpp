// The engine's table of request domains and the dispatcher of each.
#include "quorrel/dispatch.hpp"

#include <utility>

#include <nlohmann/json.hpp>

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
#include "quorrel/state.hpp"

namespace quorrel::state {

// The table keeps its own copy of the callable, so anything a dispatcher captures by reference
// must outlive the table.
void DispatchTable::add(std::string domain, DomainDispatcher dispatcher) {
  dispatchers_.insert_or_assign(std::move(domain), std::move(dispatcher));
}

// The pointer leads into the map's own node: adding other domains leaves it valid, but it must not
// outlive the table. The map's std::less<> comparator lets the lookup take a string_view without
// building a std::string.
const DomainDispatcher* DispatchTable::find(std::string_view domain) const {
  auto it = dispatchers_.find(domain);
  return it == dispatchers_.end() ? nullptr : &it->second;
}

nlohmann::json QuorrelState::handle_sync(std::string_view action) {
  return nlohmann::json{{"action", std::string(action)}, {"status", "not_implemented"}};
}

// Each call builds a new table and returns it by value, so a caller has to store it before keeping
// a pointer from find(). Registration order has no effect unless a name is repeated, in which case
// the later dispatcher silently wins.
DispatchTable engine_domains() {
  DispatchTable table;
  // Adapts handle_sync, which needs only the action: the state and the request's data are ignored,
  // and the plain JSON is wrapped as a successful result.
  table.add("sync", [](QuorrelState&, const handlers::IpcMessage& msg) -> support::Result<nlohmann::json> {
    return QuorrelState::handle_sync(msg.action);
  });
  // Functions passed by name must be callable with the state and the message and give something
  // convertible to the result type; otherwise the line does not compile.
  table.add("auth", handlers::auth::handle_auth);
  table.add("user", handlers::user::handle_user);
  // The lambda is needed because handle_usage takes just the action, not the dispatcher's two
  // arguments.
  table.add("usage", [](QuorrelState&, const handlers::IpcMessage& msg) {
    return handlers::usage::handle_usage(msg.action);
  });
  table.add("telemetry", handlers::telemetry::handle_telemetry);
  table.add("claude-code", handlers::claude_code::handle_claude_code);
  table.add("settings-hook", handlers::settings_hook::handle_settings_hook);
  table.add("capture-thoughts", handlers::capture_thoughts::handle_capture_thoughts);
  table.add("intent", handlers::intent::handle_intent);
  table.add("intent-block", handlers::intent_block::handle_intent_block);
  table.add("ast", handlers::ast::handle_ast);
  // The three domains "code", "repo" and "branch" are all served from the repo handlers, each
  // through its own entry function, so a request's domain decides which one sees its action.
  table.add("code", handlers::repo::handle_code);
  table.add("repo", handlers::repo::handle_repo_domain);
  table.add("branch", handlers::repo::handle_branch);
  table.add("decision", handlers::decision::handle_decision);
  table.add("extractor", handlers::extractor::handle_extractor);
  table.add("feature", handlers::feature::handle_feature);
  // The one name in camel case. Lookup is exact, so "evolution-track" would not be found.
  table.add("evolutionTrack", handlers::evolution_track::handle_evolution_track);
  table.add("pinboard", handlers::pinboard::handle_pinboard);
  table.add("search", handlers::search::handle_search);
  table.add("recent", handlers::recent::handle_recent);
  table.add("context", handlers::context::handle_context);
  table.add("session", handlers::session::handle_session);
  table.add("project-group", handlers::project_group::handle_project_group);
  table.add("pre-edit-check", handlers::pre_edit_check::handle_pre_edit_check);
  table.add("stop-collision", handlers::stop_collision::handle_stop_collision);
  table.add("arbiter", handlers::arbiter::handle_arbiter);
  table.add("inference", handlers::inference::handle_inference);
  return table;
}

}  // namespace quorrel::state
