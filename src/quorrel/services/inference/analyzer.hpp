// The hosted language model client: rate limit, back-off, retries, token usage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorrel/services/api/records.hpp"
#include "quorrel/services/inference/json_response.hpp"
#include "quorrel/services/inference/rate_limiter.hpp"
#include "support/error.hpp"

namespace support::http {
class Client;
}
namespace quorrel::services::api {
enum class LlmProvider;
struct LlmCredentials;
}  // namespace quorrel::services::api

// The one client through which the engine talks to a hosted language model (Anthropic
// messages or OpenRouter chat completions): rate limit, back-off on overload, a retry with a
// larger budget when the reply was cut off, readable errors, and token usage recorded.
namespace quorrel::services::inference::analyzer {

using support::Result;
using Prompts = std::map<std::string, api::PromptEntry>;
using rate_limiter::RateLimiter;

inline constexpr std::uint32_t MAX_TOKENS_CEILING = 32768;
inline constexpr std::uint32_t MAX_RETRIES = 5;
// A provider asking for a longer pause than this is not waited for.
inline constexpr std::uint64_t MAX_RETRY_AFTER_SECONDS = 600;
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{300};

// "anthropic" or "openrouter".
std::string_view provider_name(api::LlmProvider provider);

// One client per job. Calls are serialised: each takes the client for its whole length.
// Every wait (rate limit, back-off) goes through the limiter's Timing.
class StoryAnalyzer {
 public:
  StoryAnalyzer(std::string model, api::LlmProvider provider, std::string api_key, Prompts prompts,
                RateLimiter rate_limiter);
  // The client a task's resolved credentials call for, with the engine's standard limiter.
  static StoryAnalyzer from_credentials(const api::LlmCredentials& credentials, Prompts prompts = {},
                                        RateLimiter rate_limiter = RateLimiter());
  ~StoryAnalyzer();
  StoryAnalyzer(StoryAnalyzer&&) noexcept;
  StoryAnalyzer& operator=(StoryAnalyzer&&) noexcept;

  // The system text of a named prompt of the cloud catalogue (exact name).
  Result<std::string> get_prompt(std::string_view name) const;

  // The model's reply text to one system prompt and user message within a token budget.
  // A reply still cut off at MAX_TOKENS_CEILING is returned as it is, for salvage with
  // parse_json_response.
  Result<std::string> call_llm_public(std::string_view system_prompt, std::string_view user_message,
                                      std::uint32_t max_tokens);
  Result<std::string> call_llm(std::string_view system_prompt, std::string_view user_message,
                               std::uint32_t max_tokens);

  const std::string& model() const { return model_; }
  api::LlmProvider provider() const { return provider_; }
  const RateLimiter& rate_limiter() const { return rate_limiter_; }

  // Read by commit-history inference when it builds its grouping prompt.
  bool split_commits = false;

  // Asked before every request and after every reply: a reason means the work must stop (its
  // user signed out), so no request and no usage is made on that user's behalf any more.
  std::function<std::optional<std::string>()> stop_reason;

 private:
  struct Success {
    std::string text;
    bool truncated = false;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
  };
  struct Outcome;

  Result<std::string> call_llm_inner(std::string_view system_prompt, std::string_view user_message,
                                     std::uint32_t max_tokens, std::uint32_t attempt);
  Outcome call_anthropic_once(std::string_view system_prompt, std::string_view user_message,
                              std::uint32_t max_tokens, std::uint32_t attempt) const;
  Outcome call_open_router_once(std::string_view system_prompt, std::string_view user_message,
                                std::uint32_t max_tokens, std::uint32_t attempt) const;

  std::string model_;
  std::string api_key_;
  api::LlmProvider provider_;
  std::string endpoint_;
  std::unique_ptr<support::http::Client> http_;
  Prompts prompts_;
  RateLimiter rate_limiter_;
  std::unique_ptr<std::mutex> call_mutex_;
};

}  // namespace quorrel::services::inference::analyzer
