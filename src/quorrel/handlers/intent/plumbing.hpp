// What the intent handlers share: request records, identity, slots and cloud errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/message.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}

// The shared frame of the "intent" handlers: request records, outbound identity, slot
// resolution and the readable part of a cloud error.
namespace quorrel::handlers::intent {

// The failure reply of an intent action.
nlohmann::json failure(const std::string& error);

using services::intents::intent_types::SlotKey;

// ---- request records ---------------------------------------------------------------------

struct IntentScopeRequest {
  std::string type;
  std::vector<std::string> paths;
  static const support::record::Spec& record_spec();
};

struct CreateIntentRequest {
  std::string title;
  std::string description;
  std::vector<std::string> constraints;
  IntentScopeRequest scope;
  std::string template_type = "feature";
  std::string repo_origin;
  std::string original_lang = "en";
  std::string agent_id;
  bool force = false;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct UpdateIntentRequest {
  std::string id;
  std::string repo_origin;
  nlohmann::json updates;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct DeleteIntentRequest {
  std::string id;
  std::string repo_origin;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct GetIntentRequest {
  std::string id;
  std::string repo_origin;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ListIntentsRequest {
  std::optional<std::string> repo_origin;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ListIntentsPaginatedRequest {
  std::string repo_origin;
  std::string lang = "en";
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  std::optional<std::string> status;
  std::optional<std::string> exclude_status;
  std::optional<std::string> author;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct TakeoverIntentRequest {
  std::string intent_id;
  std::string repo_origin;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct GetIntentBlocksRequest {
  std::string intent_id;
  std::string repo_origin;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct SetActiveIntentRequest {
  std::string repo_origin;
  std::string intent_id;
  std::optional<std::string> quv;
  bool force = false;
  static const support::record::Spec& record_spec();
};

struct ClearActiveIntentRequest {
  std::string repo_origin;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct GetActiveIntentRequest {
  std::string repo_origin;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct MultiRequest {
  std::optional<std::string> group_id;
  static const support::record::Spec& record_spec();
};

struct SetLLMProviderRequest {
  std::string provider;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct GetLLMProviderRequest {
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

// ---- shared operations -------------------------------------------------------------------

// Where and from which working copy a write comes.
struct OutboundIdentity {
  std::string origin;
  std::optional<nlohmann::json> fork_author;  // {platform, user, forkOrigin}
  std::optional<std::string> workspace_id;

  // Sets "origin", "forkAuthor" and "workspaceId" (null when none), replacing them.
  void apply(nlohmann::json& body) const;
};

OutboundIdentity compose_outbound_identity(const services::repo::RepoService& repo,
                                           const services::git::workspace::WorkspaceRegistry& workspaces,
                                           std::string_view origin);

// The slot of the origin's registered project, or none.
std::optional<SlotKey> resolve_slot_key(const services::repo::RepoService& repo,
                                        const services::git::workspace::WorkspaceRegistry& workspaces,
                                        std::string_view origin);

// The cloud service's own message in "API request failed (NNN): body", else the body.
std::string api_error_message(std::string_view text);

std::string default_template_type();

// Lower-cased normal origin -> project name, of the opened projects within the scope
// (none, "" or "all" select every project). Recent projects come first and win.
std::unordered_map<std::string, std::string> opened_project_names_filtered(
    const services::api::ApiService& api, const services::repo::RepoService& repo,
    const std::optional<std::string>& scope);

// An origin as it may be logged: without user names or passwords.
std::string loggable_origin(std::string_view origin);

// The message's agent id when non-empty, else the request's quv, else "".
std::string session_key(const IpcMessage& msg, const std::optional<std::string>& quv);

// One authenticated cloud call, run to completion on the blocking bridge.
support::Result<nlohmann::json> cloud_call(services::api::ApiService& api, std::string_view method,
                                           const std::string& path,
                                           const std::optional<nlohmann::json>& body = std::nullopt);
// The same for a path that may have been refused while it was built: the refusal is the result.
support::Result<nlohmann::json> routed_cloud_call(services::api::ApiService& api, std::string_view method,
                                           const support::Result<std::string>& path,
                                           const std::optional<nlohmann::json>& body = std::nullopt);

// "{prefix}{id}{rest}" with the intent id checked and encoded as one path segment.
support::Result<std::string> intent_route(std::string_view prefix, std::string_view intent_id,
                                          std::string_view rest = {});

// Reads the request record or fails with the reader's message.
template <support::record::Record T>
support::Result<T> read_request(const IpcMessage& msg) {
  return support::record::read<T>(msg.data);
}

// The record reader with the array rules of the completion requests: a longer array is refused
// ("fewer elements in array") after its leading values have been read, and values from
// `required` on may be left off the end (`read_leading`).
template <support::record::Record T>
support::Result<T> read_shaped(const nlohmann::json& data, std::size_t required) {
  namespace rec = support::record;
  const std::size_t count = T::record_spec().fields.size();
  if (!data.is_array()) return rec::read<T>(data);
  if (data.size() > count) {
    nlohmann::json head = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) head.push_back(data[i]);
    if (auto read = rec::read<T>(head); !read.ok()) return read.error();
    return support::make_error("invalid length {}, expected fewer elements in array", data.size());
  }
  return rec::read_leading<T>(data, required);
}

// The same, every value required.
template <support::record::Record T>
support::Result<T> read_shaped(const nlohmann::json& data) {
  return read_shaped<T>(data, T::record_spec().fields.size());
}

QuorrelResponse respond(const IpcMessage& msg, nlohmann::json data,
                        std::optional<std::string> quv = std::nullopt);

}  // namespace quorrel::handlers::intent
