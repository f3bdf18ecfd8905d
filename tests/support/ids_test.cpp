// Tests of id helpers: UUID text and versions, random tokens.
#include "support/ids.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace {

namespace ids = support::ids;

TEST(Ids, UuidsAreLowerCaseHyphenatedTextOfTheirVersion) {
  // The fixed 4 is the version and [89ab] the variant of a random UUID; FullMatch also rules out
  // text before or after it.
  const RE2 v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = ids::uuid_v4();
    EXPECT_TRUE(RE2::FullMatch(id, v4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);

  // RFC 4122's example: "python.org" in the DNS namespace.
  constexpr std::array<std::uint8_t, 16> kDns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // Version 5 is a hash of namespace and name, so the same input must give this exact text on each
  // call, and one more dot must change it.
  EXPECT_EQ(ids::uuid_v5(kDns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(ids::uuid_v5(kDns, "python.org"), ids::uuid_v5(kDns, "python.org"));
  EXPECT_NE(ids::uuid_v5(kDns, "python.org"), ids::uuid_v5(kDns, "python.org."));
}

TEST(Ids, RandomTokensHaveTheirLengthAndAlphabet) {
  struct Case {
    std::string token;
    std::size_t length;
    std::string alphabet;
  };
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Hex gives two digits a byte, so 24 bytes make 48; base64 gives four characters for three
  // bytes, so 18 make 24. random_text takes its length in characters.
  const std::vector<Case> cases = {
      {ids::random_hex(24), 48, "0123456789abcdef"},
      {ids::random_hex(0), 0, ""},
      {ids::random_base64(18), 24, b64},  // 18 bytes need no padding
      {ids::random_text(10, "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), 10,
       "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {ids::random_text(40, "xyz"), 40, "xyz"},
      {ids::random_text(5, "a"), 5, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(c.token.size(), c.length);
    // Holds for the empty token too, where there is nothing to find.
    EXPECT_EQ(c.token.find_first_not_of(c.alphabet), std::string::npos);
  }
  // Equal results from 16 random bytes are too unlikely to matter, so a match would mean a
  // constant or reseeded source.
  EXPECT_NE(ids::random_hex(16), ids::random_hex(16));
}

}  // namespace
