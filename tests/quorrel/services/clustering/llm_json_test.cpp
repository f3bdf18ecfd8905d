// Tests of picking the one JSON value out of a model reply: fences, prose, bad text.
#include "quorrel/services/clustering/llm_json.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using quorrel::services::clustering::extract_json_object;

// Runs extract_json_object over a table of replies and compares what comes back with the JSON
// expected, or with nothing. A value is found inside a fence, between prose or bare, while two
// objects with prose between them, an empty fence and braces around non-JSON text give no value.
struct Case {
  const char* name;
  std::string reply;
  const char* expected;  // the JSON text of the value, or null for nothing
};

TEST(ExtractJsonObject, ReadsTheOneValueOfAReply) {
  const Case cases[] = {
      {"fenced with a tag", "```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"fenced with CRLF lines", "```json\r\n{\"a\": 1}\r\n```\r\n", R"({"a":1})"},
      {"prose around one object", "Here it is: {\"a\": [1, 2]} as asked.", R"({"a":[1,2]})"},
      {"an array stays an array", "[1, {\"b\": 2}]", R"([1,{"b":2}])"},
      {"two objects with prose between", "{\"a\": 1} and then {\"b\": 2}", nullptr},
      {"prose after the closing fence", "```\n{\"a\": 1}\n```\nHope this helps.", R"({"a":1})"},
      {"braces in the prose after the closing fence", "```json\n{\"a\": 1}\n```\nUse {} wisely.", R"({"a":1})"},
      {"only a fence line", "```json", nullptr},
      {"a fence with nothing inside", "```json\n```", nullptr},
      {"two characters", "{}", "{}"},
      {"white space around", " \n\t{\"a\": \"x y\"}\n  ", R"({"a":"x y"})"},
      {"a bare text value", "\"done\"", R"("done")"},
      {"a closing brace before the opening one", "} no object {", nullptr},
      {"nothing at all", "", nullptr},
      {"braces around something that is not JSON", "{not json}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_json_object(c.reply);
    if (c.expected == nullptr) {
      // The streamed dump runs only when the expectation fails, that is when a value is present,
      // so an empty result is not dereferenced here.
      EXPECT_FALSE(got.has_value()) << got->dump();
    } else {
      // This must be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value());
      // Both sides are compared as parsed values, so spacing and key order in the reply do not
      // matter.
      EXPECT_EQ(*got, json::parse(c.expected));
    }
  }
}

}  // namespace
