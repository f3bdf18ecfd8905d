// Tests of UTF-8 helpers: lossy replacement of ill-formed bytes, code point count.
#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<LossyCase> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", r},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                     // truncated three-byte sequence is one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},                 // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},         // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::utf8::lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(support::utf8::is_valid(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8, CharCountCountsCodePoints) {
  EXPECT_EQ(support::utf8::char_count(""), 0u);
  EXPECT_EQ(support::utf8::char_count("caf\xC3\xA9"), 4u);
  EXPECT_EQ(support::utf8::char_count("\xF0\x9F\x98\x80x"), 2u);
}

}  // namespace
