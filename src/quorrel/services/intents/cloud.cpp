// The outbound identity, slot keys and cloud calls of intent and decision writes.
#include "quorrel/services/intents/cloud.hpp"

#include <map>

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/git/workspace.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/json.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"

namespace quorrel::services::intents::cloud {

using nlohmann::json;
using intent_types::normalize_origin;

// ---- identity, slot, errors --------------------------------------------------------------

void OutboundIdentity::apply(json& body) const {
  // Indexing a JSON array, string or number by key throws in nlohmann::json, so any body that is
  // not an object is first replaced by an empty one and its old content is dropped.
  if (!body.is_object()) body = json::object();
  body["origin"] = origin;
  body["forkAuthor"] = fork_author ? *fork_author : json(nullptr);
  body["workspaceId"] = workspace_id ? json(*workspace_id) : json(nullptr);
}

// An origin with no registered project comes back exactly as given, without fork author or
// workspace. Otherwise the project's stored origin replaces the argument, and a fork may redirect
// it once more.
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
    // A fork's write is addressed to its upstream, while the fork's own origin travels in the
    // author's "forkOrigin". A fork without a known upstream keeps its own origin.
    if (project->fork_info->upstream) identity.origin = *project->fork_info->upstream;
    if (const auto& author = project->fork_info->fork_author) {
      identity.fork_author =
          json{{"forkOrigin", author->origin}, {"platform", author->platform}, {"user", author->user}};
    }
  }
  // A failed workspace lookup does not fail the write: the identity is still returned, with
  // workspace_id unset, and only the log tells why.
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
  // Both failures give the caller the same empty result; only this one is logged, since an
  // unregistered origin returns silently above.
  if (!slot.ok()) {
    spdlog::warn("resolve_slot_key: compose failed for origin={}: {} \u2014 operating without a slot",
                 loggable_origin(origin), slot.error().message());
    return std::nullopt;
  }
  return std::move(slot).value();
}

std::string api_error_message(std::string_view text) {
  std::string_view part = text;
  // Cutting at the first "): " leaves later ones inside the body intact. For example, "API request
  // failed (404): {"message":"gone"}" gives the object text and then "gone". Text without the
  // marker is used whole.
  if (auto at = text.find("): "); at != std::string_view::npos) part = text.substr(at + 3);
  std::string trimmed = support::text::trimmed(part);
  // A body that is not JSON becomes null here, fails the object test and is returned as trimmed
  // text.
  const json parsed = support::json::parse(trimmed).value_or(json(nullptr));
  if (parsed.is_object()) {
    auto it = parsed.find("message");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  return trimmed;
}

std::unordered_map<std::string, std::string> opened_project_names_filtered(
    const services::api::ApiService& api, const services::repo::RepoService& repo,
    const std::optional<std::string>& scope) {
  const bool all = !scope || scope->empty() || *scope == "all";
  std::map<std::string, std::string> membership;
  // The group map is fetched only when the scope narrows the result; otherwise in_scope returns
  // before looking at it.
  if (!all) membership = api.get_project_group_map();
  auto in_scope = [&](const std::string& root) {
    if (all) return true;
    auto it = membership.find(root);
    if (it != membership.end()) return it->second == *scope;
    // A root missing from the group map counts as a member of "default"; a root mapped to another
    // group does not.
    return *scope == "default";
  };
  std::unordered_map<std::string, std::string> out;
  auto add = [&](const std::string& root, const std::string& name, const std::string& origin) {
    if (origin.empty() || origin == "local" || !in_scope(root)) return;
    // try_emplace keeps the name already stored, so the order of the two loops below decides which
    // name wins. Lookups in the result must normalize and lower-case the origin in the same way.
    out.try_emplace(support::text::to_lower_unicode(normalize_origin(origin)), name);
  };
  for (const auto& recent : api.get_recent_projects()) add(recent.root, recent.name, recent.origin);
  for (const auto& project : repo.get_projects()) {
    add(services::repo::path_text(project.root), project.name, project.origin);
  }
  return out;
}

std::string loggable_origin(std::string_view origin) {
  return intent_types::strip_url_credentials(origin);
}

support::Result<json> cloud_call(services::api::ApiService& api, std::string_view method,
                                 const std::string& path, const std::optional<json>& body) {
  return api.make_authenticated_request(method, path, body);
}

support::Result<json> routed_cloud_call(services::api::ApiService& api, std::string_view method,
                                        const support::Result<std::string>& path, const std::optional<json>& body) {
  // A refused path ends here, before any request is made, so the result of intent_route can be
  // passed in directly.
  if (!path.ok()) return path.error();
  return cloud_call(api, method, *path, body);
}

// Only the id is checked and encoded; prefix and rest are joined as they are, so they must bring
// their own slashes: "/intents/", "abc" and "/blocks" give "/intents/abc/blocks".
support::Result<std::string> intent_route(std::string_view prefix, std::string_view intent_id, std::string_view rest) {
  auto segment = support::text::path_segment(intent_id, "intent");
  if (!segment.ok()) return segment.error();
  return std::string(prefix) + *segment + std::string(rest);
}

}  // namespace quorrel::services::intents::cloud
