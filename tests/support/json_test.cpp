// Tests of the JSON helpers: dumping, strict parsing, nesting limit, member readers.
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Json, DumpSortsKeysUnlessOrderIsFixed) {
  // nlohmann::json keeps members sorted by key, at inner levels as well, while ordered_json keeps
  // the order of insertion. dump takes both and leaves the order to the type.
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
  // The keys come in as b, a, c and go out sorted. Empty containers stay on one line, without a
  // break inside.
  const auto value = nlohmann::json::parse(R"({"b":[1,2],"a":{},"c":[]})");
  EXPECT_EQ(support::json::dump_pretty(value),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
  nlohmann::ordered_json ordered = {{"z", 1}};
  ordered["a"] = "x";
  EXPECT_EQ(support::json::dump_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": \"x\"\n}");
}

TEST(Json, DumpSurvivesInvalidUtf8) {
  // The literal is split so that the b is not read as part of the hex escape. The bad byte comes
  // out as U+FFFD, the bytes EF BF BD, and dump does not throw.
  const nlohmann::json value = {{"k", std::string("a\xff" "b")}};
  EXPECT_EQ(support::json::dump(value), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(Json, ParseReportsTheParserText) {
  auto good = support::json::parse(" {\"a\": [1, \"x\"]} \n");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)["a"][1], "x");

  // Empty text, an unclosed object, text after the value, a trailing comma, invalid UTF-8 and a
  // comment: each is refused with an error, not an exception.
  for (const char* bad : {"", "{", "{\"a\":1} trailing", "[1,]", "\"\xff\"", "// c\n1"}) {
    auto r = support::json::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parse error", 0), 0u) << r.error().message();
  }
  // A NUL byte ends the parser's input: what follows it must not be waved through.
  for (const std::string& bad : {std::string("{\"a\":1}\0garbage", 15), std::string("[1]\0", 4)}) {
    auto r = support::json::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parse error", 0), 0u) << r.error().message();
  }
}

TEST(Json, ParseStrictRefusesRepeatedKeysOfOneObject) {
  struct Case {
    const char* text;
    // Compared as a prefix, because a parse error goes on with details of its own.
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

// The empty innermost pair counts as a level: nested(2) is "[[]]", two levels deep.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Copying, writing or comparing a value recurses once per level: nothing deeper than 128
// levels is ever built from outside text, and refusing it never throws.
TEST(Json, ParseRefusesNestingDeeperThanTheLimit) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // 129 objects, each the member of the one before, to show that objects count towards the limit
  // as arrays do.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1" + std::string(129, '}');
  // Objects and arrays share one count: an object around nested(127) makes 128 levels and passes,
  // around nested(128) it makes 129 and fails. The unclosed text is refused for its depth, before
  // its missing end is reached.
  const std::vector<Case> cases = {
      {nested(128), ""},
      {nested(129), "nesting deeper than 128 levels"},
      {nested(100000), "nesting deeper than 128 levels"},
      {R"({"a":)" + nested(127) + "}", ""},
      {R"({"a":)" + nested(128) + "}", "nesting deeper than 128 levels"},
      {objects, "nesting deeper than 128 levels"},
      {std::string(100000, '['), "nesting deeper than 128 levels"},  // never closed
      {"[1e400]", "number overflow parsing '1e400'"},
      {"-1e999", "number overflow parsing '-1e999'"},
  };
  for (const auto& c : cases) {
    // Some texts are 200,000 characters long, so the trace shows just their start.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = support::json::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    auto strict = support::json::parse_strict(c.text);
    EXPECT_EQ(strict.ok(), c.error.empty());
    auto ordered = support::json::parse_ordered(c.text);
    EXPECT_EQ(ordered.ok(), c.error.empty());
  }
  support::json::ParseOptions lower;
  // The limit is inclusive here too: three levels parse and four do not.
  lower.max_depth = 3;
  EXPECT_TRUE(support::json::parse("[[[1]]]", lower).ok());
  EXPECT_EQ(support::json::parse("[[[[1]]]]", lower).error().message(), "nesting deeper than 3 levels");
}

// Texts of many tiny elements build values many times their size: what a parse may build is
// bounded, and what it does build stays within the bound it estimated.
TEST(Json, ParseBoundsTheMemoryOfTheBuiltValue) {
  // Appends items until the text has at least the wanted size, then turns the last comma into the
  // closing bracket. The size must exceed that of open, or the opening bracket itself would be
  // overwritten.
  const auto repeat = [](const std::string& open, const std::string& item, std::size_t bytes) {
    std::string text = open;
    while (text.size() < bytes) text += item + ",";
    text.back() = open == "[" ? ']' : '}';
    return text;
  };
  const std::size_t size = std::size_t{8} << 20;
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  };
  // All texts are about 8 MiB and differ in how much value each byte of text builds: tiny elements
  // cost far more than their text, long strings little more than it.
  std::vector<Case> cases = {
      {"zeros", repeat("[", "0", size), true},
      {"tiny objects", repeat("[", R"({"a":1})", size), true},
      {"ranges", repeat("[", "[1,2]", size), true},
      {"long texts", repeat("[", '"' + std::string(200, 'x') + '"', size), false},
      {"records", repeat("[", R"({"id":"0b7e4c1a-53b1-4c55-9d0e-9f1c2b3a4d5e","name":"a feature of the product","description":"what it does, in a sentence or two for the list"})", size), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // glibc's count of the heap bytes in use, read again after the parse while the result is still
    // alive.
    const std::size_t before = ::mallinfo2().uordblks;
    auto parsed = support::json::parse(c.text);
    const std::size_t held = ::mallinfo2().uordblks - before;
    if (c.refused) {
      ASSERT_FALSE(parsed.ok());
      // The bound grows with the text: its length times a factor, plus a fixed floor that lets
      // small texts through whatever they hold.
      EXPECT_EQ(parsed.error().message(),
                support::json::too_large_error(c.text.size() * support::json::kValueBytesPerTextByte +
                                               support::json::kValueBytesFloor));
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    // The estimate is not below what was really built.
    EXPECT_LE(held, c.text.size() * support::json::kValueBytesPerTextByte +
                        support::json::kValueBytesFloor);
  }
  // Small texts are never refused, whatever their shape; the bound can be set.
  EXPECT_TRUE(support::json::parse(repeat("[", "0", 100000)).ok());
  support::json::ParseOptions tight;
  tight.max_value_bytes = 1000;
  // The helper makes 100 zeros out of 200 bytes, which is over the 1000-byte bound, and 10 zeros
  // out of 20, which is under it.
  EXPECT_EQ(support::json::parse(repeat("[", "0", 200), tight).error().message(),
            "the value would take more than 1000 bytes of memory");
  EXPECT_TRUE(support::json::parse(repeat("[", "0", 20), tight).ok());
}

TEST(Json, ParseErrorsQuoteOnlyAShortPieceOfALongToken) {
  // The invalid byte comes at the end of a string of 100,000 letters, so an error that quoted the
  // whole token would be as long as the text.
  const std::string text = "\"" + std::string(100000, 'a') + "\xff\"";
  auto r = support::json::parse(text);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().message().size(), 300u) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("parse error", 0), 0u);
}

// A value built deeper than any parse allows still goes away without a recursion per level.
TEST(Json, DestroyingADeepValueDoesNotRecurse) {
  // Built from the inside out by moving, so no step copies the levels below; copying a value this
  // deep would itself recurse.
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 300000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  // Assigning null drops all 300,000 levels at once. A destructor that called itself for each
  // level could run out of stack here.
  value = nullptr;
  EXPECT_TRUE(value.is_null());
}

TEST(Json, ParseOptionsNoteRepeatsAndSkipARootArray) {
  support::json::ParseOptions noting;
  // Names the member under which an object lists its repeated keys. The last value still wins, and
  // each repeat adds an entry: three times "c" gives 3 and ["c","c"]. The inner and outer objects
  // keep separate lists.
  noting.note_repeated_keys = "!";
  auto noted = support::json::parse(R"({"a":1,"b":{"c":1,"c":2,"c":3},"a":4})", noting);
  ASSERT_TRUE(noted.ok()) << noted.error().message();
  EXPECT_EQ(*noted, nlohmann::json::parse(R"({"a":4,"b":{"c":3,"!":["c","c"]},"!":["a"]})"));

  support::json::ParseOptions skipping;
  // A root array is checked but not built, so the result is a discarded value. A root object is
  // built as usual, and an array that is malformed or too deep still fails.
  skipping.skip_root_array = true;
  auto skipped = support::json::parse("[0,[1],{\"a\":2}]", skipping);
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->is_discarded());
  EXPECT_EQ(*support::json::parse(R"({"a":[1]})", skipping), nlohmann::json::parse(R"({"a":[1]})"));
  EXPECT_EQ(support::json::parse("[[1]", skipping).ok(), false);
  EXPECT_EQ(support::json::parse(nested(129), skipping).error().message(), "nesting deeper than 128 levels");
}

TEST(Json, MemberTextIsTheValueAsWritten) {
  // The number is 2 to the power of 64, one more than an unsigned 64-bit integer holds, so parsing
  // would lose its digits; its text does not. The last key is "_msgId" written with an escape, so
  // keys must be compared decoded.
  const std::string text = R"( { "a" : [1, "]}", {"_msgId":0}] , "_msgId" : 18446744073709551616 , "\u005fmsgId":1E2 } )";
  // The brackets inside the string do not end the array, and the "_msgId" within it is not taken
  // for a member of the root.
  EXPECT_EQ(support::json::member_text(text, "a"), R"([1, "]}", {"_msgId":0}])");
  EXPECT_EQ(support::json::member_text(text, "_msgId"), "1E2");  // the last one, as parsing keeps
  // A missing member and a root that is not an object both give empty text, which no real value
  // can be.
  EXPECT_EQ(support::json::member_text(text, "none"), "");
  EXPECT_EQ(support::json::member_text("[1]", "a"), "");

  std::string reply = R"({"_msgId":null,"data":{"_msgId":null}})";
  // Just the root's own member is replaced; the one of the same name inside "data" keeps its null.
  support::json::replace_member_text(reply, "_msgId", "18446744073709551616");
  EXPECT_EQ(reply, R"({"_msgId":18446744073709551616,"data":{"_msgId":null}})");
}

TEST(JsonMembers, AreReadOnlyFromObjectsAndTextOnlyFromStrings) {
  using nlohmann::json;
  const json object = {{"name", "ana"}, {"count", 3}, {"none", nullptr}};
  ASSERT_NE(support::json::member(object, "count"), nullptr);
  EXPECT_EQ(*support::json::member(object, "count"), 3);
  EXPECT_EQ(support::json::member(object, "missing"), nullptr);
  // An array that holds "name" and a string equal to it are not objects, so the result is a null
  // pointer and no exception, as it would be for a missing key.
  EXPECT_EQ(support::json::member(json::array({"name"}), "name"), nullptr);
  EXPECT_EQ(support::json::member(json("name"), "name"), nullptr);

  EXPECT_EQ(support::json::text_member(object, "name"), "ana");
  EXPECT_EQ(support::json::text_member(object, "count"), std::nullopt);
  // A null member is treated like a missing one, and a number is not turned into text.
  EXPECT_EQ(support::json::text_member(object, "none"), std::nullopt);
  EXPECT_EQ(support::json::text_member(nullptr, "name"), std::nullopt);
}

TEST(JsonMembers, TextOrFallbackAndTrimmedText) {
  using nlohmann::json;
  const json object = {{"name", " ana \n"}, {"empty", ""}, {"count", 3}, {"none", nullptr}, {"list", {"x"}}};
  struct Case {
    json value;
    const char* key;
    std::string or_fallback;                // text_member_or(value, key, "-")
    std::optional<std::string> trimmed;     // trimmed_text_member(value, key)
  };
  // The two readers differ in two ways: the first keeps the spaces around the text and gives the
  // fallback for anything that is not text, the second trims and gives nullopt.
  const Case cases[] = {
      {object, "name", " ana \n", "ana"},
      {object, "empty", "", ""},              // an empty text is a text, not the fallback
      {object, "count", "-", std::nullopt},
      {object, "none", "-", std::nullopt},
      {object, "list", "-", std::nullopt},
      {object, "missing", "-", std::nullopt},
      {json::array({"name"}), "name", "-", std::nullopt},
      {json("name"), "name", "-", std::nullopt},
      {json(nullptr), "name", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::json::text_member_or(c.value, c.key, "-"), c.or_fallback) << c.value << " " << c.key;
    EXPECT_EQ(support::json::trimmed_text_member(c.value, c.key), c.trimmed) << c.value << " " << c.key;
  }
  // Without a third argument the fallback is empty text, so a missing member then looks the same
  // as an empty one.
  EXPECT_EQ(support::json::text_member_or(object, "missing"), "");
}

}  // namespace
