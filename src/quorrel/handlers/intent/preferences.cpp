// The user's intent preferences, kept by the cloud service only.

#include "quorrel/handlers/intent/handlers.hpp"
#include "quorrel/state.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "support/record.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;

namespace {

constexpr const char* kProviderPath = "/user/preferences/llm-provider";
constexpr const char* kAutoCommitPath = "/user/preferences/auto-commit";

}  // namespace

Result<json> set_llm_provider(state::QuorrelState& s, const IpcMessage&, const SetLLMProviderRequest& r) {
  auto sent = cloud_call(*s.api, "PUT", kProviderPath, json{{"provider", r.provider}});
  if (!sent.ok()) return sent.error();
  return json{{"provider", r.provider}, {"success", true}};
}

Result<json> get_llm_provider(state::QuorrelState& s, const IpcMessage&, const GetLLMProviderRequest&) {
  auto got = cloud_call(*s.api, "GET", kProviderPath);
  // A failed read is reported, with the default beside it for callers that go on with it
  // (the binding's failure data).
  if (!got.ok()) return got.error();
  std::string provider = kDefaultProvider;
  if (got->is_object()) {
    if (auto it = got->find("provider"); it != got->end() && it->is_string()) provider = *it;
  }
  return json{{"provider", provider}, {"success", true}};
}

Result<json> set_auto_commit(state::QuorrelState& s, const IpcMessage& msg) {
  bool enabled = false;
  if (msg.data.is_object()) {
    // Only a boolean says what the user wants: "true" or 1 must not store false.
    if (auto it = msg.data.find("enabled"); it != msg.data.end() && !it->is_null()) {
      if (!it->is_boolean()) return support::record::detail::invalid_type(*it, "a boolean");
      enabled = it->get<bool>();
    }
  }
  auto sent = cloud_call(*s.api, "PUT", kAutoCommitPath, json{{"enabled", enabled}});
  if (!sent.ok()) return sent.error();
  return json{{"enabled", enabled}, {"success", true}};
}

Result<json> get_auto_commit(state::QuorrelState& s, const IpcMessage&) {
  auto got = cloud_call(*s.api, "GET", kAutoCommitPath);
  if (!got.ok()) return got.error();
  bool enabled = false;
  if (got->is_object()) {
    auto it = got->find("enabled");
    enabled = it != got->end() && it->is_boolean() && it->get<bool>();
  }
  return json{{"enabled", enabled}, {"success", true}};
}

}  // namespace quorrel::handlers::intent
