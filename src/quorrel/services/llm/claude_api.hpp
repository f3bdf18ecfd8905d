// Calls the claude command-line tool for a JSON answer shaped by one tool schema.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// Runs the agent command-line tool `claude` once, non-interactively, for an answer in the
// form of one named tool's JSON schema.
namespace quorrel::services::llm::claude_api {

// An answer form: its name and the JSON schema the answer must match.
struct Tool {
  std::string name;
  std::string description;  // carried, not sent
  nlohmann::json input_schema;
};

// The parsed answer (not checked against the schema).
struct ToolUseResponse {
  std::string name;
  nlohmann::json input;
};

struct ClaudeError {
  enum class Kind { NotFound, ExecutionFailed, InvalidResponse };
  Kind kind = Kind::ExecutionFailed;
  std::string message;  // empty for NotFound

  static ClaudeError not_found() { return {Kind::NotFound, {}}; }
  static ClaudeError execution_failed(std::string m) { return {Kind::ExecutionFailed, std::move(m)}; }
  static ClaudeError invalid_response(std::string m) { return {Kind::InvalidResponse, std::move(m)}; }

  std::string display() const;
};

using CallResult = std::variant<ToolUseResponse, ClaudeError>;

// The caller's prompt alone may be at most this long.
inline constexpr std::size_t MAX_PROMPT_BYTES = 1'000'000;
// One deadline for the whole run of the tool; then it is stopped (SIGTERM, then SIGKILL).
inline constexpr std::chrono::milliseconds RUN_TIMEOUT{std::chrono::seconds(300)};

// Blocks until the answer is parsed or the call fails. `working_dir`, when given, must be an
// absolute path of an existing folder.
CallResult call_claude_with_tools(std::string_view prompt, std::vector<Tool> tools, std::string_view tool_name,
                                  const std::optional<std::string>& working_dir,
                                  std::chrono::milliseconds timeout = RUN_TIMEOUT);

// The JSON text in a model's answer: a fenced block, the whole text, or the first bracketed
// value; the whole (trimmed) text when none is found.
std::string extract_json_from_response(std::string_view text);

// True when brackets of both kinds together never close more than opened and end at zero,
// outside strings, with no string left open.
bool is_balanced_json(std::string_view text);

}  // namespace quorrel::services::llm::claude_api
