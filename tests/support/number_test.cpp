// Tests of the unsigned decimal reader: accepted forms, refusals, ranges.
#include "support/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace {

using support::number::parse_unsigned;
using support::number::Plus;

// Checks parse_unsigned from three sides: a table of accepted and refused texts, single calls for
// the plus policy and narrower target types, and random texts compared with a second reader
// defined here. Refusal is nullopt, so it stays distinct from a text that reads as zero. The table
// and the random rounds leave the plus policy at its default, which accepts one leading plus.
TEST(Number, ReadsDigitsWithAnOptionalPlusAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> read;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"+007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      // empty and signs
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1+", std::nullopt},
      // blanks
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"\t1", std::nullopt},
      {"1\n", std::nullopt},
      {"+ 1", std::nullopt},
      // overflow is refused, never wrapped
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      // units, other bases and forms
      {"10ms", std::nullopt},
      {"5s", std::nullopt},
      {"1k", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text), c.read);
  }
}

TEST(Number, APlusCanBeRefusedAndTheRangeIsTheTargetTypes) {
  EXPECT_EQ(parse_unsigned("+42", Plus::refused), std::nullopt);
  EXPECT_EQ(parse_unsigned("42", Plus::refused), 42u);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65535"), std::uint16_t{65535});
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("+4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::nullopt);
  // A view that ends before a digit does not read past its end.
  const std::string text = "123456";
  // The view covers 123 while its buffer goes on with 456, so a reader that ignored the view's
  // length would return 123456.
  EXPECT_EQ(parse_unsigned(std::string_view(text).substr(0, 3)), 123u);
}

// A plain reading of the rule, digit by digit, for texts from a small alphabet of the troublesome
// characters.
std::optional<std::uint64_t> reference(std::string_view text, std::uint64_t max) {
  // At most one plus is dropped: "+" turns empty and is refused next, and "++1" keeps a plus that
  // the digit loop refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The range check follows each digit, so value is at most max before the next step, and ten
  // times that plus nine fits in 128 bits. With max 65535, the text 65536 goes from 6553 to 65536
  // and is refused.
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

TEST(Number, AgreesWithADigitByDigitReading) {
  std::mt19937 random(83);
  // Nine fills four of the 17 places and lengths run from 0 to 23, past the 20 digits of
  // UINT64_MAX, so long digit runs can overflow.
  const std::string alphabet = "0123456789999+- x";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(text);
    ASSERT_EQ(parse_unsigned(text), reference(text, UINT64_MAX));
    const auto narrow = parse_unsigned<std::uint16_t>(text);
    ASSERT_EQ(narrow ? std::optional<std::uint64_t>(*narrow) : std::nullopt, reference(text, UINT16_MAX));
  }
}

}  // namespace
