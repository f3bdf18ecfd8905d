// Create, update, delete, reads and takeover of intents in the cloud service.

#include <git2.h>

#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/handlers.hpp"
#include "quorrel/state.hpp"
#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/text.hpp"
#include "support/json.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;
namespace types = services::intents::intent_types;
using support::text::percent_encode_query_value;

namespace {

constexpr const char* kNotAuthenticated = "Not authenticated. Sign in to Velk Code and retry.";
constexpr const char* kSignInSentence =
    "You're not signed in to Velk Code. Open the Velk Code app and sign in, then try again.";


json conflict_reply(const std::string& text) {
  const auto brace = text.find('{');
  const json parsed =
      support::json::parse(brace == std::string::npos ? std::string_view(text)
                                                      : std::string_view(text).substr(brace))
          .value_or(json(nullptr));
  json conflicts = json::array();
  if (parsed.is_object()) {
    if (auto it = parsed.find("conflicts"); it != parsed.end()) conflicts = *it;
  }
  return json{{"conflict", true}, {"conflicts", std::move(conflicts)}, {"success", false}};
}

}  // namespace

// ---- create ------------------------------------------------------------------------------

Result<json> create_intent(state::QuorrelState& s, const IpcMessage&, const CreateIntentRequest& r) {
  spdlog::info("Handling intent:create request");
  const auto template_type = types::parse_template_type(r.template_type);
  const auto scope_type = types::parse_scope_type(r.scope.type);

  auto project = s.repo->get_project_by_origin_sync(r.repo_origin);
  if (!project) return support::Error("No project open for this repo origin");

  std::string branch;
  std::optional<std::string> commit;
  if (auto repo = services::git::git2_repository::Git2Repository::open(services::repo::path_text(project->root));
      repo.ok()) {
    if (git_repository_head_detached(repo->raw()) == 1) {
      return support::Error("Intent operations are disabled in detached HEAD state");
    }
    if (auto b = repo->get_current_branch(); b.ok()) branch = *b;
    if (auto c = repo->get_current_commit(); c.ok()) commit = *c;
  }

  json body = {{"origin", r.repo_origin},
               {"lang", r.original_lang},
               {"title", r.title},
               {"description", r.description},
               {"constraints", r.constraints},
               {"scope", {{"type", types::to_cloud_text(scope_type)}, {"paths", r.scope.paths}}},
               {"templateType", types::to_cloud_text(template_type)},
               {"blocks", json::array()},
               {"status", "active"},
               {"createdBy", r.agent_id},
               {"branch", branch}};
  compose_outbound_identity(*s.repo, *s.workspaces, r.repo_origin).apply(body);
  if (commit) body["commitSha"] = *commit;
  if (r.force) body["force"] = true;

  const bool signed_in = s.api->is_authenticated();
  Result<json> sent = support::Error(kSignInSentence);
  if (signed_in) sent = cloud_call(*s.api, "POST", "/intents/find-or-create", body);

  if (!sent.ok()) {
    const std::string text = sent.error().message();
    // The reply's own code tells an intent conflict from other conflicts.
    if (sent.error().is(support::ErrorKind::conflict) && text.find("INTENT_CONFLICT") != std::string::npos) {
      return conflict_reply(text);
    }
    spdlog::warn("Intent creation failed: {}", text);
    if (!signed_in) return sent.error();
    return support::Error(fmt::format("Couldn't reach the Velk Code API. Check your internet connection and "
                                      "try again. (details: {})",
                                      text),
                          sent.error());
  }

  std::string cloud_id;
  std::string action = "created";
  if (sent->is_object()) {
    if (auto it = sent->find("cloudId"); it != sent->end() && it->is_string()) cloud_id = *it;
    if (auto it = sent->find("action"); it != sent->end() && it->is_string()) action = *it;
  }
  if (cloud_id.empty()) return support::Error("API did not return a cloudId");
  spdlog::info("Intent {} from API with action={}", cloud_id, action);
  return json{{"action", action}, {"intent", {{"id", cloud_id}}}, {"success", true}};
}

// ---- update and delete -------------------------------------------------------------------

Result<json> update_intent(state::QuorrelState& s, const IpcMessage&, const UpdateIntentRequest& r) {
  spdlog::info("Handling intent:update request");
  if (!s.api->is_authenticated()) return support::Error(kNotAuthenticated);
  if (!r.updates.is_object()) return support::Error("updates must be a JSON object");
  auto segment = types::path_segment(r.id);
  if (!segment.ok()) return segment.error();
  json body = r.updates;
  body["origin"] = r.repo_origin;
  auto sent = cloud_call(*s.api, "PATCH", "/intents/" + *segment, body);
  if (!sent.ok()) {
    return support::Error("API PATCH failed: " + sent.error().message(), sent.error());
  }
  return json{{"success", true}};
}

Result<json> delete_intent(state::QuorrelState& s, const IpcMessage&, const DeleteIntentRequest& r) {
  spdlog::info("Handling intent:delete request");
  if (!s.api->is_authenticated()) return support::Error(kNotAuthenticated);
  auto segment = types::path_segment(r.id);
  if (!segment.ok()) return segment.error();
  auto sent = cloud_call(*s.api, "DELETE",
                         fmt::format("/intents/{}?origin={}", *segment,
                                     percent_encode_query_value(r.repo_origin)));
  if (!sent.ok()) {
    return support::Error("API DELETE failed: " + sent.error().message(), sent.error());
  }
  return json{{"success", true}};
}

// ---- reads -------------------------------------------------------------------------------

Result<json> get_intent(state::QuorrelState& s, const IpcMessage&, const GetIntentRequest& r) {
  spdlog::info("Handling intent:get request");
  if (r.id.empty() || r.repo_origin.empty()) return support::Error("id and repoOrigin are required");
  if (auto segment = types::path_segment(r.id); !segment.ok()) return segment.error();
  auto got = s.api->get_intent(r.id, r.repo_origin);
  if (!got.ok()) return got.error();
  if (got->is_null()) return support::Error("Intent not found");
  return json{{"intent", *got}, {"success", true}};
}

Result<json> list_intents(state::QuorrelState& s, const IpcMessage&, const ListIntentsRequest& r) {
  spdlog::info("Handling intent:list request");
  if (!r.repo_origin || r.repo_origin->empty()) {
    return json{{"count", 0}, {"intents", json::array()}, {"success", true}};
  }
  auto got = cloud_call(*s.api, "GET",
                        fmt::format("/intents?origin={}&lang=en&limit=50&offset=0",
                                    percent_encode_query_value(*r.repo_origin)));
  if (!got.ok()) return got.error();
  json intents = json::array();
  if (got->is_object()) {
    if (auto it = got->find("intents"); it != got->end()) intents = *it;
  }
  const std::size_t count = intents.is_array() ? intents.size() : 0;
  return json{{"count", count}, {"intents", std::move(intents)}, {"success", true}};
}

Result<json> list_intents_paginated(state::QuorrelState& s, const IpcMessage&, const ListIntentsPaginatedRequest& r) {
  spdlog::info("Handling intent:list-paginated request");
  std::string path = fmt::format("/intents?origin={}&lang={}&limit={}&offset={}",
                                 percent_encode_query_value(r.repo_origin),
                                 percent_encode_query_value(r.lang), r.limit, r.offset);
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"status", &r.status}, {"excludeStatus", &r.exclude_status}, {"author", &r.author},
      {"since", &r.since},   {"until", &r.until}};
  for (const auto& [key, value] : filters) {
    if (*value && !(*value)->empty()) {
      path += fmt::format("&{}={}", key, percent_encode_query_value(**value));
    }
  }
  auto got = cloud_call(*s.api, "GET", path);
  if (!got.ok()) return got.error();
  json intents = json::array();
  std::uint64_t total = 0;
  if (got->is_object()) {
    if (auto it = got->find("intents"); it != got->end()) intents = *it;
    if (auto it = got->find("totalCount"); it != got->end() && it->is_number_unsigned()) {
      total = it->get<std::uint64_t>();
    } else if (it != got->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      total = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return json{{"intents", std::move(intents)}, {"success", true}, {"totalCount", total}};
}

// ---- takeover and suggest ----------------------------------------------------------------

Result<json> takeover_intent(state::QuorrelState& s, const IpcMessage&, const TakeoverIntentRequest& r) {
  spdlog::info("Handling intent:takeover request");
  // Refused before the cloud is asked, so neither frozen nor not.
  if (!s.api->is_authenticated()) return support::Error(support::ErrorKind::unauthorized, "Not authenticated");
  auto segment = types::path_segment(r.intent_id);
  if (!segment.ok()) return segment.error();
  auto sent = cloud_call(*s.api, "POST",
                         fmt::format("/intents/{}/takeover?origin={}", *segment,
                                     percent_encode_query_value(r.repo_origin)),
                         json::object());
  if (!sent.ok()) {
    const std::string text = sent.error().message();
    if (sent.error().http_status() == 403) return support::Error(api_error_message(text), sent.error());
    return support::Error("Takeover failed: " + text, sent.error());
  }
  return json{{"intentId", r.intent_id}, {"success", true}};
}

Result<json> suggest_intents(state::QuorrelState&, const IpcMessage&) {
  spdlog::info("Handling intent:suggest request");
  return support::Error("Suggest not yet implemented in API-direct mode");
}

}  // namespace quorrel::handlers::intent
