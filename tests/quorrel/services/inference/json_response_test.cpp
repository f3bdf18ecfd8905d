// Tests of reading JSON out of model replies: salvaged lists, targets, logged failures.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/log_capture.hpp"
#include "quorrel/services/inference/json_response.hpp"
#include "support/record.hpp"

namespace {

using nlohmann::json;
using quorrel::services::inference::analyzer::parse_json_response;

// A stand-in for a list target: records that need a "title".
struct Story {
  std::string title;
  // The spec is a function-local static, built on first use and returned by reference, and it
  // binds the "title" key to the member.
  static const support::record::Spec& record_spec() {
    static const support::record::Spec spec{"Story", {support::record::field<&Story::title>("title")}};
    return spec;
  }
};

// These texts must match the logged ones exactly, because the tests count log lines by them.
// kFailed ends in a space since an excerpt of the reply follows it.
constexpr const char* kRecovering = "JSON parse failed, attempting recovery...";
constexpr const char* kSalvaged = "JSON parse: recovered partial array (response was truncated)";
constexpr const char* kFailed = "Failed to parse LLM JSON response: ";

// Each reply is read twice, once per target, so a case carries two expectations. A nullopt in
// either means that target gets no value at all, which differs from an empty list.
struct Case {
  const char* name;
  std::string reply;
  std::optional<json> generic;                  // expected for the JSON value target
  std::optional<std::vector<std::string>> titles;  // expected for the list target
  // Only rows with a cut-off array that still holds a complete object set this.
  bool salvage_logged = false;
};

TEST(ParseJsonResponse, ReadsRepliesAsTheCasesSay) {
  // In the row cut inside its third object, the objects for "a" and "b" are closed and kept, while
  // "c" is dropped whole although its title was readable. Cut-off arrays of numbers or strings
  // have no closed object to keep and yield nothing.
  const std::vector<Case> cases = {
      {"plain array", R"([{"title":"a"}])", json::parse(R"([{"title":"a"}])"), std::vector<std::string>{"a"}},
      {"surrounding white space", "  \n {\"title\":\"a\"} \n", json::parse(R"({"title":"a"})"), std::nullopt},
      {"fenced with a tag", "```json\n[{\"title\":\"a\"}]\n```", json::parse(R"([{"title":"a"}])"),
       std::vector<std::string>{"a"}},
      {"fence with CRLF line breaks", "```json\r\n[{\"title\":\"a\"}]\r\n```", json::parse(R"([{"title":"a"}])"),
       std::vector<std::string>{"a"}},
      {"fence cut off before its closing line", "```json\n[{\"title\":\"a\"},\n{\"title\":\"b\"}]",
       json::parse(R"([{"title":"a"},{"title":"b"}])"), std::vector<std::string>{"a", "b"}},
      {"one-line fence leaves nothing", "```[{\"title\":\"a\"}]```", std::nullopt, std::nullopt},
      {"only a fence", "```", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"white space only", " \n\t ", std::nullopt, std::nullopt},
      {"prose around an array", "Here you go:\n[{\"title\":\"a\"}]\nHope that helps.",
       json::parse(R"([{"title":"a"}])"), std::vector<std::string>{"a"}},
      {"prose around an object", "Answer: {\"title\":\"a\"} done", json::parse(R"({"title":"a"})"), std::nullopt},
      {"array cut inside its third object",
       R"([{"title":"a"},{"title":"b"},{"title":"c", "x": [1, 2)",
       json::parse(R"([{"title":"a"},{"title":"b"}])"), std::vector<std::string>{"a", "b"}, true},
      {"closing brace and escaped quote inside strings",
       R"([{"title":"has } and \" inside"},{"title":"b"},{"title":"cut)",
       json::parse(R"([{"title":"has } and \" inside"},{"title":"b"}])"),
       std::vector<std::string>{"has } and \" inside", "b"}, true},
      // A cut-off array is salvaged as an array, never answered with its first object.
      {"array cut after its first object", R"([{"title":"a"},{"title":"b)", json::parse(R"([{"title":"a"}])"),
       std::vector<std::string>{"a"}, true},
      // The answer is the object, not the array inside it; the list target still finds the list.
      {"prose around an object holding an array", "Result: {\"items\": [{\"title\":\"a\"}]}",
       json::parse(R"({"items":[{"title":"a"}]})"), std::vector<std::string>{"a"}},
      {"prose before a cut-off array", R"(Stories: [{"title":"a"},{"title":"b)", json::parse(R"([{"title":"a"}])"),
       std::vector<std::string>{"a"}, true},
      {"cut-off array of numbers", "[1, 2, 3", std::nullopt, std::nullopt},
      {"cut-off array of strings", R"(["a", "b)", std::nullopt, std::nullopt},
      {"object with trailing garbage and no brackets to cut", "{\"a\": 1", std::nullopt, std::nullopt},
      // Brackets nested past any reply's depth: nothing is read, and nothing overflows.
      {"brackets nested 100,000 deep", "Sure: " + std::string(100000, '[') + std::string(100000, ']'),
       std::nullopt, std::nullopt},
      {"array cut inside a part nested 100,000 deep", "[{\"title\":\"a\"}," + std::string(100000, '['),
       json::parse(R"([{"title":"a"}])"), std::vector<std::string>{"a"}, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts the counts at zero, so one case's log lines cannot
    // satisfy the next.
    kit::LogCapture log;
    // The generic target goes first and its log counts are checked before the list target runs,
    // because the second read may log the same messages again.
    auto generic = parse_json_response<json>(c.reply);
    EXPECT_EQ(generic, c.generic);
    if (c.generic) {
      EXPECT_EQ(log.count(kFailed), 0u);
    } else {
      // A reply that yields nothing is logged once, not once for each recovery step that was
      // tried.
      EXPECT_EQ(log.count(kFailed), 1u);
    }
    EXPECT_EQ(log.count(kSalvaged), c.salvage_logged ? 1u : 0u);

    // The same reply now has to fit a list of records. A lone object that satisfied the generic
    // target gives nullopt here.
    auto stories = parse_json_response<std::vector<Story>>(c.reply);
    // Story has no equality operator, so the titles are compared instead. They stay nullopt when
    // the read failed, which keeps a failure distinct from an empty list.
    std::optional<std::vector<std::string>> titles;
    if (stories) {
      titles.emplace();
      for (const auto& s : *stories) titles->push_back(s.title);
    }
    EXPECT_EQ(titles, c.titles);
  }
}

TEST(ParseJsonResponse, ListTargetRefusesAnObjectThatTheGenericTargetTakes) {
  // Not an array: the generic target takes the object, the list target has nothing to read.
  const std::string reply = "Result: {\"title\":\"a\"}";
  EXPECT_EQ(parse_json_response<json>(reply), json::parse(R"({"title":"a"})"));
  // There is no array anywhere in this reply. The case above with an "items" array succeeds for
  // the list target because the inner list can be found.
  EXPECT_EQ(parse_json_response<std::vector<Story>>(reply), std::nullopt);
}

TEST(ParseJsonResponse, RecoveryIsAnnouncedOnlyWhenTheWholeCandidateFails) {
  kit::LogCapture log;
  // "[1]" parses as it stands, so no recovery is announced. "see [1]" fails as a whole first, and
  // the array is then found inside the prose.
  ASSERT_TRUE(parse_json_response<json>("[1]"));
  EXPECT_EQ(log.count(kRecovering), 0u);
  ASSERT_TRUE(parse_json_response<json>("see [1]"));
  // The capture spans both calls, so a count of one belongs to the second reply alone.
  EXPECT_EQ(log.count(kRecovering), 1u);
}

TEST(ParseJsonResponse, FailureLogShowsAtMostFiveHundredBytesWithoutSplittingACharacter) {
  // 499 ASCII bytes then a two-byte character: byte 500 falls inside it.
  const std::string reply = std::string(499, 'x') + "\xC3\xA9" + std::string(100, 'y');
  kit::LogCapture log;
  EXPECT_EQ(parse_json_response<json>(reply), std::nullopt);
  auto lines = log.matching(kFailed);
  ASSERT_EQ(lines.size(), 1u);
  // The cut moves back to 499 bytes, the last whole character, and the dots are added after it, so
  // the excerpt stays valid UTF-8.
  EXPECT_EQ(lines[0], std::string(kFailed) + std::string(499, 'x') + "...");
}

}  // namespace
