// Choice of model provider, key and model for a task, with per-task overrides.
#include <algorithm>
#include <array>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/llm/models.hpp"

namespace quorrel::services::api {

namespace {

// The model tasks that may ask for credentials. "pinboard" (the board's subject titles) has
// no override of its own: it always follows the global provider.
constexpr std::array<std::string_view, 8> kCredentialTasks = {
    "feature",         "inference",        "distiller", "extractor", "evolution",
    "evolutionTracks", "conflictDetector", "pinboard"};

}  // namespace

Result<LlmCredentials> ApiService::resolve_llm_credentials(bool fast, std::string_view task) {
  if (std::find(kCredentialTasks.begin(), kCredentialTasks.end(), task) == kCredentialTasks.end()) {
    return support::make_error("Invalid task name for credential resolution: {}", task);
  }
  // The key belongs to whoever is signed in now: work begun for an earlier sign-in stops here.
  if (!working_sign_in_current()) return sign_in_changed_error();

  const auto overrides = get_ai_provider_overrides();
  auto it = overrides.find(std::string(task));
  const std::string provider_text = it != overrides.end() ? it->second : get_ai_provider();

  // Only the exact text selects OpenRouter; anything else falls back to Anthropic.
  const bool open_router = provider_text == "openrouter";
  const char* name = open_router ? "OpenRouter" : "Anthropic";
  auto key = open_router ? get_open_router_api_key() : get_anthropic_api_key();
  if (!key || key->empty()) {
    return support::make_error(
        "{} selected for task '{}' but no {} API key configured. Set it in Velk Code settings.",
        name, task, name);
  }
  LlmCredentials credentials;
  credentials.api_key = std::move(*key);
  if (open_router) {
    credentials.provider = LlmProvider::OpenRouter;
    credentials.model = fast ? llm::OPEN_ROUTER_FAST_MODEL : llm::OPEN_ROUTER_STANDARD_MODEL;
  } else {
    credentials.provider = LlmProvider::Anthropic;
    credentials.model = fast ? llm::ANTHROPIC_FAST_MODEL : llm::ANTHROPIC_STANDARD_MODEL;
  }
  return credentials;
}

}  // namespace quorrel::services::api
