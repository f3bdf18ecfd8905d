// Tests of deep link parsing, percent-decoding and their JSON form.
#include "app/deep_link.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using app::deep_link::DeepLink;
using app::deep_link::DeepLinkKind;

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Every row of the table below sets `expected`, and the loop dereferences it unchecked, so a new
// row must hold a value too.
struct ParseCase {
  std::string url;
  std::optional<DeepLink> expected;
};

TEST(DeepLink, ParseAcceptsWellFormedLinks) {
  // The longest id that is accepted; the rejection test below tries 65 characters.
  const std::string id64(64, 'a');
  // In the first row the id comes back in lower case, `0F3A-9c` as `0f3a-9c`, while the origin is
  // percent-decoded: `%3A` gives the colon and `%2F` the slash.
  const ParseCase cases[] = {
      {"velkcode://intent/0F3A-9c?origin=host%3Aorg%2Frepo",
       DeepLink{DeepLinkKind::Intent, "0f3a-9c", "host:org/repo"}},
      {"velkcode://decision/abc?x=1&origin=a+b", DeepLink{DeepLinkKind::Decision, "abc", "a b"}},
      {"velkcode://intent/" + id64 + "?origin=o", DeepLink{DeepLinkKind::Intent, id64, "o"}},
      {"velkcode://intent/-?origin=o", DeepLink{DeepLinkKind::Intent, "-", "o"}},
      // The first origin pair counts; the value runs to the end of the pair.
      {"velkcode://intent/ab?origin=x&origin=y", DeepLink{DeepLinkKind::Intent, "ab", "x"}},
      {"velkcode://intent/ab?origin=a=b&z", DeepLink{DeepLinkKind::Intent, "ab", "a=b"}},
      {"velkcode://intent/ab?origins=no&origin=yes", DeepLink{DeepLinkKind::Intent, "ab", "yes"}},
      // Bytes that are not UTF-8 become replacement characters.
      {"velkcode://decision/ab?origin=%FFx", DeepLink{DeepLinkKind::Decision, "ab", kReplacement + "x"}},
      {"velkcode://intent/ab?origin=%", DeepLink{DeepLinkKind::Intent, "ab", "%"}},
  };
  for (const auto& c : cases) {
    const auto got = app::deep_link::parse(c.url);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(*got, *c.expected) << c.url;
  }
}

TEST(DeepLink, ParseRejectsEverythingElse) {
  // Scheme, kind and the `origin` key match in lower case only, though hex digits of an id may be
  // upper case. An id holds hex digits and hyphens, so `abg` fails on its `g`. In the last row the
  // first origin pair decides even though it is empty: the later `origin=x` does not rescue the
  // link.
  const std::string cases[] = {
      "",
      "velkcode://",
      "VelkCode://intent/abc?origin=x",
      "xvelkcode://intent/abc?origin=x",
      "velkcode:/intent/abc?origin=x",
      "velkcode://Intent/abc?origin=x",
      "velkcode://note/abc?origin=x",
      "velkcode://intent/abg?origin=x",
      "velkcode://intent/ab%20?origin=x",
      "velkcode://intent/ab\xC3\xA9?origin=x",
      "velkcode://intent/" + std::string(65, 'a') + "?origin=x",
      "velkcode://intent/?origin=x",
      "velkcode://intent?origin=x",
      "velkcode://?origin=x",
      "velkcode://intent/abc",
      "velkcode://intent/abc/?origin=x",
      "velkcode://intent/abc/def?origin=x",
      "velkcode://intent/abc?",
      "velkcode://intent/abc?foo=x",
      "velkcode://intent/abc?Origin=x",
      "velkcode://intent/abc?origin=",
      "velkcode://decision/abc?origin=&origin=x",
  };
  for (const auto& url : cases) {
    EXPECT_FALSE(app::deep_link::parse(url).has_value()) << url;
  }
}

struct DecodeCase {
  std::string in;
  std::string out;
};

TEST(DeepLink, PercentDecode) {
  // Escapes become bytes first and UTF-8 is judged on the joined result: `%C3` and `%A9` are valid
  // only together. The cut-off sequence `%E2%82` gives one replacement character, not one for each
  // byte. In `%+` a digit is missing, so the percent sign is copied and the plus then turns into a
  // space. The expected NUL is built by count because a string made from the literal would end
  // before it.
  const DecodeCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%41%2", "A%2"},  // incomplete escape copied
      {"%zz1", "%zz1"},
      {"100%25", "100%"},
      {"%", "%"},
      {"%4", "%4"},
      {"%%41", "%A"},     // the bytes after a bad escape are decoded in their own right
      {"%+A", "\n"},      // the hex reader takes a leading plus
      {"%-A", "%-A"},
      {"%+", "% "},
      {"a+b", "a b"},
      {"%2B", "+"},       // an escaped plus is not a space
      {"%2b%2F", "+/"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", kReplacement},
      {"a%FFb%FE", "a" + kReplacement + "b" + kReplacement},
      {"%E2%82", kReplacement},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::deep_link::percent_decode(c.in), c.out) << c.in;
  }
}

TEST(DeepLink, JsonKeepsKeyOrderAndKindNames) {
  // The ordered type keeps the keys as they were inserted; plain `nlohmann::json` would sort them
  // and put `id` before `kind`. The dumps are compared as exact text, so order and spacing both
  // count.
  const nlohmann::ordered_json intent = DeepLink{DeepLinkKind::Intent, "0f3a", "host:org/repo"};
  EXPECT_EQ(intent.dump(), R"({"kind":"intent","id":"0f3a","origin":"host:org/repo"})");
  const nlohmann::ordered_json decision = DeepLink{DeepLinkKind::Decision, "ab", "o"};
  EXPECT_EQ(decision.dump(), R"({"kind":"decision","id":"ab","origin":"o"})");

  // The debug names are capitalised, unlike the kinds in the JSON. The application's `Deep link:
  // Intent ...` output line shows the same form.
  EXPECT_EQ(app::deep_link::kind_debug_name(DeepLinkKind::Intent), "Intent");
  EXPECT_EQ(app::deep_link::kind_debug_name(DeepLinkKind::Decision), "Decision");
}

}  // namespace
