// What every cloud write about intents and decisions shares: the outbound identity, the slot of
// an origin, the authenticated call and the readable part of its error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "quorrel/services/intents/origin.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}

namespace quorrel::services::intents::cloud {

using intent_types::SlotKey;

// Where and from which working copy a write comes.
struct OutboundIdentity {
  std::string origin;
  std::optional<nlohmann::json> fork_author;  // {platform, user, forkOrigin}
  std::optional<std::string> workspace_id;

  // Sets "origin", "forkAuthor" and "workspaceId" (null when none), replacing them.
  void apply(nlohmann::json& body) const;
};

OutboundIdentity compose_outbound_identity(const repo::RepoService& repo,
                                           const git::workspace::WorkspaceRegistry& workspaces,
                                           std::string_view origin);

// The slot of the origin's registered project, or none.
std::optional<SlotKey> resolve_slot_key(const repo::RepoService& repo,
                                        const git::workspace::WorkspaceRegistry& workspaces,
                                        std::string_view origin);

// The cloud service's own message in "API request failed (NNN): body", else the body.
std::string api_error_message(std::string_view text);

// Lower-cased normal origin -> project name, of the opened projects within the scope
// (none, "" or "all" select every project). Recent projects come first and win.
std::unordered_map<std::string, std::string> opened_project_names_filtered(
    const api::ApiService& api, const repo::RepoService& repo, const std::optional<std::string>& scope);

// An origin as it may be logged: without user names or passwords.
std::string loggable_origin(std::string_view origin);

// One authenticated cloud call, run to completion on the blocking bridge.
support::Result<nlohmann::json> cloud_call(api::ApiService& api, std::string_view method, const std::string& path,
                                           const std::optional<nlohmann::json>& body = std::nullopt);
// The same for a path that may have been refused while it was built: the refusal is the result.
support::Result<nlohmann::json> routed_cloud_call(api::ApiService& api, std::string_view method,
                                                  const support::Result<std::string>& path,
                                                  const std::optional<nlohmann::json>& body = std::nullopt);

// "{prefix}{id}{rest}" with the intent id checked and encoded as one path segment.
support::Result<std::string> intent_route(std::string_view prefix, std::string_view intent_id,
                                          std::string_view rest = {});

}  // namespace quorrel::services::intents::cloud
