// Tests of URL helpers: hex digits, percent-decoding.
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace url = support::url;

TEST(Url, HexDigitReadsBothCases) {
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(url::hex_digit(digits[i]), i);
    EXPECT_EQ(url::hex_digit(static_cast<char>(std::toupper(digits[i]))), i);
  }
  for (char c : std::string("gG/:@`+- \xC3")) EXPECT_EQ(url::hex_digit(c), -1) << c;
}

TEST(Url, PercentDecodeKeepsWhatStartsNoEscape) {
  struct Case {
    std::string in;
    std::string plain;   // default decoding
    std::string form;    // plus as space, signed escapes
  };
  const std::vector<Case> cases = {
      {"host%3Aorg%2Frepo", "host:org/repo", "host:org/repo"},
      {"%2b%2F", "+/", "+/"},
      {"a+b", "a+b", "a b"},
      {"%2B", "+", "+"},  // an escaped plus is never a space
      {"%41%2", "A%2", "A%2"},
      {"%zz1", "%zz1", "%zz1"},
      {"100%25", "100%", "100%"},
      {"%", "%", "%"},
      {"%4", "%4", "%4"},
      {"%%41", "%A", "%A"},  // the bytes after a bad escape are read in their own right
      {"%+A", "%+A", "\n"},
      {"%-A", "%-A", "%-A"},
      {"%+", "%+", "% "},
      {"%FF%00", std::string("\xFF\0", 2), std::string("\xFF\0", 2)},  // bytes, not text
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(url::percent_decode(c.in), c.plain);
    EXPECT_EQ(url::percent_decode(c.in, {.plus_is_space = true, .signed_escapes = true}), c.form);
  }
  EXPECT_EQ(url::percent_decode("a+b%+A", {.plus_is_space = true}), "a b% A");
}

}  // namespace
