// Tests of the recent projects' ids: the path hash stays what earlier builds stored.
#include "quorrel/handlers/recent.hpp"
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace recent = quorrel::handlers::recent;

// Values taken from the hand-written SipHash-1-3 this code used before; ids already stored
// must keep their value.
TEST(RecentProjectIds, HashesMatchEarlierBuilds) {
  struct Case {
    std::string bytes;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"1234567", 0xa33d651594fdae81ULL},
      {"12345678", 0x3489982430560a87ULL},
      {"123456789", 0x0fbc0f0007965fcfULL},
      {"abcdefghijklmnop", 0x94f60d3d29e6a312ULL},
      {std::string(1000, 'x'), 0x1b47c0cc4dd21f05ULL},
      {"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC", 0x2557432f5f7879beULL},
      {"\xFF\xFE\xC0\x80", 0x8ae3de47de5f1218ULL},
      {std::string("\0\0\0", 3), 0xd506738d5400b538ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::crypto::siphash13(c.bytes), c.want) << c.bytes.size() << " bytes";
  }

  struct Path {
    std::string root;
    std::string id;
  };
  const std::vector<Path> paths = {
      {"", "7-bd60acb658c79e45"},
      {"/", "7-bd60acb658c79e45"},
      {"/home/u/app", "7-31deb20ae66e885"},
      {"/home//u/./app/", "7-31deb20ae66e885"},
      {"/home/u/\xE6\x97\xA5\xE6\x9C\xAC", "7-1cee24e28ee589e2"},
      {"/tmp/\xFF", "7-6b0cfddc789006b8"},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(recent::recent_project_id("7", p.root), p.id) << p.root;
  }
}

}  // namespace
