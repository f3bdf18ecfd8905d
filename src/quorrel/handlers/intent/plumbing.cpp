// Request records, outbound identity, slot keys and cloud calls shared by the intent handlers.
#include "quorrel/handlers/intent/plumbing.hpp"

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/git/workspace.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/json.hpp"

namespace quorrel::handlers::intent {

nlohmann::json failure(const std::string& error) {
  return nlohmann::json{{"error", error}, {"success", false}};
}

using nlohmann::json;
namespace rec = support::record;
using services::intents::intent_types::normalize_origin;

// ---- records -----------------------------------------------------------------------------

const rec::Spec& IntentScopeRequest::record_spec() {
  using R = IntentScopeRequest;
  static const rec::Spec spec{"IntentScopeRequest",
                              {rec::field<&R::type>("type"), rec::field<&R::paths>("paths")}};
  return spec;
}

const rec::Spec& CreateIntentRequest::record_spec() {
  using R = CreateIntentRequest;
  static const rec::Spec spec{
      "CreateIntentRequest",
      {rec::field<&R::title>("title"), rec::field<&R::description>("description", rec::defaulted),
       rec::field<&R::constraints>("constraints", rec::defaulted), rec::field<&R::scope>("scope"),
       rec::field<&R::template_type>("templateType", rec::defaulted),
       rec::field<&R::repo_origin>("repoOrigin"),
       rec::field<&R::original_lang>("originalLang", rec::defaulted),
       rec::field<&R::agent_id>("_agentId", rec::defaulted),
       rec::field<&R::force>("force", rec::defaulted), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& UpdateIntentRequest::record_spec() {
  using R = UpdateIntentRequest;
  static const rec::Spec spec{"UpdateIntentRequest",
                              {rec::field<&R::id>("id"), rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::updates>("updates"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& DeleteIntentRequest::record_spec() {
  using R = DeleteIntentRequest;
  static const rec::Spec spec{"DeleteIntentRequest",
                              {rec::field<&R::id>("id"), rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetIntentRequest::record_spec() {
  using R = GetIntentRequest;
  static const rec::Spec spec{"GetIntentRequest",
                              {rec::field<&R::id>("id"), rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& ListIntentsRequest::record_spec() {
  using R = ListIntentsRequest;
  static const rec::Spec spec{"ListIntentsRequest", {rec::field<&R::repo_origin>("repoOrigin"),
                                                     rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& ListIntentsPaginatedRequest::record_spec() {
  using R = ListIntentsPaginatedRequest;
  static const rec::Spec spec{
      "ListIntentsPaginatedRequest",
      {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::lang>("lang", rec::defaulted),
       rec::field<&R::limit>("limit", rec::defaulted),
       rec::field<&R::offset>("offset", rec::defaulted), rec::field<&R::status>("status"),
       rec::field<&R::exclude_status>("excludeStatus"), rec::field<&R::author>("author"),
       rec::field<&R::since>("since"), rec::field<&R::until>("until"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& TakeoverIntentRequest::record_spec() {
  using R = TakeoverIntentRequest;
  static const rec::Spec spec{"TakeoverIntentRequest",
                              {rec::field<&R::intent_id>("intentId"),
                               rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetIntentBlocksRequest::record_spec() {
  using R = GetIntentBlocksRequest;
  static const rec::Spec spec{"GetIntentBlocksRequest",
                              {rec::field<&R::intent_id>("intentId"),
                               rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& SetActiveIntentRequest::record_spec() {
  using R = SetActiveIntentRequest;
  static const rec::Spec spec{"SetActiveIntentRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::intent_id>("intentId"), rec::field<&R::quv>("quv"),
                               rec::field<&R::force>("force", rec::defaulted)}};
  return spec;
}

const rec::Spec& ClearActiveIntentRequest::record_spec() {
  using R = ClearActiveIntentRequest;
  static const rec::Spec spec{"ClearActiveIntentRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetActiveIntentRequest::record_spec() {
  using R = GetActiveIntentRequest;
  static const rec::Spec spec{"GetActiveIntentRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& MultiRequest::record_spec() {
  using R = MultiRequest;
  static const rec::Spec spec{"MultiRequest", {rec::field<&R::group_id>("groupId")}};
  return spec;
}

const rec::Spec& SetLLMProviderRequest::record_spec() {
  using R = SetLLMProviderRequest;
  static const rec::Spec spec{"SetLLMProviderRequest",
                              {rec::field<&R::provider>("provider"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetLLMProviderRequest::record_spec() {
  using R = GetLLMProviderRequest;
  static const rec::Spec spec{"GetLLMProviderRequest", {rec::field<&R::quv>("quv")}};
  return spec;
}

// ---- identity, slot, errors --------------------------------------------------------------

void OutboundIdentity::apply(json& body) const {
  if (!body.is_object()) body = json::object();
  body["origin"] = origin;
  body["forkAuthor"] = fork_author ? *fork_author : json(nullptr);
  body["workspaceId"] = workspace_id ? json(*workspace_id) : json(nullptr);
}

OutboundIdentity compose_outbound_identity(const services::repo::RepoService& repo,
                                           const services::git::workspace::WorkspaceRegistry& workspaces,
                                           std::string_view origin) {
  OutboundIdentity identity;
  auto project = repo.get_project_by_origin_sync(origin);
  if (!project) {
    identity.origin = std::string(origin);
    return identity;
  }
  identity.origin = project->origin;
  if (project->fork_info && project->fork_info->is_fork) {
    if (project->fork_info->upstream) identity.origin = *project->fork_info->upstream;
    if (const auto& author = project->fork_info->fork_author) {
      identity.fork_author =
          json{{"forkOrigin", author->origin}, {"platform", author->platform}, {"user", author->user}};
    }
  }
  auto workspace = workspaces.resolve_or_create(project->root);
  if (workspace.ok()) {
    identity.workspace_id = *workspace;
  } else {
    spdlog::warn(
        "compose_outbound_identity: workspace UUID resolve failed for {}: {} \u2014 sending "
        "workspaceId=null",
        services::repo::path_text(project->root), workspace.error().message());
  }
  return identity;
}

std::optional<SlotKey> resolve_slot_key(const services::repo::RepoService& repo,
                                        const services::git::workspace::WorkspaceRegistry& workspaces,
                                        std::string_view origin) {
  auto project = repo.get_project_by_origin_sync(origin);
  if (!project) return std::nullopt;
  auto slot = services::git::workspace::compose_slot_key(*project, workspaces);
  if (!slot.ok()) {
    spdlog::warn("resolve_slot_key: compose failed for origin={}: {} \u2014 operating without a slot",
                 loggable_origin(origin), slot.error().message());
    return std::nullopt;
  }
  return std::move(slot).value();
}

std::string api_error_message(std::string_view text) {
  std::string_view part = text;
  if (auto at = text.find("): "); at != std::string_view::npos) part = text.substr(at + 3);
  std::string trimmed = support::text::trimmed(part);
  const json parsed = support::json::parse(trimmed).value_or(json(nullptr));
  if (parsed.is_object()) {
    auto it = parsed.find("message");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  return trimmed;
}

std::string default_template_type() { return "feature"; }

std::unordered_map<std::string, std::string> opened_project_names_filtered(
    const services::api::ApiService& api, const services::repo::RepoService& repo,
    const std::optional<std::string>& scope) {
  const bool all = !scope || scope->empty() || *scope == "all";
  std::map<std::string, std::string> membership;
  if (!all) membership = api.get_project_group_map();
  auto in_scope = [&](const std::string& root) {
    if (all) return true;
    auto it = membership.find(root);
    if (it != membership.end()) return it->second == *scope;
    return *scope == "default";
  };
  std::unordered_map<std::string, std::string> out;
  auto add = [&](const std::string& root, const std::string& name, const std::string& origin) {
    if (origin.empty() || origin == "local" || !in_scope(root)) return;
    out.try_emplace(support::text::to_lower_unicode(normalize_origin(origin)), name);
  };
  for (const auto& recent : api.get_recent_projects()) add(recent.root, recent.name, recent.origin);
  for (const auto& project : repo.get_projects()) {
    add(services::repo::path_text(project.root), project.name, project.origin);
  }
  return out;
}

std::string loggable_origin(std::string_view origin) {
  return services::intents::intent_types::strip_url_credentials(origin);
}

std::string session_key(const IpcMessage& msg, const std::optional<std::string>& quv) {
  if (msg.agent_id && !msg.agent_id->empty()) return *msg.agent_id;
  return quv.value_or("");
}

support::Result<json> cloud_call(services::api::ApiService& api, std::string_view method,
                                 const std::string& path, const std::optional<json>& body) {
  return api.make_authenticated_request(method, path, body);
}

support::Result<json> routed_cloud_call(services::api::ApiService& api, std::string_view method,
                                        const support::Result<std::string>& path, const std::optional<json>& body) {
  if (!path.ok()) return path.error();
  return cloud_call(api, method, *path, body);
}

support::Result<std::string> intent_route(std::string_view prefix, std::string_view intent_id, std::string_view rest) {
  auto segment = support::text::path_segment(intent_id, "intent");
  if (!segment.ok()) return segment.error();
  return std::string(prefix) + *segment + std::string(rest);
}

QuorrelResponse respond(const IpcMessage& msg, json data, std::optional<std::string> quv) {
  return QuorrelResponse{"intent", msg.action, std::move(data), std::move(quv), msg.agent_id};
}

}  // namespace quorrel::handlers::intent
