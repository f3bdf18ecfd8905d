#include "support/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

TEST(Json, DumpSortsKeysUnlessOrderIsFixed) {
  nlohmann::json sorted;
  sorted["b"] = 1;
  sorted["a"] = {{"z", true}, {"c", nullptr}};
  EXPECT_EQ(support::json::dump(sorted), R"({"a":{"c":null,"z":true},"b":1})");

  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = 2.5;
  EXPECT_EQ(support::json::dump(ordered), R"({"b":1,"a":2.5})");
}

TEST(Json, DumpPrettyUsesTwoSpaces) {
  const auto value = nlohmann::json::parse(R"({"b":[1,2],"a":{},"c":[]})");
  EXPECT_EQ(support::json::dump_pretty(value),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
  nlohmann::ordered_json ordered = {{"z", 1}};
  ordered["a"] = "x";
  EXPECT_EQ(support::json::dump_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": \"x\"\n}");
}

TEST(Json, DumpSurvivesInvalidUtf8) {
  const nlohmann::json value = {{"k", std::string("a\xff" "b")}};
  EXPECT_EQ(support::json::dump(value), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(Json, ParseReportsTheParserText) {
  auto good = support::json::parse(" {\"a\": [1, \"x\"]} \n");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)["a"][1], "x");

  for (const char* bad : {"", "{", "{\"a\":1} trailing", "[1,]", "\"\xff\"", "// c\n1"}) {
    auto r = support::json::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parse error", 0), 0u) << r.error().message();
  }
}

TEST(Json, ParseStrictRefusesRepeatedKeysOfOneObject) {
  struct Case {
    const char* text;
    std::string expected;  // empty: parses
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"b":{"c":1,"d":[{"e":1,"e":1}]}})", "duplicate field `e`"},
      {R"([{"a":1},{"a":2}])", ""},                // siblings may share keys
      {R"({"a":{"a":{"a":1}}})", ""},              // so may nested objects
      {R"({"a":{"b":1},"b":2})", ""},
      {R"({"x":1,"x":2,)", "duplicate field `x`"},  // the first fault in the text wins
      {R"({"x":1)", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = support::json::parse_strict(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message().substr(0, c.expected.size()), c.expected) << c.text;
    }
  }
}

TEST(JsonMembers, AreReadOnlyFromObjectsAndTextOnlyFromStrings) {
  using nlohmann::json;
  const json object = {{"name", "ana"}, {"count", 3}, {"none", nullptr}};
  ASSERT_NE(support::json::member(object, "count"), nullptr);
  EXPECT_EQ(*support::json::member(object, "count"), 3);
  EXPECT_EQ(support::json::member(object, "missing"), nullptr);
  EXPECT_EQ(support::json::member(json::array({"name"}), "name"), nullptr);
  EXPECT_EQ(support::json::member(json("name"), "name"), nullptr);

  EXPECT_EQ(support::json::text_member(object, "name"), "ana");
  EXPECT_EQ(support::json::text_member(object, "count"), std::nullopt);
  EXPECT_EQ(support::json::text_member(object, "none"), std::nullopt);
  EXPECT_EQ(support::json::text_member(nullptr, "name"), std::nullopt);
}

}  // namespace
