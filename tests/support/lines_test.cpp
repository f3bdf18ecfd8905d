// Tests of line splitting: line feeds with their carriage returns, the line reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lines.hpp"

namespace {

using Lines = std::vector<std::string>;

Lines split(std::string_view text, support::lines::Options options = {}) {
  Lines out;
  for (auto line : support::lines::split(text, options)) out.emplace_back(line);
  return out;
}

TEST(Lines, CutAtLineFeedsWithTheirCarriageReturns) {
  struct Case {
    const char* text;
    Lines all;       // every line
    Lines complete;  // only lines ended by "\n"
  };
  const Case cases[] = {
      {"", {}, {}},
      {"\n", {""}, {""}},
      {"a", {"a"}, {}},
      {"a\n", {"a"}, {"a"}},
      {"a\nb", {"a", "b"}, {"a"}},
      {"a\n\n", {"a", ""}, {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"\r\n\r\n", {"", ""}, {"", ""}},
      // A lone carriage return is no line break and stays where it is.
      {"a\rb\n", {"a\rb"}, {"a\rb"}},
      {"a\r", {"a\r"}, {}},
      {"a\r\r\n", {"a\r"}, {"a\r"}},
      {"a\n\r", {"a", "\r"}, {"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text), c.all) << testing::PrintToString(c.text);
    EXPECT_EQ(split(c.text, {.unterminated_last = false}), c.complete) << testing::PrintToString(c.text);
  }
}

TEST(Lines, ReaderGivesViewsIntoTheText) {
  const std::string text = "one\r\ntwo";
  support::lines::Reader reader(text);
  const auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data(), text.data());
  EXPECT_EQ(*reader.next(), "two");
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.next());
}

}  // namespace
