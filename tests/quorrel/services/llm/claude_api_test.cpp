// Tests of the one-shot agent tool call: answers, refusals, failures, floods and deadlines.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/llm/claude_api.hpp"

namespace {

namespace claude_api = quorrel::services::llm::claude_api;

using namespace std::chrono_literals;
using claude_api::ClaudeError;
using claude_api::Tool;
using claude_api::ToolUseResponse;
using nlohmann::json;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_api_test_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<Tool> verdict_tools() {
  return {Tool{"submit_other", "another form", json{{"type", "object"}}},
          Tool{"submit_overlap_verdict", "is the overlap safe",
               json{{"type", "object"},
                    {"properties", {{"compatible", {{"type", "boolean"}}}, {"reason", {{"type", "string"}}}}},
                    {"required", {"compatible", "reason"}}}}};
}

// The tool's output record around a result text.
std::string output_record(const std::string& result) {
  return json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", result}}.dump();
}

const ClaudeError& error_of(const claude_api::CallResult& result) {
  static const ClaudeError none{ClaudeError::Kind::ExecutionFailed, "<the call succeeded>"};
  const auto* e = std::get_if<ClaudeError>(&result);
  return e != nullptr ? *e : none;
}

// A fake `claude` first on PATH; its scripts find their files through FAKE_CLAUDE_DIR.
class ClaudeApiTest : public kit::HomeTest {
 protected:
  void SetUp() override { env.set("FAKE_CLAUDE_DIR", files.path().string()); }

  std::filesystem::path file(const std::string& name) const { return files.path() / name; }

  // Reads its input, notes its folder, then prints reply.json.
  void add_answering_tool(const std::string& result) {
    write_api_test_file(file("reply.json"), output_record(result));
    bin.add("claude",
            "cat > \"$FAKE_CLAUDE_DIR/prompt.txt\"\npwd > \"$FAKE_CLAUDE_DIR/cwd.txt\"\ncat "
            "\"$FAKE_CLAUDE_DIR/reply.json\"\n");
  }

  claude_api::CallResult call(const std::string& prompt = "Are these edits compatible?",
                              const std::string& tool = "submit_overlap_verdict",
                              const std::optional<std::string>& dir = std::nullopt,
                              std::chrono::milliseconds timeout = 60s) {
    return claude_api::call_claude_with_tools(prompt, verdict_tools(), tool, dir, timeout);
  }

  kit::TempDir files{"fake-claude"};
  kit::FakeBin bin;
  kit::ScopedEnv env;
};

TEST_F(ClaudeApiTest, AnswersWithTheParsedJsonOfTheNamedTool) {
  add_answering_tool("Verdict:\n```json\n{\"compatible\": true, \"reason\": \"the } is in a string\"}\n```\nDone.");
  const std::string dir = files.path().string();

  auto result = call("Are these edits compatible?", "submit_overlap_verdict", dir);
  const auto* answer = std::get_if<ToolUseResponse>(&result);
  ASSERT_NE(answer, nullptr) << error_of(result).display();
  EXPECT_EQ(answer->name, "submit_overlap_verdict");
  EXPECT_EQ(answer->input, json({{"compatible", true}, {"reason", "the } is in a string"}}));

  EXPECT_EQ(bin.calls("claude"),
            (std::vector<std::vector<std::string>>{{"--print", "--output-format", "json", "--strict-mcp-config"}}));
  EXPECT_EQ(read_file(file("cwd.txt")), dir + "\n");
  const std::string schema = verdict_tools()[1].input_schema.dump(2);
  EXPECT_EQ(read_file(file("prompt.txt")),
            "Are these edits compatible?\n\n## Required Output Format\nYou MUST respond with ONLY a valid JSON "
            "object matching this schema (no markdown, no explanation, just the JSON):\n```json\n" +
                schema + "\n```");
}

TEST_F(ClaudeApiTest, RefusedBeforeAnythingIsStarted) {
  add_answering_tool("{}");
  struct Case {
    const char* name;
    std::string prompt;
    std::string tool;
    std::optional<std::string> dir;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"unknown tool", "p", "submit_nothing", std::nullopt, "Claude CLI execution failed: Tool submit_nothing not found"},
      {"relative folder", "p", "submit_overlap_verdict", "some/dir",
       "Claude CLI execution failed: Working directory must be an absolute path"},
      {"missing folder", "p", "submit_overlap_verdict", (files.path() / "nowhere").string(),
       "Claude CLI execution failed: Working directory does not exist"},
      {"prompt one byte too long", std::string(claude_api::MAX_PROMPT_BYTES + 1, 'p'), "submit_overlap_verdict",
       std::nullopt, "Claude CLI execution failed: Prompt exceeds maximum size of 1000000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(c.prompt, c.tool, c.dir);
    EXPECT_EQ(error_of(result).display(), c.display);
  }
  EXPECT_TRUE(bin.calls("claude").empty());

  // The largest prompt allowed goes through.
  auto result = call(std::string(claude_api::MAX_PROMPT_BYTES, 'p'));
  EXPECT_TRUE(std::holds_alternative<ToolUseResponse>(result)) << error_of(result).display();
}

TEST_F(ClaudeApiTest, NoToolOnThePathIsNotFound) {
  env.set("PATH", files.path().string());
  auto result = call();
  EXPECT_EQ(error_of(result).kind, ClaudeError::Kind::NotFound);
  EXPECT_EQ(error_of(result).display(), "Claude CLI not found. Please ensure the 'claude' command is available.");
}

TEST_F(ClaudeApiTest, FailedRunsAndUnreadableAnswers) {
  struct Case {
    const char* name;
    std::string out;
    int exit_code;
    std::string err;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"exit code with error text", "", 2, "  boom \n",
       "Claude CLI execution failed: Process exited with status: exit status: 2 - stderr: boom"},
      {"exit code with output only", "partial output", 1, "",
       "Claude CLI execution failed: Process exited with status: exit status: 1 - stdout: partial output"},
      {"exit code and nothing said", "", 3, "", "Claude CLI execution failed: Process exited with status: exit status: 3"},
      {"error flag", R"({"type":"result","subtype":"success","is_error":true,"result":"{}"})", 0, "",
       "Claude CLI execution failed: Claude CLI returned an error"},
      {"error subtype", R"({"type":"result","subtype":"error"})", 0, "",
       "Claude CLI execution failed: Claude CLI returned an error"},
      {"no subtype", R"({"type":"result","result":"{}"})", 0, "",
       "Invalid response from Claude: Failed to parse CLI response: missing field `subtype` - output: "
       R"({"type":"result","result":"{}"})"},
      {"no result", R"({"type":"result","subtype":"success"})", 0, "",
       "Invalid response from Claude: No result in response"},
      {"answer never closed", output_record("```json\n{\"compatible\": tr"), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bin.add_fixed("claude", c.out, c.exit_code, c.err);
    auto result = call();
    if (c.display.empty()) {
      EXPECT_EQ(error_of(result).display().rfind("Invalid response from Claude: Failed to parse result JSON: ", 0), 0u)
          << error_of(result).display();
      EXPECT_NE(error_of(result).display().find(" - text: ```json\n{\"compatible\": tr"), std::string::npos);
    } else {
      EXPECT_EQ(error_of(result).display(), c.display);
    }
  }
}

TEST_F(ClaudeApiTest, ErrorTextsCutOutputWithoutSplittingACharacter) {
  // 199 bytes, then a two-byte character across byte 200.
  const std::string out = std::string(199, 'o') + "\xC3\xA9" + "tail";
  bin.add_fixed("claude", out, 1);
  EXPECT_EQ(error_of(call()).display(),
            "Claude CLI execution failed: Process exited with status: exit status: 1 - stdout: " + std::string(199, 'o'));
}

TEST_F(ClaudeApiTest, ToolThatFloodsBothStreamsBeforeReadingItsInputFinishes) {
  // A megabyte on error and on output (inside the record, as an ignored key) before the tool
  // reads a prompt too big for a pipe's buffer.
  write_api_test_file(file("head.txt"), R"({"type":"result","subtype":"success","padding":")" + std::string(1 << 20, 'x'));
  write_api_test_file(file("tail.txt"), R"(","result":"{\"compatible\": false, \"reason\": \"flood\"}"})");
  bin.add("claude",
          "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2\n"
          "cat \"$FAKE_CLAUDE_DIR/head.txt\"\n"
          "cat > \"$FAKE_CLAUDE_DIR/prompt.txt\"\n"
          "cat \"$FAKE_CLAUDE_DIR/tail.txt\"\n");
  const std::string prompt(900'000, 'q');

  auto result = call(prompt);
  const auto* answer = std::get_if<ToolUseResponse>(&result);
  ASSERT_NE(answer, nullptr) << error_of(result).display();
  EXPECT_EQ(answer->input, json({{"compatible", false}, {"reason", "flood"}}));
  EXPECT_EQ(read_file(file("prompt.txt")).substr(0, prompt.size()), prompt);
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie is no longer running; its new parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(ClaudeApiTest, ToolThatHangsIsStoppedAtTheDeadlineWithWhatItStarted) {
  bin.add("claude",
          "echo $$ > \"$FAKE_CLAUDE_DIR/tool.pid\"\n"
          "sleep 1000 &\n"
          "echo $! > \"$FAKE_CLAUDE_DIR/child.pid\"\n"
          "wait\n");
  // Long enough for the tool to write both ids on a loaded machine.
  auto result = call("p", "submit_overlap_verdict", std::nullopt, 3000ms);
  EXPECT_EQ(error_of(result).display(), "Claude CLI execution failed: Process timed out after 3s");

  const pid_t tool = std::stoi(read_file(file("tool.pid")));
  const pid_t child = std::stoi(read_file(file("child.pid")));
  // The tool itself is reaped by the time the call returns.
  errno = 0;
  EXPECT_EQ(::kill(tool, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(kit::eventually([&] { return gone(child); }));
}

TEST(ClaudeApiExtract, FindsTheJsonInAnAnswer) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"json fence", "Sure:\n```json\n{\"a\": 1}\n```\nbye", "{\"a\": 1}"},
      {"plain fence", "```\n[1, 2]\n```", "[1, 2]"},
      {"whole text", "  {\"a\": [1, {\"b\": 2}]}  ", "{\"a\": [1, {\"b\": 2}]}"},
      {"prose around an object with a brace in a string", "I think {\"r\": \"a } b\", \"n\": {\"x\": 1}} is it.",
       "{\"r\": \"a } b\", \"n\": {\"x\": 1}}"},
      {"escaped quote inside a string", "x {\"r\": \"say \\\"}\\\" now\"} y", "{\"r\": \"say \\\"}\\\" now\"}"},
      {"array first", "list: [1, [2], 3] and {\"a\": 1}", "[1, [2], 3]"},
      {"unbalanced fence falls through to the scan", "```json\n{\"a\": 1}}\n```", "{\"a\": 1}"},
      {"never closed", "```json\n{\"a\": tr", "```json\n{\"a\": tr"},
      {"no brackets", "  nothing here ", "nothing here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude_api::extract_json_from_response(c.text), c.expected);
  }
}

TEST(ClaudeApiExtract, BalanceCountsBothBracketKindsTogether) {
  struct Case {
    std::string text;
    bool balanced;
  };
  const std::vector<Case> cases = {
      {"", true},           {"{}", true},          {"{]", true},          {"[{}]", true},
      {"}{", false},        {"{", false},          {"{\"}\"}", true},     {"{\"a", false},
      {"{\"\\\"\"}", true}, {"\"[\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(claude_api::is_balanced_json(c.text), c.balanced);
  }
}

}  // namespace
