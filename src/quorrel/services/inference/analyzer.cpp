// Model requests to either provider: back-off on overload, larger retries, readable errors.
#include "quorrel/services/inference/analyzer.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/llm/key_test.hpp"
#include "quorrel/services/llm/models.hpp"
#include "quorrel/services/usage.hpp"
#include "support/http_client.hpp"
#include "support/number.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::inference::analyzer {

namespace {

namespace http = support::http;
namespace record = support::record;
using api::LlmProvider;
using nlohmann::ordered_json;

// Reply records: only the keys read here; the rest of a reply is ignored.
struct AnthropicContent {
  std::string text;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"AnthropicContent", {record::field<&AnthropicContent::text>("text")}};
    return spec;
  }
};
struct AnthropicUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  static const record::Spec& record_spec() {
    using R = AnthropicUsage;
    static const record::Spec spec{"AnthropicUsage", {record::field<&R::input_tokens>("input_tokens"),
                                                      record::field<&R::output_tokens>("output_tokens")}};
    return spec;
  }
};
struct AnthropicResponse {
  std::vector<AnthropicContent> content;
  // Compared with "max_tokens" to detect a cut-off reply; an absent reason compares unequal and so
  // counts as a complete one.
  std::optional<std::string> stop_reason;
  AnthropicUsage usage;
  static const record::Spec& record_spec() {
    using R = AnthropicResponse;
    static const record::Spec spec{"AnthropicResponse", {record::field<&R::content>("content"),
                                                         record::field<&R::stop_reason>("stop_reason"),
                                                         record::field<&R::usage>("usage")}};
    return spec;
  }
};

struct OpenRouterChoiceMessage {
  std::string content;  // absent reads as empty; null is refused
  static const record::Spec& record_spec() {
    static const record::Spec spec{
        "OpenRouterChoiceMessage", {record::field<&OpenRouterChoiceMessage::content>("content", record::defaulted)}};
    return spec;
  }
};
struct OpenRouterChoice {
  OpenRouterChoiceMessage message;
  std::optional<std::string> finish_reason;
  static const record::Spec& record_spec() {
    using R = OpenRouterChoice;
    static const record::Spec spec{"OpenRouterChoice", {record::field<&R::message>("message"),
                                                        record::field<&R::finish_reason>("finish_reason")}};
    return spec;
  }
};
// Both counts are marked as defaulted, unlike those of AnthropicUsage, and the whole record is
// optional in OpenRouterResponse: a reply without token counts is still usable.
struct OpenRouterUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  static const record::Spec& record_spec() {
    using R = OpenRouterUsage;
    static const record::Spec spec{"OpenRouterUsage",
                                   {record::field<&R::prompt_tokens>("prompt_tokens", record::defaulted),
                                    record::field<&R::completion_tokens>("completion_tokens", record::defaulted)}};
    return spec;
  }
};
struct OpenRouterResponse {
  std::vector<OpenRouterChoice> choices;
  std::optional<OpenRouterUsage> usage;
  static const record::Spec& record_spec() {
    using R = OpenRouterResponse;
    static const record::Spec spec{"OpenRouterResponse", {record::field<&R::choices>("choices"),
                                                          record::field<&R::usage>("usage")}};
    return spec;
  }
};

// The error body of either provider: {"error": {"message": ...}}.
struct ErrorDetail {
  // Optional here and in ErrorBody, so that an error reply lacking either level leads
  // error_message to the raw body.
  std::optional<std::string> message;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"ErrorDetail", {record::field<&ErrorDetail::message>("message")}};
    return spec;
  }
};
struct ErrorBody {
  std::optional<ErrorDetail> error;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"ErrorBody", {record::field<&ErrorBody::error>("error")}};
    return spec;
  }
};

// The provider's own message of an error reply, else the whole body.
std::string error_message(const http::Response& response) {
  // The body may hold any bytes, and its text ends up in an error message, so it is made valid
  // UTF-8 before parsing. {"error": {"message": "bad model"}} gives "bad model"; an HTML page from
  // a proxy does not parse and is returned whole.
  std::string body = support::utf8::lossy(response.body);
  auto parsed = record::read_text<ErrorBody>(body);
  if (parsed.ok() && parsed->error && parsed->error->message) return *parsed->error->message;
  return body;
}

std::string status_with_reason(long status) {
  std::string_view reason = http::reason_phrase(status);
  // Keeps the message readable for a code without a known phrase: such a status 599 reads "599
  // <unknown status code>".
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("{} {}", status, reason);
}

std::uint64_t backoff_seconds(std::uint32_t attempt) {
  // Doubles from 30 seconds: attempt 0 gives 30, attempt 1 gives 60, attempt 3 gives 240. The
  // shift is capped because shifting a 64-bit value by 64 or more is undefined; 30 shifted by 32
  // still fits.
  return std::uint64_t{30} << std::min<std::uint32_t>(attempt, 32);
}

// Retry-After as whole seconds: an optional "+", decimal digits only (a date is not read).
std::optional<std::uint64_t> retry_after_seconds(const http::Response& response) {
  // None stands both for an absent header and for a value that does not parse;
  // call_open_router_once then uses its own back-off.
  auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  return support::number::parse_unsigned(*value);
}

support::Error transport_error(const support::Error& error, const http::SendFailure& failure,
                            std::string_view timed_out, std::string_view no_connection,
                            std::string_view other) {
  // Each of the three texts needs exactly one {} for the transport message. The text is picked at
  // run time, hence fmt::runtime, which gives up the compile-time check of the placeholders. The
  // error kind is passed on, so callers can still tell failures apart by it.
  std::string_view form = failure.kind == http::FailureKind::timeout   ? timed_out
                          : failure.kind == http::FailureKind::connect ? no_connection
                                                                       : other;
  return support::Error(error.kind(), fmt::format(fmt::runtime(form), error.message()));
}

// The ordered type writes keys in the order they were assigned. dump() throws on strings that are
// not valid UTF-8, so the prompts and the model name must be UTF-8 by the time they get here.
std::string compact(const ordered_json& body) { return body.dump(); }

}  // namespace

// One provider request's outcome: a reply, a pause before trying again, or a failure.
struct StoryAnalyzer::Outcome {
  // The alternatives steer the loop in call_llm_inner: Success ends it or leads to a larger
  // budget, a number is the pause in seconds before the next try, and an Error is final and is not
  // retried.
  std::variant<Success, std::uint64_t, support::Error> value;
};

std::string_view provider_name(LlmProvider provider) {
  // Every value other than OpenRouter is taken as Anthropic. The endpoint choice in the
  // constructor and the dispatch in call_llm_inner split the same way, so a further provider has
  // to be added in all three places.
  return provider == LlmProvider::OpenRouter ? "openrouter" : "anthropic";
}

// The endpoint is fixed here from the provider, so the two must stay paired for the object's life.
// The mutex is held through a pointer because std::mutex cannot be moved, while the analyzer can.
StoryAnalyzer::StoryAnalyzer(std::string model, LlmProvider provider, std::string api_key, Prompts prompts,
                             RateLimiter rate_limiter)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      provider_(provider),
      endpoint_(provider == LlmProvider::OpenRouter ? llm::open_router_base_url() + "/api/v1/chat/completions"
                                                    : llm::anthropic_base_url() + "/v1/messages"),
      prompts_(std::move(prompts)),
      rate_limiter_(std::move(rate_limiter)),
      call_mutex_(std::make_unique<std::mutex>()) {
  // A model may think for minutes before its first byte: the whole-request time-out of each
  // request bounds it, not the low-speed limit.
  http::ClientOptions options;
  options.low_speed_time = std::chrono::seconds(0);
  http_ = std::make_unique<http::Client>(std::move(options));
}

StoryAnalyzer StoryAnalyzer::from_credentials(const api::LlmCredentials& credentials, Prompts prompts,
                                              RateLimiter rate_limiter) {
  // The model and key are copied into the analyzer, so the credentials need not outlive it.
  return StoryAnalyzer(credentials.model, credentials.provider, credentials.api_key, std::move(prompts),
                       std::move(rate_limiter));
}

StoryAnalyzer::~StoryAnalyzer() = default;
// Moving hands over the pointer to the call mutex as well. A moved-from analyzer must not be
// called until it is assigned again, since call_llm dereferences that pointer.
StoryAnalyzer::StoryAnalyzer(StoryAnalyzer&&) noexcept = default;
StoryAnalyzer& StoryAnalyzer::operator=(StoryAnalyzer&&) noexcept = default;

Result<std::string> StoryAnalyzer::get_prompt(std::string_view name) const {
  auto it = prompts_.find(std::string(name));
  if (it == prompts_.end()) return support::make_error("Missing prompt: {}. Fetch prompts from API first.", name);
  return it->second.system;
}

Result<std::string> StoryAnalyzer::call_llm_public(std::string_view system_prompt, std::string_view user_message,
                                                   std::uint32_t max_tokens) {
  // Takes no lock of its own: call_llm locks the mutex, and std::mutex is not recursive, so
  // locking here too would block forever.
  return call_llm(system_prompt, user_message, max_tokens);
}

Result<std::string> StoryAnalyzer::call_llm(std::string_view system_prompt, std::string_view user_message,
                                            std::uint32_t max_tokens) {
  // Held for the whole call, including rate-limit waits, back-off sleeps and retries, so one
  // analyzer has at most one request under way through this path. For the same reason stop_reason
  // must not call back into call_llm on the same analyzer.
  std::lock_guard lock(*call_mutex_);
  return call_llm_inner(system_prompt, user_message, max_tokens, 0);
}

// Runs requests until one gives a usable text or a final error. The by-value parameters are the
// loop's state: `attempt` grows only on a back-off and `max_tokens` only on a truncated reply, so
// a larger budget neither uses up a retry nor resets the count.
Result<std::string> StoryAnalyzer::call_llm_inner(std::string_view system_prompt, std::string_view user_message,
                                                  std::uint32_t max_tokens, std::uint32_t attempt) {
  // Each pass is one request; a back-off or a larger budget goes round again, through the
  // rate-limit wait once more.
  const auto stopped = [&]() -> std::optional<support::Error> {
    // An unset callback means the call cannot be stopped. When set, it is asked after the
    // rate-limit wait and again after a reply, and the text it returns becomes the error.
    if (!stop_reason) return std::nullopt;
    if (auto why = stop_reason()) return support::Error(*why);
    return std::nullopt;
  };
  for (;;) {
    // Rough figures for the wait only: four bytes per token and half of the output budget. Prompts
    // of 6000 and 2000 bytes with a budget of 8000 count as 2000 tokens in and 4000 out. The real
    // counts are recorded after the reply.
    const std::uint64_t estimated_input = (system_prompt.size() + user_message.size()) / 4;
    const std::uint64_t estimated_output = max_tokens / 2;
    rate_limiter_.wait_if_needed(estimated_input, estimated_output);
    // Asked after the wait, which may have been long, so that a stop raised meanwhile prevents the
    // request from being sent.
    if (auto stop = stopped()) return *stop;

    Outcome outcome = provider_ == LlmProvider::OpenRouter
                          ? call_open_router_once(system_prompt, user_message, max_tokens, attempt)
                          : call_anthropic_once(system_prompt, user_message, max_tokens, attempt);

    if (auto* error = std::get_if<support::Error>(&outcome.value)) return std::move(*error);

    if (auto* delay = std::get_if<std::uint64_t>(&outcome.value)) {
      // `attempt` is the number of back-offs already slept, so MAX_RETRIES pauses are allowed and
      // the next overloaded answer fails. If the limit were 3, the default pauses would be 30, 60
      // and 120 seconds, and a fourth overloaded answer would end the call.
      if (attempt >= MAX_RETRIES) {
        return support::make_error("{} API overloaded after {} retries", provider_name(provider_), MAX_RETRIES);
      }
      spdlog::warn("{} API backoff — waiting {}s before retry {}/{}", provider_name(provider_), *delay,
                   attempt + 1, MAX_RETRIES);
      // Sleeps through the limiter's own timing object instead of the standard thread sleep, so
      // both kinds of waiting use one clock. A stop raised during the pause is noticed after the
      // next rate-limit wait.
      rate_limiter_.timing().sleep(rate_limiter::Seconds(static_cast<double>(*delay)));
      ++attempt;
      continue;
    }

    auto& success = std::get<Success>(outcome.value);
    // Comes before the stop check because the provider has already spent these tokens, and later
    // waits must reckon with them. Truncated replies are recorded too, once for each pass.
    rate_limiter_.record(success.input_tokens, success.output_tokens);
    if (auto stop = stopped()) return *stop;
    usage::record(model_, success.input_tokens, success.output_tokens);

    if (success.truncated) {
      // A budget of 0 cannot grow by doubling; it is treated as the top.
      if (max_tokens < MAX_TOKENS_CEILING && max_tokens > 0) {
        // With a ceiling of 50000, a budget of 20000 goes to 40000 and then to 50000, where growth
        // ends. Only a budget below the ceiling is doubled, so the product fits 32 bits as long as
        // the ceiling is at most 2^31.
        const std::uint32_t doubled = std::min<std::uint32_t>(max_tokens * 2, MAX_TOKENS_CEILING);
        spdlog::warn("Response truncated at {} tokens, retrying with {}...", max_tokens, doubled);
        max_tokens = doubled;
        continue;
      }
      spdlog::warn("Response truncated even at {} max_tokens — falling back to partial-response salvage",
                   max_tokens);
      // The cut-off text is returned as a normal result, with only the log telling of it, so
      // callers that parse the reply have to cope with an incomplete end.
      return std::move(success.text);
    }
    spdlog::debug("LLM call: {} input, {} output tokens", success.input_tokens, success.output_tokens);
    return std::move(success.text);
  }
}

// Sends one request and sorts the answer into an Outcome; waiting, retrying and token accounting
// are left to call_llm_inner. `attempt` serves only to compute the pause.
StoryAnalyzer::Outcome StoryAnalyzer::call_anthropic_once(std::string_view system_prompt,
                                                          std::string_view user_message, std::uint32_t max_tokens,
                                                          std::uint32_t attempt) const {
  ordered_json body;
  body["model"] = model_;
  body["max_tokens"] = max_tokens;
  // This API takes the system prompt as a top-level field, not as a message with a role as in
  // call_open_router_once.
  body["system"] = std::string(system_prompt);
  ordered_json message;
  message["role"] = "user";
  message["content"] = std::string(user_message);
  body["messages"] = ordered_json::array({message});

  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  // This API takes the key in a header of its own, without a "Bearer" prefix, and requires a
  // version header, which fixes the reply format that AnthropicResponse reads.
  request.headers = {{"x-api-key", api_key_},
                     {"anthropic-version", "2023-06-01"},
                     {"content-type", "application/json"}};
  request.body = compact(body);
  request.timeout = REQUEST_TIMEOUT;

  http::SendFailure failure;
  auto response = http_->send(request, &failure);
  // Reached only when no HTTP reply was obtained; a reply with an error status passes this test
  // and is handled below. The 300s in the text is written out, so a change of REQUEST_TIMEOUT
  // needs the texts of both providers changed as well.
  if (!response.ok()) {
    return {transport_error(response.error(), failure, "Anthropic API request timed out (300s limit): {}",
                            "Failed to connect to Anthropic API: {}", "Failed to call Anthropic API: {}")};
  }
  // 529 is this provider's overload status and the only one that leads to a pause here. It has to
  // be tested before the general check, which would turn it into a final error.
  if (response->status == 529) return {backoff_seconds(attempt)};
  if (!response->is_success()) {
    return {support::make_error("Anthropic API error ({}): {}", status_with_reason(response->status),
                                error_message(*response))};
  }
  auto parsed = record::read_text<AnthropicResponse>(response->body);
  if (!parsed.ok()) return {support::Error("Failed to parse Anthropic API response", parsed.error())};
  Success success;
  // Only the first content block is used. A reply without blocks is still a success, with its text
  // left as Success starts out.
  if (!parsed->content.empty()) success.text = std::move(parsed->content.front().text);
  success.truncated = parsed->stop_reason == "max_tokens";
  success.input_tokens = parsed->usage.input_tokens;
  success.output_tokens = parsed->usage.output_tokens;
  return {std::move(success)};
}

// Counterpart of call_anthropic_once with the same contract, but with the system prompt as the
// first message, a bearer key, and 429 in place of 529 as the sign to pause.
StoryAnalyzer::Outcome StoryAnalyzer::call_open_router_once(std::string_view system_prompt,
                                                            std::string_view user_message,
                                                            std::uint32_t max_tokens, std::uint32_t attempt) const {
  ordered_json body;
  body["model"] = model_;
  body["max_tokens"] = max_tokens;
  ordered_json system;
  system["role"] = "system";
  system["content"] = std::string(system_prompt);
  ordered_json user;
  user["role"] = "user";
  user["content"] = std::string(user_message);
  body["messages"] = ordered_json::array({system, user});

  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Authorization", "Bearer " + api_key_},
                     {"HTTP-Referer", std::string(llm::PRODUCT_SITE_URL)},
                     {"X-Title", "Velk Code"},
                     {"content-type", "application/json"}};
  request.body = compact(body);
  request.timeout = REQUEST_TIMEOUT;

  http::SendFailure failure;
  auto response = http_->send(request, &failure);
  if (!response.ok()) {
    return {transport_error(response.error(), failure, "OpenRouter request timed out (300s limit): {}",
                            "Failed to connect to OpenRouter: {}", "Failed to call OpenRouter: {}")};
  }
  if (response->status == 429) {
    const auto retry_after = retry_after_seconds(*response);
    // Without a usable Retry-After the doubling pause applies: 30 seconds on the first try, 60 on
    // the second.
    if (!retry_after) return {backoff_seconds(attempt)};
    // A pause longer than this is no back-off: the call fails with what the provider said.
    if (*retry_after > MAX_RETRY_AFTER_SECONDS) {
      return {support::make_error("OpenRouter API error ({}): {}", status_with_reason(response->status),
                                  error_message(*response))};
    }
    // The provider's own figure replaces the doubling pause: "Retry-After: 12" waits 12 seconds
    // whatever the attempt. The attempt still counts, so even a value of 0 cannot keep the loop
    // going without end.
    return {*retry_after};
  }
  if (!response->is_success()) {
    // For 401 and 402 the provider's message is replaced by one that tells the user what to do;
    // other failures carry the status and the provider's text.
    if (response->status == 401) return {support::Error("Invalid OpenRouter API key. Update it in Velk Code settings.")};
    if (response->status == 402) {
      return {support::make_error(
          "OpenRouter credits exhausted. Top up at {} — your progress is checkpointed; re-run to resume, only "
          "the remaining stories cost credits.",
          llm::OPEN_ROUTER_CREDITS_URL)};
    }
    return {support::make_error("OpenRouter API error ({}): {}", status_with_reason(response->status),
                                error_message(*response))};
  }
  auto parsed = record::read_text<OpenRouterResponse>(response->body);
  if (!parsed.ok()) return {support::Error("Failed to parse OpenRouter API response", parsed.error())};
  // A successful status can still come with an empty list. It is reported as an error, and the
  // test must precede front(), which is undefined on an empty vector.
  if (parsed->choices.empty()) {
    return {support::Error("OpenRouter returned no choices (upstream model may have timed out)")};
  }
  Success success;
  auto& choice = parsed->choices.front();
  success.text = std::move(choice.message.content);
  // "length" is this API's word for a reply cut off at the token budget; an absent reason counts
  // as complete.
  success.truncated = choice.finish_reason == "length";
  // Without a usage record the counts keep the values Success starts with, and those are what
  // call_llm_inner passes to the limiter and the usage record.
  if (parsed->usage) {
    success.input_tokens = parsed->usage->prompt_tokens;
    success.output_tokens = parsed->usage->completion_tokens;
  }
  return {std::move(success)};
}

}  // namespace quorrel::services::inference::analyzer
