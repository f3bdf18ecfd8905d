// Records of the agent's stream-JSON output, one per line of its standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

// The records of the agent's stream-JSON output: one line of its standard output is one
// `ClaudeCodeOutput`. Only read, never written.
namespace quorrel::services::claude_code {

// One block of an assistant message.
struct ContentBlock {
  struct Text {
    std::string text;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    nlohmann::json input;  // any value, null included
  };
  std::variant<Text, ToolUse> value;
};

// One block of a user message.
struct UserContentBlock {
  struct ToolResult {
    std::string tool_use_id;
    std::optional<std::string> content;
    std::optional<bool> is_error;
  };
  struct Text {
    std::string text;
  };
  std::variant<ToolResult, Text> value;
};

struct AssistantMessage {
  std::vector<ContentBlock> content;
};

struct UserMessage {
  std::vector<UserContentBlock> content;
};

struct ResultUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
};

struct ClaudeCodeOutput {
  struct System {
    std::string subtype;
    std::optional<std::string> session_id;
    std::vector<nlohmann::json> tools;
    std::vector<nlohmann::json> mcp_servers;
  };
  struct Assistant {
    AssistantMessage message;
    std::optional<std::string> session_id;
  };
  struct User {
    UserMessage message;
    std::optional<std::string> session_id;
  };
  struct Result {
    std::string subtype;
    std::optional<double> cost_usd;
    std::optional<bool> is_error;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> duration_api_ms;
    std::optional<std::uint32_t> num_turns;
    std::optional<std::string> session_id;
    std::optional<ResultUsage> usage;
  };
  std::variant<System, Assistant, User, Result> value;
};

// Deepest nesting of arrays and objects in one line, the line's own object being the first.
inline constexpr int MAX_OUTPUT_DEPTH = 127;

// Reads one output line. Refused lines give an error whose text names the fault ("missing
// field `type`", "duplicate field `x`", "unknown variant ...", "invalid type: ...",
// "trailing characters", "recursion limit exceeded", "EOF while parsing a value").
support::Result<ClaudeCodeOutput> parse_output_line(std::string_view line);

}  // namespace quorrel::services::claude_code
