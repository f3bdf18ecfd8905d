// Tests of the coding agent's output records: refused lines, kept fields, questions.
#include "quorrel/services/claude_code/output.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/claude_code/service.hpp"

namespace {

using namespace quorrel::services::claude_code;
using nlohmann::json;

// Each row pairs one input line with the exact message that parse_output_line must give. The whole
// text is compared, so rewording a parser message, even by one backquote, breaks its row.
TEST(AgentOutputRecords, RefusedLinesNameTheirFault) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Two hundred opening brackets followed by as many closing ones are well-formed JSON, so when
  // this is spliced in as a tool input, the nesting depth is the only thing left to refuse.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Blank lines are refused, not skipped, and keys are case-sensitive, so "Type" does not count as
  // the tag. One bad content block refuses the whole line, even after two good ones. For
  // num_turns, 4294967296 is 2^32, one more than a u32 holds.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"  \t", "EOF while parsing a value"},
      {R"("text")", R"(invalid type: string "text", expected internally tagged enum ClaudeCodeOutput)"},
      {R"({"subtype":"init"})", "missing field `type`"},
      {R"({"Type":"system","subtype":"init"})", "missing field `type`"},
      {R"({"type":"system","type":"system","subtype":"init"})", "duplicate field `type`"},
      {R"({"type":"sys","subtype":"init"})", "unknown variant `sys`, expected one of `system`, `assistant`, `user`, `result`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":"assistant"})", "missing field `message`"},
      {R"({"type":"assistant","message":null})", "invalid type: null, expected struct AssistantMessage"},
      {R"({"type":"assistant","message":{"content":null}})", "invalid type: null, expected a sequence"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"1","name":"n","input":{}},{"type":"image"}]}})",
       "unknown variant `image`, expected `text` or `tool_use`"},
      {R"({"type":"assistant","message":{"content":["text"]}})", R"(invalid type: string "text", expected internally tagged enum ContentBlock)"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"1","name":"n"}]}})", "missing field `input`"},
      {R"({"type":"user","message":{"content":"hello"}})", R"(invalid type: string "hello", expected a sequence)"},
      {R"({"type":"user","message":{"content":[{"type":"image"}]}})", "unknown variant `image`, expected `tool_result` or `text`"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"1","content":["a"]}]}})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"result"})", "missing field `subtype`"},
      {R"({"type":"result","subtype":"x","subtype":"y"})", "duplicate field `subtype`"},
      {R"({"type":"result","subtype":"success","usage":{"input_tokens":null}})", "invalid type: null, expected u64"},
      {R"({"type":"result","subtype":"success","usage":7})", "invalid type: integer `7`, expected struct ResultUsage"},
      {R"({"type":"result","subtype":"success","num_turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"result","subtype":"success","duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"result","subtype":"success","duration_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"system","subtype":"init"} x)", "trailing characters"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"1","name":"n","input":)" + deep + "}]}}",
       "recursion limit exceeded"},
      // A number no double holds is a refused line, not an exception out of the reader.
      {R"({"type":"result","subtype":"success","duration_ms":1e999})",
       "number overflow parsing '1e999'"},
  };
  for (const auto& c : cases) {
    auto got = parse_output_line(c.line);
    // A line accepted by mistake has no error to read, so the test stops here. A wrong message
    // below only fails its own row and lets the others run.
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().message(), c.error) << c.line;
  }
}

TEST(AgentOutputRecords, AcceptedLinesKeepTheirFields) {
  // Tag last, extra keys anywhere, unlisted keys repeated freely.
  auto system = parse_output_line(
      R"({"subtype":"init","session_id":"s-1","extra":1,"extra":2,"type":"system"}  )"
      "\r");
  ASSERT_TRUE(system.ok()) << system.error().message();
  // std::get throws if the variant holds another record type, so this also checks that the tag
  // chose the right one. The reference points into the parsed result, which must outlive it.
  const auto& s = std::get<ClaudeCodeOutput::System>(system->value);
  EXPECT_EQ(s.subtype, "init");
  EXPECT_EQ(s.session_id, "s-1");
  // The line has no tools key, and that reads as an empty list, not as a missing field.
  EXPECT_TRUE(s.tools.empty());

  // An absent content key gives an empty list, while an explicit null there is refused: the
  // default stands in only for a key that is left out.
  auto assistant = parse_output_line(R"({"type":"assistant","message":{}})");
  ASSERT_TRUE(assistant.ok());
  EXPECT_TRUE(std::get<ClaudeCodeOutput::Assistant>(assistant->value).message.content.empty());

  // A null tool input is kept; a repeated key deep inside it does not leak any mark.
  auto tool = parse_output_line(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"n","input":null},{"type":"tool_use","id":"u","name":"m","input":{"a":{"b":1,"b":2}}}]}})");
  ASSERT_TRUE(tool.ok()) << tool.error().message();
  const auto& blocks = std::get<ClaudeCodeOutput::Assistant>(tool->value).message.content;
  ASSERT_EQ(blocks.size(), 2u);
  // Null counts as a value here; leaving the input key out altogether is refused as a missing
  // field.
  EXPECT_TRUE(std::get<ContentBlock::ToolUse>(blocks[0].value).input.is_null());
  // Inside a tool input the last repeated key wins, so b is 2, whereas a repeated type tag refuses
  // the line. Comparing the whole object would also expose any stray key.
  EXPECT_EQ(std::get<ContentBlock::ToolUse>(blocks[1].value).input, (json{{"a", {{"b", 2}}}}));

  auto result = parse_output_line(
      R"({"type":"result","subtype":"other","cost_usd":3,"usage":{"cache_read_input_tokens":null},"num_turns":4294967295})");
  ASSERT_TRUE(result.ok()) << result.error().message();
  const auto& r = std::get<ClaudeCodeOutput::Result>(result->value);
  // The integer 3 in the line is accepted for a floating point field.
  EXPECT_EQ(r.cost_usd, 3.0);
  ASSERT_TRUE(r.usage);
  // An absent token count reads as 0, though a null one is refused. The cache count below is
  // optional, so its null reads as unset.
  EXPECT_EQ(r.usage->input_tokens, 0u);
  EXPECT_FALSE(r.usage->cache_read_input_tokens);
  // The largest u32, 2^32 - 1, must come through unchanged.
  EXPECT_EQ(r.num_turns, 4294967295u);

  auto user = parse_output_line(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"1","content":null},{"type":"text","text":"hi?"}]}})");
  ASSERT_TRUE(user.ok()) << user.error().message();
  const auto& ub = std::get<ClaudeCodeOutput::User>(user->value).message.content;
  // A null tool result content becomes an empty optional, not an empty string.
  EXPECT_FALSE(std::get<UserContentBlock::ToolResult>(ub[0].value).content);
  EXPECT_EQ(std::get<UserContentBlock::Text>(ub[1].value).text, "hi?");
}

TEST(AgentOutputRecords, QuestionsAreShortTextsWithAQuestionMark) {
  // The question mark counts towards the length: 498 + 1 = 499 characters still pass, while 499 +
  // 1 = 500 do not.
  EXPECT_TRUE(is_question(std::string(498, 'a') + "?"));
  EXPECT_FALSE(is_question(std::string(499, 'a') + "?"));
  // Short enough, so only the missing question mark can turn it down.
  EXPECT_FALSE(is_question("No question here."));
}

}  // namespace
