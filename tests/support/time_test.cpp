// Tests of RFC 3339 times: writing, parsing, offsets, fractions, years out of range.
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
namespace time = support::time;

// Builds the UTC instant the tests compare against, from calendar fields down to milliseconds.
// Finer parts are added by the caller as a duration, as in at(...) + microseconds{999}; the sum
// then takes the finer unit, so nothing is lost.
sys_time<milliseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

TEST(Time, Rfc3339WritesUtcWithMilliseconds) {
  EXPECT_EQ(time::rfc3339(at(2026, 1, 2, 3, 4, 5, 123)), "2026-01-02T03:04:05.123Z");
  EXPECT_EQ(time::rfc3339(at(2026, 1, 2, 3, 4, 5, 123), time::Fraction::none), "2026-01-02T03:04:05Z");
  EXPECT_EQ(time::rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // Sub-millisecond parts are cut, never rounded up into the next second.
  EXPECT_EQ(time::rfc3339(at(2025, 12, 31, 23, 59, 59, 999) + microseconds{999}),
            "2025-12-31T23:59:59.999Z");
  // This instant is -500 ms from the epoch. The second has to be rounded down to -1, leaving .500;
  // rounding towards zero would print 1970-01-01T00:00:00 instead.
  EXPECT_EQ(time::rfc3339(at(1969, 12, 31, 23, 59, 59, 500)), "1969-12-31T23:59:59.500Z");
}

TEST(Time, ParseRfc3339AcceptsOffsetsAndFractions) {
  const auto expected = at(2026, 1, 2, 3, 4, 5, 123);
  // Seven spellings of one instant. 05:34:05 at +02:30 is 03:04:05 UTC, and 22:04:05 on 1 January
  // at -05:00 is 03:04:05 on the 2nd, so the offset must carry over midnight. The last has ten
  // fraction digits: the 0.9 ns beyond the 123 ms is cut, not rounded up to 1 ns.
  for (const char* s : {"2026-01-02T03:04:05.123Z", "2026-01-02t03:04:05.123z",
                        "2026-01-02 03:04:05.123Z", "2026-01-02T05:34:05.123+02:30",
                        "2026-01-01T22:04:05.123-05:00", "2026-01-02T03:04:05.123000000+00:00",
                        "2026-01-02T03:04:05.1230000009Z"}) {
    auto r = time::parse_rfc3339(s);
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << s;
  }
  auto whole = time::parse_rfc3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, at(2026, 1, 2, 3, 4, 5, 0));
  auto nanos = time::parse_rfc3339("2026-01-02T03:04:05.000000001Z");
  ASSERT_TRUE(nanos.ok());
  // Parsing keeps the clock's full nanosecond precision, although writing stops at milliseconds by
  // default.
  EXPECT_EQ(*nanos - whole.value(), nanoseconds{1});

  const auto now = system_clock::now();
  auto round_trip = time::parse_rfc3339(time::rfc3339(now));
  ASSERT_TRUE(round_trip.ok());
  // The default text carries three fraction digits, so only the floor of now to milliseconds can
  // come back.
  EXPECT_EQ(*round_trip, floor<milliseconds>(now));
}

TEST(Time, ParseRfc3339RefusesMalformedTimes) {
  // Each entry breaks the format or a range in its own way: a missing time or zone, month 13, 29
  // February in a common year, hour 24, minute 60, a point without digits, an offset without its
  // colon or with hour 24, trailing text, a one-digit month, a signed year.
  for (const char* s : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-01T00:00:00Z",
                        "2026-02-29T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:60:00Z",
                        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0200",
                        "2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05Z trailing",
                        "2026-1-02T03:04:05Z", "+2026-01-02T03:04:05Z"}) {
    auto r = time::parse_rfc3339(s);
    EXPECT_FALSE(r.ok()) << s;
  }
  EXPECT_TRUE(time::parse_rfc3339("2024-02-29T00:00:00Z").ok());  // leap day
}

// The clock counts nanoseconds in 64 bits: years outside 1678 to 2262 cannot be held, and must
// be refused rather than read as another date.
TEST(Time, ParseRfc3339RefusesTimesTheClockCannotHold) {
  // 2^63 ns after 1970 ends on 2262-04-11 at 23:47:16, so midnight of the 12th is the closest of
  // these to the limit, under 13 minutes past it.
  for (const char* s : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z",
                        "0000-01-01T00:00:00Z", "2262-04-12T00:00:00Z"}) {
    auto r = time::parse_rfc3339(s);
    // The message reads *r only when the assertion fails, which is when r holds a time.
    ASSERT_FALSE(r.ok()) << s << " read as " << time::rfc3339(*r);
    // The wording separates this refusal from that of malformed text, which would also leave r
    // without a value.
    EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << r.error().message();
  }
  for (const char* s : {"2262-04-10T00:00:00Z", "1678-01-02T00:00:00Z"}) {
    auto r = time::parse_rfc3339(s);
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().message();
    // The first ten characters are the date. A count that had wrapped round in 64 bits would show
    // a different one here.
    EXPECT_EQ(time::rfc3339(*r, time::Fraction::none).substr(0, 10), std::string(s).substr(0, 10));
  }
}

TEST(Time, Rfc3339WritesEachFractionAndZone) {
  using time::Fraction;
  using time::Zone;
  struct Case {
    system_clock::time_point t;
    Fraction fraction;
    Zone zone;
    const char* expected;
  };
  const auto base = at(2025, 3, 4, 10, 15, 30, 0);
  // Fraction::shortest writes no digits for a whole second, else the first of three, six or nine
  // that loses nothing: 1500 µs gives .001500 and 7 ns gives .000000007. Fraction::millis cuts the
  // same 7 ns to .000.
  const std::vector<Case> cases = {
      {base, Fraction::none, Zone::offset, "2025-03-04T10:15:30+00:00"},
      {base + milliseconds{250}, Fraction::none, Zone::z, "2025-03-04T10:15:30Z"},
      {base, Fraction::millis, Zone::offset, "2025-03-04T10:15:30.000+00:00"},
      {base, Fraction::shortest, Zone::z, "2025-03-04T10:15:30Z"},
      {base + milliseconds{250}, Fraction::shortest, Zone::z, "2025-03-04T10:15:30.250Z"},
      {base + milliseconds{250}, Fraction::shortest, Zone::offset, "2025-03-04T10:15:30.250+00:00"},
      {base + microseconds{1500}, Fraction::shortest, Zone::z, "2025-03-04T10:15:30.001500Z"},
      {base + nanoseconds{7}, Fraction::shortest, Zone::z, "2025-03-04T10:15:30.000000007Z"},
      {base + nanoseconds{7}, Fraction::millis, Zone::z, "2025-03-04T10:15:30.000Z"},
      // Before the epoch the fraction still counts forward from the whole second.
      {at(1969, 12, 31, 23, 59, 59, 0) + microseconds{1}, Fraction::shortest, Zone::z,
       "1969-12-31T23:59:59.000001Z"},
      {at(2024, 2, 29, 23, 59, 59, 999), Fraction::millis, Zone::z, "2024-02-29T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(time::rfc3339(c.t, c.fraction, c.zone), c.expected);
  }
}

// Commit dates are whole seconds in 64 bits and may lie far outside the clock's years.
TEST(Time, Rfc3339WritesWholeSecondsOfAnyYear) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {-11644473600, "1601-01-01T00:00:00+00:00"},
      {32503680000, "3000-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The value has to stay in seconds up to the call: 253402300799 s is about 2.5e20 ns, far
    // above the 9.2e18 that 64 bits hold.
    EXPECT_EQ(time::rfc3339(sys_seconds{seconds{c.seconds}}, time::Zone::offset), c.expected);
  }
  EXPECT_EQ(time::rfc3339(sys_seconds{seconds{0}}), "1970-01-01T00:00:00Z");
}

}  // namespace
