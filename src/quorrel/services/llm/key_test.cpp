// Checking a provider key with one minimal request, with a reason when it fails.
#include "quorrel/services/llm/key_test.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/llm/models.hpp"
#include "support/http_client.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::llm {

namespace {

// Sends one tiny chat request to a model provider and turns the outcome into either nothing,
// meaning the key works, or one sentence for the user. The two public test functions differ only
// in the Provider they fill in and the status table they pass; run_test does the rest for both. An
// answer passes through three stages: success, a status with its own sentence, then a general text
// quoting the body. Base addresses are read from the environment on every call.
constexpr std::string_view kAnthropicDefaultUrl = "https://api.anthropic.com";
constexpr std::string_view kOpenRouterDefaultUrl = "https://openrouter.ai";
constexpr std::size_t kBodyChars = 200;

std::string base_from_env(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  std::string base = value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string status_with_reason(long status) {
  std::string_view reason = support::http::reason_phrase(status);
  // Keeps the message readable for a status without a phrase: an unlisted 599 gives "599 <unknown
  // status code>".
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("{} {}", status, reason);
}

struct Provider {
  std::string_view name;  // as the messages spell it
  std::string url;
  std::string_view model;
  support::http::Headers headers;
};

// The general failure text: the status and the first characters of the body.
std::string general_failure(const Provider& provider, const support::http::Response& response) {
  // The body is decoded before it is cut, so the limit of 200 counts characters of the decoded
  // text, not raw bytes.
  const std::string body = support::text::truncate_chars(support::utf8::lossy(response.body), kBodyChars);
  return fmt::format("{} returned HTTP {}: {}", provider.name, status_with_reason(response.status), body);
}

// An empty optional means success here, while in known_status it means "no special sentence for
// this status".
std::optional<std::string> run_test(const Provider& provider, std::chrono::milliseconds timeout,
                                    std::optional<std::string> (*known_status)(long)) {
  std::unique_ptr<support::http::Client> client;
  try {
    // Construction can throw, so it is caught here and reported as text like the other failures.
    client = std::make_unique<support::http::Client>();
  } catch (const std::exception& e) {
    return fmt::format("Failed to build HTTP client: {}", e.what());
  }

  // Both providers accept this same body. The explicit json::array fixes "messages" as a list
  // holding one object, instead of leaving nlohmann to infer the shape from nested braces.
  const nlohmann::json body = {
      {"model", provider.model},
      {"max_tokens", 10},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}})}};

  support::http::Request request;
  request.method = "POST";
  request.url = provider.url;
  request.headers = provider.headers;
  request.body = body.dump();
  request.timeout = timeout;

  auto response = client->send(request);
  // This branch covers exchanges that produced no HTTP response; a refusal by the provider arrives
  // as a status further down.
  if (!response.ok()) {
    return fmt::format("Network error contacting {}: {}", provider.name, response.error().message());
  }
  if (response->is_success()) return std::nullopt;
  // The provider's own sentence wins over the general one: 401 ends here, while 500 is in neither
  // table and falls through to the quoted body.
  if (auto known = known_status(response->status)) return known;
  return general_failure(provider, *response);
}

std::optional<std::string> anthropic_status(long status) {
  switch (status) {
    case 401: return "Invalid Anthropic API key.";
    case 403: return "Anthropic API key is missing required permissions.";
    case 429: return "Anthropic rate limit hit during key test. Try again in a moment.";
    case 529: return "Anthropic is overloaded right now. Try again in a moment.";
    default: return std::nullopt;
  }
}

// Kept apart from the Anthropic table because the codes differ: 402 is explained only here, 529
// only there.
std::optional<std::string> open_router_status(long status) {
  switch (status) {
    case 401: return "Invalid OpenRouter API key.";
    case 402:
      return "OpenRouter credits exhausted. Top up your credits at https://openrouter.ai/settings/credits "
             "and try again.";
    case 403: return "OpenRouter API key is missing required permissions.";
    case 429: return "OpenRouter rate limit hit during key test. Try again in a moment.";
    default: return std::nullopt;
  }
}

}  // namespace

std::string anthropic_base_url() { return base_from_env("VELK_ANTHROPIC_URL", kAnthropicDefaultUrl); }

std::string open_router_base_url() { return base_from_env("VELK_OPENROUTER_URL", kOpenRouterDefaultUrl); }

std::optional<std::string> test_anthropic_key(const std::string& key, std::chrono::milliseconds timeout) {
  // The key travels in its own x-api-key header, whereas the OpenRouter request sends it as a
  // bearer token.
  Provider provider{"Anthropic",
                    anthropic_base_url() + "/v1/messages",
                    ANTHROPIC_FAST_MODEL,
                    {{"x-api-key", key},
                     {"anthropic-version", "2023-06-01"},
                     {"content-type", "application/json"}}};
  return run_test(provider, timeout, anthropic_status);
}

std::optional<std::string> test_open_router_key(const std::string& key, std::chrono::milliseconds timeout) {
  Provider provider{"OpenRouter",
                    open_router_base_url() + "/api/v1/chat/completions",
                    OPEN_ROUTER_FAST_MODEL,
                    {{"Authorization", "Bearer " + key},
                     {"HTTP-Referer", std::string(PRODUCT_SITE_URL)},
                     {"X-Title", "Velk Code"},
                     {"content-type", "application/json"}}};
  return run_test(provider, timeout, open_router_status);
}

}  // namespace quorrel::services::llm
