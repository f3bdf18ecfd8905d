// Tests of the address space a start needs under a limit, and the arenas left to malloc.
#include "support/address_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace address_space_test {
namespace {

using support::address_space::plan;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(AddressSpace, StacksAndHeapComeFirstAndArenasGetWhatIsLeft) {
  struct Case {
    std::uint64_t limit_mib;
    int extra_arenas;  // negative: the start does not fit
  };
  // 50 MiB mapped, 40 threads of 8 MiB and the 64 MiB of heap room: 434 MiB.
  const std::vector<Case> cases = {
      {300, -1},
      {433, -1},
      {434, 0},
      // An arena maps twice its size for a moment: one arena's worth stays free.
      {434 + 127, 0},
      {434 + 128, 1},
      {434 + 64 * 9, 8},
      {100'000, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_mib);
    const auto p = plan(c.limit_mib * kMiB, 50 * kMiB, 8 * kMiB, 40, 15);
    EXPECT_EQ(p.need, 434 * kMiB);
    EXPECT_EQ(p.extra_arenas, c.extra_arenas);
  }
}

}  // namespace
}  // namespace address_space_test
