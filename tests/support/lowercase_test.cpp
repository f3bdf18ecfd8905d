#include <gtest/gtest.h>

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
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::text::to_lower_unicode(c.in), c.want) << c.in;
}

}  // namespace
