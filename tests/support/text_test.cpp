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
  EXPECT_EQ(text::percent_encode_path_segment(raw), encoded);
  EXPECT_EQ(text::percent_encode_query_value(raw), encoded);
  EXPECT_EQ(text::percent_encode_path_segment(".."), "..");
  EXPECT_EQ(text::percent_encode_path_segment(std::string("\0\x7f", 2)), "%00%7F");
}

sys_time<milliseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

TEST(Text, Rfc3339WritesUtcWithMilliseconds) {
  EXPECT_EQ(text::rfc3339(at(2026, 1, 2, 3, 4, 5, 123)), "2026-01-02T03:04:05.123Z");
  EXPECT_EQ(text::rfc3339_seconds(at(2026, 1, 2, 3, 4, 5, 123)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(text::rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // Sub-millisecond parts are cut, never rounded up into the next second.
  EXPECT_EQ(text::rfc3339(at(2025, 12, 31, 23, 59, 59, 999) + microseconds{999}),
            "2025-12-31T23:59:59.999Z");
  EXPECT_EQ(text::rfc3339(at(1969, 12, 31, 23, 59, 59, 500)), "1969-12-31T23:59:59.500Z");
}

TEST(Text, ParseRfc3339AcceptsOffsetsAndFractions) {
  const auto expected = at(2026, 1, 2, 3, 4, 5, 123);
  for (const char* s : {"2026-01-02T03:04:05.123Z", "2026-01-02t03:04:05.123z",
                        "2026-01-02 03:04:05.123Z", "2026-01-02T05:34:05.123+02:30",
                        "2026-01-01T22:04:05.123-05:00", "2026-01-02T03:04:05.123000000+00:00",
                        "2026-01-02T03:04:05.1230000009Z"}) {
    auto r = text::parse_rfc3339(s);
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << s;
  }
  auto whole = text::parse_rfc3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, at(2026, 1, 2, 3, 4, 5, 0));
  auto nanos = text::parse_rfc3339("2026-01-02T03:04:05.000000001Z");
  ASSERT_TRUE(nanos.ok());
  EXPECT_EQ(*nanos - whole.value(), nanoseconds{1});

  const auto now = system_clock::now();
  auto round_trip = text::parse_rfc3339(text::rfc3339(now));
  ASSERT_TRUE(round_trip.ok());
  EXPECT_EQ(*round_trip, floor<milliseconds>(now));
}

TEST(Text, ParseRfc3339RefusesMalformedTimes) {
  for (const char* s : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-01T00:00:00Z",
                        "2026-02-29T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:60:00Z",
                        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0200",
                        "2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05Z trailing",
                        "2026-1-02T03:04:05Z", "+2026-01-02T03:04:05Z"}) {
    auto r = text::parse_rfc3339(s);
    EXPECT_FALSE(r.ok()) << s;
  }
  EXPECT_TRUE(text::parse_rfc3339("2024-02-29T00:00:00Z").ok());  // leap day
}

// The clock counts nanoseconds in 64 bits: years outside 1678 to 2262 cannot be held, and must
// be refused rather than read as another date.
TEST(Text, ParseRfc3339RefusesTimesTheClockCannotHold) {
  for (const char* s : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z",
                        "0000-01-01T00:00:00Z", "2262-04-12T00:00:00Z"}) {
    auto r = text::parse_rfc3339(s);
    ASSERT_FALSE(r.ok()) << s << " read as " << text::rfc3339(*r);
    EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << r.error().message();
  }
  for (const char* s : {"2262-04-10T00:00:00Z", "1678-01-02T00:00:00Z"}) {
    auto r = text::parse_rfc3339(s);
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().message();
    EXPECT_EQ(text::rfc3339_seconds(*r).substr(0, 10), std::string(s).substr(0, 10));
  }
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
