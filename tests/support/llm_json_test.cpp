// Tests of reading JSON from model replies: fences, reading order, refused documents.
#include "support/llm_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using support::llm_json::Reading;
using support::llm_json::Recovery;
namespace llm_json = support::llm_json;

// A fence is stripped only when it opens the reply, and everything on its opening line goes with
// it, so "```{\"a\": 1}```" on one line leaves an empty body. Body lines come back joined by "\n"
// even when the reply used "\r\n". Backquotes in the middle of a line do not close the fence; a
// missing closing fence means the body runs to the end of the reply.
TEST(LlmJson, UnfencedTakesTheBodyOfALeadingFence) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no fence, white space trimmed", " \n {\"a\": 1}\t\n", "{\"a\": 1}"},
      {"fence with a tag", "```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"CRLF lines", "```json\r\n[1,\r\n2]\r\n```\r\n", "[1,\n2]"},
      {"cut off before the closing fence", "```json\n[1,\n2", "[1,\n2"},
      {"prose after the closing fence", "```\n{\"a\": 1}\n```\nUse {} with care.", "{\"a\": 1}"},
      {"closing fence indented and followed by text", "```json\n{}\n  ``` done", "{}"},
      {"closing fence ending the last line", "```json\n{\"a\": 1}```", "{\"a\": 1}"},
      {"backquotes inside a string stay", "```json\n{\"a\": \"```\"}", "{\"a\": \"```\"}"},
      {"only a fence line", "```json", ""},
      {"one-line fence", "```{\"a\": 1}```", ""},
      {"empty fence", "```json\n```", ""},
      {"a fence later in the text is not stripped", "Here:\n```json\n{}\n```", "Here:\n```json\n{}\n```"},
      {"lone carriage return stays in the line", "```\na\rb\n```", "a\rb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(llm_json::unfenced(c.reply), c.body);
  }
}

// The bracket that comes first decides whether the object cut or the array readings are tried
// first. Two objects with prose between them yield nothing: from the first "{" to the last "}" the
// text is `{"a": 1} and {"b": 2}`, which is not JSON, and neither object is picked on its own.
TEST(LlmJson, ReadTriesTheReadingsInOrderOfTheBracketThatOpensFirst) {
  struct Case {
    const char* name;
    std::string text;
    Recovery recovery;
    // Empty when no reading is accepted; `value` is then null as well.
    std::optional<Reading> reading;
    const char* value;  // the JSON text of the accepted document, when one is
  };
  const std::vector<Case> cases = {
      {"whole", "[1, 2]", Recovery::all, Reading::whole, "[1,2]"},
      {"a bare text value", "\"done\"", Recovery::object_cut, Reading::whole, "\"done\""},
      {"prose around an array", "see [1, 2] above", Recovery::all, Reading::array_cut, "[1,2]"},
      // The object is the answer, never the array inside it.
      {"prose around an object holding an array", "Answer: {\"a\": [1, 2]} ok", Recovery::all,
       Reading::object_cut, "{\"a\":[1,2]}"},
      {"prose around an array of objects", "Answer: [{\"a\": 1}] ok", Recovery::all, Reading::array_cut,
       "[{\"a\":1}]"},
      {"cut-off array after prose", "Here: [{\"a\": 1}, {\"b\": \"}\\\"\"}, {\"c\": ", Recovery::all,
       Reading::salvaged_array, "[{\"a\":1},{\"b\":\"}\\\"\"}]"},
      {"cut-off array of numbers", "[1, 2, 3", Recovery::all, std::nullopt, nullptr},
      {"object first but only an array parses", "{note} then [1]", Recovery::all, Reading::array_cut, "[1]"},
      {"object cut only", "Answer: {\"a\": [1, 2]} ok", Recovery::object_cut, Reading::object_cut,
       "{\"a\":[1,2]}"},
      {"object cut only leaves an array in prose", "see [1, 2] above", Recovery::object_cut, std::nullopt,
       nullptr},
      {"object cut only answers a cut-off array with its first object", "[{\"a\": 1}, {\"b\"",
       Recovery::object_cut, Reading::object_cut, "{\"a\":1}"},
      {"two objects with prose between", "{\"a\": 1} and {\"b\": 2}", Recovery::all, std::nullopt, nullptr},
      {"closing brace before the opening one", "} no object {", Recovery::all, std::nullopt, nullptr},
      {"empty", "", Recovery::all, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json> got;
    // The callback accepts whatever parses, so `got` ends up holding the document of the reading
    // that is returned. The call has to finish before the checks below look at `got`.
    const auto reading = llm_json::read(c.text, c.recovery, [&got](const json& document) {
      got = document;
      return true;
    });
    EXPECT_EQ(reading, c.reading);
    if (c.value != nullptr) {
      ASSERT_TRUE(got.has_value());
      // Parsed values are compared, not texts, so "[1, 2]" in the reply matches "[1,2]" in the
      // table.
      EXPECT_EQ(*got, json::parse(c.value));
    }
  }
}

TEST(LlmJson, ARefusedDocumentLetsTheNextReadingTry) {
  // Returning false from the callback counts like a failed parse: the next reading gets its turn.
  const auto want_list = [](const json& document) { return document.is_array(); };
  // The object cut parses first but is not wanted; the array inside is.
  EXPECT_EQ(llm_json::read("Result: {\"items\": [1]}", Recovery::all, want_list), Reading::array_cut);
  // A whole object that is not wanted, and no array anywhere.
  EXPECT_EQ(llm_json::read("{\"a\": 1}", Recovery::all, want_list), std::nullopt);
  // A cut-off array whose salvage is refused falls back to the object cut.
  const auto want_object = [](const json& document) { return document.is_object(); };
  // With no "]" in the text, the salvage offers [{"a": 1}], an array, which is refused. The object
  // cut then offers {"a": 1}.
  EXPECT_EQ(llm_json::read("[{\"a\": 1}, {\"b\"", Recovery::all, want_object), Reading::object_cut);
}

TEST(LlmJson, ReadValueUnfencesFirst) {
  // The braces in "{all}" make the order matter: an object cut over the whole reply would run to
  // that last "}" and fail to parse.
  EXPECT_EQ(llm_json::read_value("```json\n{\"a\": 1}\n```\nThat is {all}.", Recovery::object_cut),
            json::parse("{\"a\": 1}"));
  // The fence has an empty body, and an empty text holds no JSON value.
  EXPECT_EQ(llm_json::read_value("```json\n```", Recovery::all), std::nullopt);
}

// The character at `start` picks the kind of bracket that is counted. Brackets inside strings are
// passed over, also after an escaped quote, as in "]\"".
TEST(LlmJson, BracketedCountsOneKindOutsideStrings) {
  struct Case {
    std::string text;
    // A byte index into `text`. An index past the end, like 5 in "{}", or one on a character that
    // is no bracket gives no result.
    std::size_t start;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"x {\"a\": \"}\", \"b\": {}} y", 2, "{\"a\": \"}\", \"b\": {}}"},
      {"[1, [2], \"]\\\"\"] tail", 0, "[1, [2], \"]\\\"\"]"},
      {"{\"a\": [}", 0, "{\"a\": [}"},  // the other kind is not counted
      {"{\"a\": 1", 0, std::nullopt},
      {"abc", 1, std::nullopt},
      {"{}", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = llm_json::bracketed(c.text, c.start);
    // The result is copied into a string so that both arms of the conditional have one type to
    // compare with `expected`.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected);
  }
}

}  // namespace
