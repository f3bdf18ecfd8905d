// The user's intent preferences, kept by the cloud service only.

#include "quorrel/handlers/intent/handlers.hpp"
#include "quorrel/services/api/api_service.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;

namespace {

constexpr const char* kProviderPath = "/user/preferences/llm-provider";
constexpr const char* kAutoCommitPath = "/user/preferences/auto-commit";
constexpr const char* kDefaultProvider = "cloud";

}  // namespace

SetLLMProviderHandler::SetLLMProviderHandler(ApiPtr api) : api_(std::move(api)) {}

Result<QuorrelResponse> SetLLMProviderHandler::handle(const IpcMessage& msg) {
  auto request = read_request<SetLLMProviderRequest>(msg);
  if (!request.ok()) return request.error();
  auto sent = cloud_call(*api_, "PUT", kProviderPath, json{{"provider", request->provider}});
  if (!sent.ok()) {
    return respond(msg, json{{"error", sent.error().message()}, {"success", false}}, request->quv);
  }
  return respond(msg, json{{"provider", request->provider}, {"success", true}}, request->quv);
}

GetLLMProviderHandler::GetLLMProviderHandler(ApiPtr api) : api_(std::move(api)) {}

Result<QuorrelResponse> GetLLMProviderHandler::handle(const IpcMessage& msg) {
  auto request = read_request<GetLLMProviderRequest>(msg);
  if (!request.ok()) return request.error();
  auto got = cloud_call(*api_, "GET", kProviderPath);
  // A failed read is reported, with the default beside it for callers that go on with it.
  if (!got.ok()) {
    return respond(msg,
                   json{{"error", got.error().message()}, {"provider", kDefaultProvider}, {"success", false}},
                   request->quv);
  }
  std::string provider = kDefaultProvider;
  if (got->is_object()) {
    if (auto it = got->find("provider"); it != got->end() && it->is_string()) provider = *it;
  }
  return respond(msg, json{{"provider", provider}, {"success", true}}, request->quv);
}

SetAutoCommitIntentHandler::SetAutoCommitIntentHandler(ApiPtr api) : api_(std::move(api)) {}

Result<QuorrelResponse> SetAutoCommitIntentHandler::handle(const IpcMessage& msg) {
  bool enabled = false;
  if (msg.data.is_object()) {
    auto it = msg.data.find("enabled");
    enabled = it != msg.data.end() && it->is_boolean() && it->get<bool>();
  }
  auto sent = cloud_call(*api_, "PUT", kAutoCommitPath, json{{"enabled", enabled}});
  if (!sent.ok()) return respond(msg, json{{"error", sent.error().message()}, {"success", false}});
  return respond(msg, json{{"enabled", enabled}, {"success", true}});
}

GetAutoCommitIntentHandler::GetAutoCommitIntentHandler(ApiPtr api) : api_(std::move(api)) {}

Result<QuorrelResponse> GetAutoCommitIntentHandler::handle(const IpcMessage& msg) {
  auto got = cloud_call(*api_, "GET", kAutoCommitPath);
  if (!got.ok()) {
    return respond(msg, json{{"enabled", false}, {"error", got.error().message()}, {"success", false}});
  }
  bool enabled = false;
  if (got->is_object()) {
    auto it = got->find("enabled");
    enabled = it != got->end() && it->is_boolean() && it->get<bool>();
  }
  return respond(msg, json{{"enabled", enabled}, {"success", true}});
}

}  // namespace quorrel::handlers::intent
