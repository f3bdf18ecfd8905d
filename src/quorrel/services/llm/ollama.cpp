// HTTP client of a local Ollama-style model server: configuration, probes, chat calls.
#include "quorrel/services/llm/ollama.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/number.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::llm::ollama {

namespace {

namespace http = support::http;
namespace record = support::record;

// Talks to the model server over HTTP on behalf of one stored configuration. make_request joins
// the configured address with a path and sets the time limit, and the two probes and the chat call
// pass its result to one shared client. Replies are read as JSON into the small record types,
// whose specs tie members to key names. The probes fold any failure into false, while chat keeps
// the cause as an OllamaError that display can turn into a sentence.
struct OllamaModel {
  std::string name;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"OllamaModel", {record::field<&OllamaModel::name>("name")}};
    return spec;
  }
};
struct OllamaTagsResponse {
  std::vector<OllamaModel> models;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"OllamaTagsResponse", {record::field<&OllamaTagsResponse::models>("models")}};
    return spec;
  }
};
struct ChatMessageResponse {
  std::string content;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"ChatMessageResponse", {record::field<&ChatMessageResponse::content>("content")}};
    return spec;
  }
};
struct ChatChoice {
  ChatMessageResponse message;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"ChatChoice", {record::field<&ChatChoice::message>("message")}};
    return spec;
  }
};
// Together with the two types above it mirrors the nesting choices, message, content, which is the
// path chat follows to the answer text.
struct ChatCompletionResponse {
  std::vector<ChatChoice> choices;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"ChatCompletionResponse",
                                   {record::field<&ChatCompletionResponse::choices>("choices")}};
    return spec;
  }
};

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // The model name ends up in a JSON body, and nlohmann's dump throws on bytes that are not UTF-8,
  // so such a value counts as unset.
  if (value == nullptr || !support::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// Plain decimal floating point: sign, digits, point, exponent, or inf/nan; no blanks, no
// hexadecimal form.
std::optional<float> parse_float(const std::string& text) {
  // strtof would skip leading blanks and accept forms such as 0x1p3, so both are turned away
  // before it runs.
  if (text.empty() || text.find_first_of(" \t\n\r\f\vxX") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  // The whole text must be consumed: "0.5" passes, "0.5abc" stops early and yields nothing.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The number a 32-bit temperature stands for, as written shortest (0.2, not 0.200000003).
double wire_number(float value) { return std::strtod(fmt::format("{}", value).c_str(), nullptr); }

// Gives for instance "404 Not Found"; the placeholder keeps the message readable for a code that
// has no phrase.
std::string status_with_reason(long status) {
  std::string_view reason = http::reason_phrase(status);
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("{} {}", status, reason);
}

}  // namespace

// Keeps the HTTP client type out of the public header, where Http is only declared.
struct OllamaService::Http {
  http::Client client;

  static http::ClientOptions options() {
    http::ClientOptions o;
    // A local model may take long before its first byte; the whole-request time-out bounds it.
    o.low_speed_time = std::chrono::seconds(0);
    return o;
  }
  Http() : client(options()) {}
};

// Starts from the defaults and overwrites just what the environment supplies. The address and the
// model are taken as they stand, whereas the two numbers must also parse.
OllamaConfig OllamaConfig::from_env() {
  OllamaConfig config;
  if (auto url = env_text("VELK_OLLAMA_URL")) config.url = *url;
  if (auto model = env_text("VELK_LLM_MODEL")) config.model = *model;
  if (auto timeout = env_text("VELK_LLM_TIMEOUT")) {
    // Text that is no unsigned number, such as "2m", gives 120000 rather than an error.
    config.timeout_ms = support::number::parse_unsigned(*timeout).value_or(DEFAULT_TIMEOUT_MS);
  }
  if (auto temperature = env_text("VELK_LLM_TEMPERATURE")) {
    config.temperature = parse_float(*temperature).value_or(DEFAULT_TEMPERATURE);
  }
  return config;
}

std::string OllamaError::display() const {
  switch (kind) {
    case Kind::NotRunning: return "Ollama is not running. Start with: ollama serve";
    case Kind::ModelNotFound: return fmt::format("Model '{}' not found. Run: ollama pull {}", detail, detail);
    case Kind::Timeout: return "Request timed out. Diff may be too large for local processing.";
    case Kind::RequestFailed: return fmt::format("Request failed: {}", detail);
    case Kind::InvalidResponse: return fmt::format("Invalid response: {}", detail);
  }
  // Reached only when kind holds a value outside the enumeration.
  return detail;
}

OllamaService::OllamaService(OllamaConfig config)
    : config_(std::move(config)), http_(std::make_unique<Http>()) {}

// Defined here because unique_ptr needs the complete Http type to destroy it.
OllamaService::~OllamaService() = default;

namespace {

http::Request make_request(const OllamaConfig& config, const char* method, const char* path) {
  http::Request request;
  request.method = method;
  request.url = config.url + path;
  // Whole milliseconds as configured; a value past what the client can hold means no limit.
  if (config.timeout_ms > 0 && config.timeout_ms <= static_cast<std::uint64_t>(INT64_MAX)) {
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(config.timeout_ms));
  }
  return request;
}

}  // namespace

bool OllamaService::is_available() const {
  auto response = http_->client.send(make_request(config_, "GET", "/api/version"));
  return response.ok() && response->is_success();
}

bool OllamaService::has_model() const {
  auto response = http_->client.send(make_request(config_, "GET", "/api/tags"));
  if (!response.ok() || !response->is_success()) return false;
  auto tags = record::read_text<OllamaTagsResponse>(response->body);
  if (!tags.ok()) return false;
  const std::string& wanted = config_.model;
  // For "codellama:13b" the base is "codellama"; a name without a colon is its own base, since
  // substr then takes the whole string.
  const std::string base = wanted.substr(0, wanted.find(':'));
  for (const auto& model : tags->models) {
    // The colon added to the base stops longer names from matching: "codellama:7b" counts for
    // "codellama:13b", "codellama-x:7b" does not.
    if (model.name == wanted || model.name.rfind(base + ":", 0) == 0) return true;
  }
  return false;
}

// Sends the prompt as the only message, so no earlier exchange is carried along. Transport, status
// and parse failures come back as values in the result. The prompt must be valid UTF-8, or dump
// throws.
ChatResult OllamaService::chat(const std::string& prompt) const {
  nlohmann::ordered_json message;
  message["role"] = "user";
  message["content"] = prompt;
  nlohmann::ordered_json body;
  body["model"] = config_.model;
  body["messages"] = nlohmann::ordered_json::array({message});
  body["temperature"] = wire_number(config_.temperature);
  // Asks for the answer as one JSON document, which is what the single read_text call below
  // expects.
  body["stream"] = false;

  auto request = make_request(config_, "POST", "/v1/chat/completions");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();

  http::SendFailure failure;
  auto response = http_->client.send(request, &failure);
  if (!response.ok()) {
    // Once the reply head is in, a failure is one of reading the body.
    if (failure.head_received) return OllamaError{OllamaError::Kind::InvalidResponse, response.error().message()};
    // Tested after head_received, so a time limit that expires while the body is being read is
    // reported as InvalidResponse, not Timeout.
    if (failure.kind == http::FailureKind::timeout) return OllamaError{OllamaError::Kind::Timeout, {}};
    return OllamaError{OllamaError::Kind::RequestFailed, response.error().message()};
  }
  if (!response->is_success()) {
    // The server's own error text goes into the detail; lossy conversion keeps it printable when
    // the body is not valid UTF-8.
    return OllamaError{OllamaError::Kind::RequestFailed,
                       fmt::format("HTTP {}: {}", status_with_reason(response->status),
                                   support::utf8::lossy(response->body))};
  }
  auto parsed = record::read_text<ChatCompletionResponse>(response->body);
  if (!parsed.ok()) return OllamaError{OllamaError::Kind::InvalidResponse, parsed.error().message()};
  // A well-formed reply may still carry an empty list, and front() on an empty vector is
  // undefined.
  if (parsed->choices.empty()) return OllamaError{OllamaError::Kind::InvalidResponse, "No response content"};
  return std::move(parsed->choices.front().message.content);
}

}  // namespace quorrel::services::llm::ollama
