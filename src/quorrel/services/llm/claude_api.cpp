// One non-interactive run of the claude tool with a deadline, and JSON answer extraction.
#include "quorrel/services/llm/claude_api.hpp"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/json.hpp"
#include "support/llm_json.hpp"
#include "support/process.hpp"
#include "support/record.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::llm::claude_api {

namespace {

namespace record = support::record;
using support::text::trim;
using support::text::truncate_bytes;

// The record the tool prints on its standard output.
struct ClaudeJsonResponse {
  std::string type;
  std::string subtype;
  std::optional<bool> is_error;
  std::optional<std::string> result;

  static const record::Spec& record_spec() {
    using R = ClaudeJsonResponse;
    static const record::Spec spec{"ClaudeJsonResponse", {record::field<&R::type>("type"),
                                                          record::field<&R::subtype>("subtype"),
                                                          record::field<&R::is_error>("is_error"),
                                                          record::field<&R::result>("result")}};
    return spec;
  }
};

std::string full_prompt(std::string_view prompt, const std::string& schema) {
  return fmt::format(
      "{}\n\n## Required Output Format\nYou MUST respond with ONLY a valid JSON object matching this schema "
      "(no markdown, no explanation, just the JSON):\n```json\n{}\n```",
      prompt, schema);
}

// "300s", or "1500ms" for a limit that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string exit_status_text(const support::process::Output& out) {
  if (out.signal != 0) {
    const char* abbrev = ::sigabbrev_np(out.signal);
    return abbrev != nullptr ? fmt::format("signal: {} (SIG{})", out.signal, abbrev)
                             : fmt::format("signal: {}", out.signal);
  }
  return fmt::format("exit status: {}", out.exit_code);
}

// The balanced content of the first fenced block opened by `opening`.
std::optional<std::string_view> fenced(std::string_view text, std::string_view opening) {
  const auto open = text.find(opening);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(open + opening.size());
  const auto close = rest.find("\n```");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view candidate = trim(rest.substr(0, close));
  if (!is_balanced_json(candidate)) return std::nullopt;
  return candidate;
}

void log_parsed(const nlohmann::json& value) {
  spdlog::info("CLAUDE_CLI: Successfully parsed intent suggestions");
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    spdlog::info("CLAUDE_CLI: Parsed JSON keys: [{}]", fmt::join(keys, ", "));
    if (auto it = value.find("suggestions"); it != value.end()) {
      spdlog::info("CLAUDE_CLI: suggestions array length: {}", it->is_array() ? it->size() : 0);
      spdlog::debug("CLAUDE_CLI: suggestions content: {}", support::json::dump_pretty(*it));
      return;
    }
  }
  spdlog::info("CLAUDE_CLI: No 'suggestions' key found in parsed JSON");
}

}  // namespace

std::string ClaudeError::display() const {
  switch (kind) {
    case Kind::NotFound: return "Claude CLI not found. Please ensure the 'claude' command is available.";
    case Kind::ExecutionFailed: return fmt::format("Claude CLI execution failed: {}", message);
    case Kind::InvalidResponse: return fmt::format("Invalid response from Claude: {}", message);
  }
  return message;
}

bool is_balanced_json(std::string_view text) { return support::llm_json::is_balanced(text); }

std::string extract_json_from_response(std::string_view text) {
  text = trim(text);
  if (auto block = fenced(text, "```json")) return std::string(*block);
  if (auto block = fenced(text, "```\n")) return std::string(*block);
  if (!text.empty() && (text.front() == '{' || text.front() == '[') && is_balanced_json(text)) {
    return std::string(text);
  }
  const auto start = text.find_first_of("{[");
  if (start != std::string_view::npos) {
    if (auto value = support::llm_json::bracketed(text, start)) return std::string(*value);
  }
  return std::string(text);
}

CallResult call_claude_with_tools(std::string_view prompt, std::vector<Tool> tools, std::string_view tool_name,
                                  const std::optional<std::string>& working_dir,
                                  std::chrono::milliseconds timeout) {
  spdlog::info("CLAUDE_CLI: Starting intent suggestion via claude CLI");

  auto tool = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == tool_name; });
  if (tool == tools.end()) return ClaudeError::execution_failed(fmt::format("Tool {} not found", tool_name));

  std::string schema;
  try {
    schema = tool->input_schema.dump(2);
  } catch (const std::exception& e) {
    return ClaudeError::execution_failed(fmt::format("Failed to serialize schema: {}", e.what()));
  }

  support::process::Options options;
  options.argv = {"claude", "--print", "--output-format", "json", "--strict-mcp-config"};
  if (working_dir) {
    const std::filesystem::path dir(*working_dir);
    if (!dir.is_absolute()) return ClaudeError::execution_failed("Working directory must be an absolute path");
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return ClaudeError::execution_failed("Working directory does not exist");
    options.cwd = dir;
  }
  // Checked before anything is started, so an oversized prompt costs no process.
  if (prompt.size() > MAX_PROMPT_BYTES) {
    return ClaudeError::execution_failed(fmt::format("Prompt exceeds maximum size of {} bytes", MAX_PROMPT_BYTES));
  }
  options.stdin_data = full_prompt(prompt, schema);
  options.timeout = timeout;

  auto run = support::process::run(options);
  if (!run.ok()) {
    spdlog::warn("CLAUDE_CLI: Failed to spawn claude: {}", run.error().message());
    return ClaudeError::not_found();
  }
  const auto& out = *run;
  if (out.timed_out) {
    spdlog::warn("CLAUDE_CLI: Process timed out after {}", duration_text(timeout));
    return ClaudeError::execution_failed(fmt::format("Process timed out after {}", duration_text(timeout)));
  }
  if (!support::utf8::is_valid(out.stdout_text)) {
    return ClaudeError::execution_failed("Failed to read stdout: stream did not contain valid UTF-8");
  }
  const std::string& output = out.stdout_text;
  spdlog::debug("CLAUDE_CLI output: {}", truncate_bytes(output, 500));

  if (!out.success()) {
    const std::string status = exit_status_text(out);
    const std::string error_text(trim(support::utf8::lossy(out.stderr_text)));
    spdlog::warn("CLAUDE_CLI: Process failed with status: {}", status);
    spdlog::warn("CLAUDE_CLI: stdout: {}", truncate_bytes(output, 500));
    spdlog::warn("CLAUDE_CLI: stderr: {}", error_text);
    std::string detail;
    if (!error_text.empty()) {
      detail = " - stderr: " + error_text;
    } else if (!output.empty()) {
      detail = fmt::format(" - stdout: {}", truncate_bytes(output, 200));
    }
    return ClaudeError::execution_failed(fmt::format("Process exited with status: {}{}", status, detail));
  }

  auto reply = record::read_text<ClaudeJsonResponse>(output);
  if (!reply.ok()) {
    return ClaudeError::invalid_response(fmt::format("Failed to parse CLI response: {} - output: {}",
                                                     reply.error().message(), truncate_bytes(output, 200)));
  }
  if (reply->is_error.value_or(false) || reply->subtype == "error") {
    return ClaudeError::execution_failed("Claude CLI returned an error");
  }
  if (!reply->result) return ClaudeError::invalid_response("No result in response");
  const std::string& result = *reply->result;

  spdlog::info("CLAUDE_CLI: Got result, parsing JSON...");
  spdlog::debug("CLAUDE_CLI: Raw result_text (first 1000 chars): {}", truncate_bytes(result, 1000));
  const std::string json_text = extract_json_from_response(result);
  spdlog::debug("CLAUDE_CLI: Extracted json_text (first 1000 chars): {}", truncate_bytes(json_text, 1000));

  auto parsed = support::json::parse(json_text);
  if (!parsed.ok()) {
    return ClaudeError::invalid_response(fmt::format("Failed to parse result JSON: {} - text: {}",
                                                     parsed.error().message(), truncate_bytes(json_text, 200)));
  }
  log_parsed(*parsed);
  return ToolUseResponse{std::string(tool_name), std::move(*parsed)};
}

}  // namespace quorrel::services::llm::claude_api
