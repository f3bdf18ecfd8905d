// Tests of lower-casing: Unicode letters beyond ASCII, ASCII-only mapping and comparing.
#include <gtest/gtest.h>

#include <string_view>

#include "support/lowercase.hpp"

namespace {

TEST(UnicodeLowercase, MapsLettersBeyondAsciiAndKeepsOtherBytes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Hello World", "hello world"},
      {"\xC3\x89QUIPE", "\xC3\xA9quipe"},                          // ÉQUIPE
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},    // МИР
      {"\xC4\xB0", "i\xCC\x87"},                                   // İ: i and a combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                    // ΣΑ: sigma not final
      {"a\xFF" "B", "a\xFF" "b"},                                  // a byte that is not UTF-8 stays
      {"ABC-xyz_09", "abc-xyz_09"},
      {"\xC3\x89" "COLE Stra\xC3\x9F" "e \xCE\x91\xCE\x92\xCE\x93", "\xC3\xA9" "cole stra\xC3\x9F" "e \xCE\xB1\xCE\xB2\xCE\xB3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::text::to_lower_unicode(c.in), c.want) << c.in;
}

TEST(AsciiLowercase, MapsOnlyAsciiLettersAndComparesThatWay) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::string_view a_lower;
    bool equal;
  };
  const Case cases[] = {
      {"Content-TYPE", "content-type", "content-type", true},
      {"Opus-4", "OPUS-4", "opus-4", true},
      {"", "", "", true},
      {"abc", "abcd", "abc", false},
      {"@[`{", "`{@[", "@[`{", false},                          // neighbours of the letter ranges
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9", false},  // Été: only ASCII changes
      {"\xC4\xB0", "i", "\xC4\xB0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::text::to_lower_ascii(c.a), c.a_lower) << c.a;
    EXPECT_EQ(support::text::equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(support::text::equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

}  // namespace
