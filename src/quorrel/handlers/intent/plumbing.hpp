// What the intent handlers share: request records and reply helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/message.hpp"
#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

// The shared frame of the "intent" handlers: request records and reply helpers; the cloud
// calls they share live in services::intents::cloud.
namespace quorrel::handlers::intent {

// The model provider a user has when the cloud service names none.
inline constexpr const char* kDefaultProvider = "cloud";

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

using services::intents::cloud::api_error_message;
using services::intents::cloud::cloud_call;
using services::intents::cloud::compose_outbound_identity;
using services::intents::cloud::intent_route;
using services::intents::cloud::loggable_origin;
using services::intents::cloud::opened_project_names_filtered;
using services::intents::cloud::OutboundIdentity;
using services::intents::cloud::resolve_slot_key;
using services::intents::cloud::routed_cloud_call;

std::string default_template_type();

// The message's agent id when non-empty, else the request's quv, else "".
std::string session_key(const IpcMessage& msg, const std::optional<std::string>& quv);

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

}  // namespace quorrel::handlers::intent
