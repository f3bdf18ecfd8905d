// Tests of text helpers: truncation, trimming, percent-encoding, path segments, hashes.
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
namespace text = support::text;

TEST(Text, TruncateCountsCharactersNotBytes) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 50, "hello"},
      {"hello", 0, ""},
      {"", 4, ""},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},                      // é is two bytes, one character
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},  // four-byte emoji kept whole
      {"\xFF" "ab", 2, "\xFF" "a"},                       // a stray byte counts as one
      {"a\xE2\x82", 2, "a\xE2"},                          // a cut-off sequence is never completed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::truncate_chars(c.input, c.max), c.expected) << c.input << " / " << c.max;
  }
}

// The one byte cut for log lines, origin names and cut texts; the copies it replaced stepped
// back over continuation bytes the same way, which the reference below keeps.
TEST(Text, TruncateBytesStepsBackToTheStartOfTheCutCharacter) {
  const auto former_cut = [](std::string_view t, std::size_t max) {
    if (t.size() <= max) return t;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
    return t.substr(0, end);
  };
  const std::string two = "\xC3\xA9";              // é
  const std::string three = "\xE2\x82\xAC";       // €
  const std::string four = "\xF0\x9F\x98\x80";   // 😀
  struct Case {
    std::string input;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 9, "hello"},
      {"", 0, ""},
      {"a" + two + "b", 2, "a"},                // inside é
      {"a" + two + "b", 3, "a" + two},          // right after é
      {"a" + three, 2, "a"},
      {"a" + three, 3, "a"},
      {"a" + three, 4, "a" + three},
      {four + "z", 1, ""},
      {four + "z", 3, ""},
      {four + "z", 4, four},
      {four + four, 6, four},
      {"\xFF\xFE" "ab", 1, "\xFF"},             // stray bytes are cut like any other
      {"ab\x80\x80", 3, "a"},                    // stray continuation bytes go, with the byte leading them
      {"\x80\x80\x80", 2, ""},
      {"a\xE2\x82", 3, "a\xE2\x82"},             // within the limit nothing is repaired
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::truncate_bytes(c.input, c.max), c.expected) << c.input << " / " << c.max;
    EXPECT_EQ(former_cut(c.input, c.max), c.expected) << c.input << " / " << c.max;
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  a b \t\r\n", "a b"},
      {"\v\fx\f", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},              // no-break space
      {"\xE3\x80\x80x\xE2\x80\x83", "x"},      // ideographic space, em space
      {"\xE2\x80\xA8x\xC2\x85", "x"},          // line separator, next line
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},      // zero-width space is not white space
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},        // euro sign shares a lead byte with spaces
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.input), c.expected) << c.input;
}

TEST(Text, PercentEncodingKeepsOnlyUnreserved) {
  const std::string raw = "a b/c?d=e&f+g#h%~._-Z9\xC3\xA9";
  const std::string encoded = "a%20b%2Fc%3Fd%3De%26f%2Bg%23h%25~._-Z9%C3%A9";
  EXPECT_EQ(*text::path_segment(raw, "x"), encoded);
  EXPECT_EQ(text::percent_encode_query_value(raw), encoded);
  EXPECT_EQ(*text::path_segment("...", "x"), "...");
  EXPECT_EQ(*text::path_segment(std::string("\0\x7f", 2), "x"), "%00%7F");
}

TEST(Text, PathSegmentsThatNameAnotherPathAreRefused) {
  EXPECT_EQ(text::path_segment("..", "feature").error().message(), "Invalid feature id: \"..\"");
  EXPECT_EQ(text::path_segment(".", "decision").error().message(), "Invalid decision id: \".\"");
  EXPECT_EQ(text::path_segment("", "intent").error().message(), "Invalid intent id: \"\"");
  EXPECT_EQ(*text::path_segment("../x", "intent"), "..%2Fx");
}

TEST(Text, ContentHashIgnoresIndentationAndLineEndings) {
  // Known SHA-256 values of the normalised text.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string a_b = "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78";
  const std::string a_b_empty = "911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2";
  const std::string a_empty_b = "38022fd2b8dbc5cb3d2cee74e083edbf59e3d4e13d067ebcb5db633d4cff4d8c";
  struct Case {
    std::string code;
    std::string hash;
  };
  const std::vector<Case> cases = {
      {"", empty},
      {"\n", empty},
      {"   \t", empty},
      {"abc", abc},
      {"  abc  \r\n", abc},
      {"\xC2\xA0" "abc\xE3\x80\x80", abc},
      {"a\nb", a_b},
      {"    a\r\n\tb   \n", a_b},  // one final line ending is not a line
      {"a\nb\n\n", a_b_empty},       // a blank last line is
      {"a\n   \nb", a_empty_b},      // blank lines stay, emptied
      {"a\r\n\r\nb\r\n", a_empty_b},
  };
  for (const auto& c : cases) EXPECT_EQ(support::text::content_hash(c.code), c.hash) << c.code;
}

}  // namespace
