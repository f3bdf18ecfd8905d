// The signed-in user, language, model keys and provider: the "user" actions.
#include "quorrel/handlers/user.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/auth.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/llm/key_test.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"

namespace quorrel::handlers::user {

using nlohmann::json;
using support::Error;
using support::make_error;
using support::Result;
namespace rec = support::record;

// Reads and changes the user's sign-in view, language, model provider, keys and working modes.
// Nearly all of it goes through the API service in the engine state, which holds the stored
// values; the handlers check the fields, call it and shape the reply. A setter reports success
// only after its save succeeded. The language is also copied into the engine state, and keys are
// tested by calls to the provider.
const rec::Spec& UserInfoRequest::record_spec() {
  using R = UserInfoRequest;
  static const rec::Spec spec{"UserInfoRequest", {rec::field<&R::quv>("quv")}};
  return spec;
}

namespace {

// The request's client id is read and not needed: the reply carries the envelope's.
Result<json> info(state::QuorrelState& state, const IpcMessage&, const UserInfoRequest&) {
  spdlog::info("Handling user:info request");
  const auto& api_ = state.api;

  // This signed-out answer is the reply unless a sign-in is still held after the refresh.
  json data = {{"authenticated", false}, {"tokens", nullptr}, {"user", nullptr}};
  // The outcome of the refresh is dropped on purpose: what counts is whether held_sign_in still
  // gives a sign-in afterwards.
  if (api_->is_authenticated()) {
    (void)runtime::block_on([api = api_] { return api->ensure_fresh_token(); });
    // Read together after the refresh: a refresh the cloud service refused has signed the
    // user out, and user and tokens must be one sign-in's.
    if (auto held = api_->held_sign_in()) {
      data = auth::user_info_json(held->user, held->tokens);
      // Set after the assignment above, which replaces the whole object and with it the earlier
      // authenticated value.
      data["authenticated"] = true;
    }
  }
  return data;
}

using support::json::member;
using support::json::text_member;

// A non-negative integer that fits 32 bits; anything else (negative, fractional, too large,
// another type) means none. Too large is refused rather than cut to its low bits.
std::optional<std::uint32_t> interval_days(const json& data) {
  const json* value = member(data, "intervalDays");
  if (value == nullptr) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Must come before the signed test, because is_number_integer is true for unsigned values too,
  // and one above the signed 64-bit range would turn negative there. 4294967295 is accepted;
  // 4294967296 gives none, where cutting it to 32 bits would give 0.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// The match is exact, so "OpenRouter" is refused.
bool is_provider(const std::string& provider) {
  return provider == "anthropic" || provider == "openrouter";
}

// Any name other than "openrouter" reads the Anthropic key, so callers check is_provider first.
std::optional<std::string> stored_key(services::api::ApiService& api, const std::string& provider) {
  return provider == "openrouter" ? api.get_open_router_api_key() : api.get_anthropic_api_key();
}

// The language is kept per client, under the id in the message envelope, not under a field of the
// request.
Result<json> get_language(state::QuorrelState& state, const IpcMessage& msg) {
  const std::string language = state.api->get_user_language(msg.quv);
  spdlog::info("Getting language for client '{}': {}", msg.quv, language);
  return json{{"language", language}};
}

Result<json> set_language(state::QuorrelState& state, const IpcMessage& msg) {
  auto language = text_member(msg.data, "language");
  if (!language) return Error("Missing 'language' field in request");
  if (auto s = state.api->save_user_language(msg.quv, *language); !s.ok()) {
    return make_error("Failed to save language: {}", s.error().message());
  }
  // The engine's copy follows the store only once the store has it.
  state.set_user_language(msg.quv, *language);
  return json{{"_broadcast_language_change", true}, {"language", *language}};
}

Result<json> set_api_key(state::QuorrelState& state, const IpcMessage& msg) {
  auto key = text_member(msg.data, "apiKey");
  if (!key) return Error("Missing 'apiKey' field in request");
  // A request that names no provider is taken to carry an Anthropic key; an unknown name is
  // refused before anything is saved.
  const std::string provider = text_member(msg.data, "provider").value_or("anthropic");
  support::Status saved;
  if (provider == "openrouter") {
    saved = state.api->save_open_router_api_key(*key);
  } else if (provider == "anthropic") {
    saved = state.api->save_anthropic_api_key(*key);
  } else {
    return make_error("Unknown provider for set-api-key: {}", provider);
  }
  if (!saved.ok()) return make_error("Failed to save API key: {}", saved.error().message());
  return json{{"success", true}};
}

// Tests the key already stored, not one from the request, so a new key has to be saved first. A
// missing or unknown provider is an error, while a missing or refused key is an answer with ok
// false.
Result<json> test_api_key(state::QuorrelState& state, const IpcMessage& msg) {
  auto provider = text_member(msg.data, "provider");
  if (!provider) return Error("Missing 'provider' field in request");
  if (!is_provider(*provider)) return make_error("Unknown provider: {}", *provider);

  auto key = stored_key(*state.api, *provider);
  if (!key) return json{{"error", fmt::format("No {} API key configured.", *provider)}, {"ok", false}};

  const bool open_router = *provider == "openrouter";
  auto failure = open_router ? services::llm::test_open_router_key(*key)
                             : services::llm::test_anthropic_key(*key);
  // An empty failure means the key passed; otherwise it holds the text for the client.
  if (!failure) return json{{"ok", true}};
  return json{{"error", *failure}, {"ok", false}};
}

Result<json> get_ai_config(state::QuorrelState& state) {
  // Starts as an object because a default json is null: with no overrides the client gets {} and
  // not null.
  json overrides = json::object();
  for (const auto& [task, provider] : state.api->get_ai_provider_overrides()) overrides[task] = provider;
  return json{{"provider", state.api->get_ai_provider()},
              {"hasAnthropicKey", state.api->get_anthropic_api_key().has_value()},
              {"hasOpenRouterKey", state.api->get_open_router_api_key().has_value()},
              {"overrides", std::move(overrides)}};
}

Result<json> set_ai_provider(state::QuorrelState& state, const IpcMessage& msg) {
  auto provider = text_member(msg.data, "provider");
  if (!provider) return Error("Missing 'provider' field in request");
  if (!is_provider(*provider)) return make_error("Unknown provider: {}", *provider);
  // No stored key is asked for here, unlike in set_ai_override, so a provider can be chosen before
  // its key is saved.
  if (auto s = state.api->save_ai_provider(*provider); !s.ok()) {
    return make_error("Failed to save provider: {}", s.error().message());
  }
  return json{{"provider", *provider}, {"success", true}};
}

// Sets the provider for one task. A null or absent provider reaches the save as none, while a
// named one must be known and have a stored key.
Result<json> set_ai_override(state::QuorrelState& state, const IpcMessage& msg) {
  auto task = text_member(msg.data, "task");
  if (!task) return Error("Missing 'task' field in request");

  std::optional<std::string> provider;
  const json* value = member(msg.data, "provider");
  if (value != nullptr && value->is_string()) {
    provider = value->get<std::string>();
    if (!is_provider(*provider)) return make_error("Unknown provider: {}", *provider);
    if (!stored_key(*state.api, *provider)) {
      return make_error("Cannot override {} to {}: API key not configured.", *task, *provider);
    }
  } else if (value != nullptr && !value->is_null()) {
    // A number or an object is refused, so a malformed request is not mistaken for one that gives
    // no provider.
    return Error("Field 'provider' must be a string or null");
  }

  if (auto s = state.api->save_ai_provider_override(*task, provider); !s.ok()) {
    return make_error("Failed to save override: {}", s.error().message());
  }
  return json{{"success", true}};
}

Result<json> get_feature_extend_mode(state::QuorrelState& state) {
  const auto [mode, days] = state.api->get_feature_extend_mode();
  return json{{"intervalDays", days}, {"mode", mode}};
}

Result<json> set_feature_extend_mode(state::QuorrelState& state, const IpcMessage& msg) {
  auto mode = text_member(msg.data, "mode");
  if (!mode) return Error("Missing 'mode' field in request");
  // An unusable interval does not refuse the request: with intervalDays 1.5 the mode is saved
  // without an interval and the reply shows null, which is how the client can notice.
  const auto days = interval_days(msg.data);
  if (auto s = state.api->save_feature_extend_mode(*mode, days); !s.ok()) {
    return make_error("Failed to save feature extend mode: {}", s.error().message());
  }
  return json{{"intervalDays", days ? json(*days) : json(nullptr)}, {"mode", *mode}, {"success", true}};
}

Result<json> get_orchestration_scope(state::QuorrelState& state) {
  return json{{"scope", state.api->get_orchestration_scope()}};
}

Result<json> set_orchestration_scope(state::QuorrelState& state, const IpcMessage& msg) {
  auto scope = text_member(msg.data, "scope");
  if (!scope) return Error("Missing 'scope' field in request");
  // The scope text is not checked here; the save decides, and its error is passed on with a
  // prefix.
  if (auto s = state.api->save_orchestration_scope(*scope); !s.ok()) {
    return make_error("Failed to save orchestration scope: {}", s.error().message());
  }
  return json{{"scope", *scope}, {"success", true}};
}

}  // namespace

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // The handler does not read its record, so a default one serves as well when the request cannot
  // be decoded.
  binder.bind<UserInfoRequest>("user", "info", info, state::OnDecodeError::default_record());
  binder.bind("user", "get-language", get_language);
  binder.bind("user", "set-language", set_language);
  binder.bind("user", "set-api-key", set_api_key);
  // A key the provider refuses, or none stored, is the test's verdict, not a failed request.
  binder.bind("user", "test-api-key", test_api_key).answers("error ok=false");
  // Wrapped in a lambda because this getter takes the state alone, while the binder passes the
  // message too.
  binder.bind("user", "get-ai-config", [](S& s, const M&) { return get_ai_config(s); });
  binder.bind("user", "set-ai-provider", set_ai_provider);
  binder.bind("user", "set-ai-override", set_ai_override);
  binder.bind("user", "get-feature-extend-mode", [](S& s, const M&) { return get_feature_extend_mode(s); });
  binder.bind("user", "set-feature-extend-mode", set_feature_extend_mode);
  binder.bind("user", "get-orchestration-scope", [](S& s, const M&) { return get_orchestration_scope(s); });
  binder.bind("user", "set-orchestration-scope", set_orchestration_scope);
}

}  // namespace quorrel::handlers::user
