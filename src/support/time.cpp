// RFC 3339 UTC time formatting and parsing over 64-bit day counts.
#include "support/time.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support::time {

namespace {

// Turns second counts into RFC 3339 text and reads such text back. Both rfc3339 overloads reduce
// their argument to whole seconds plus a non-negative nanosecond part for format, which gets the
// calendar date from date_from_days by integer arithmetic alone. Parsing moves one cursor, pos,
// through the text: read_digits and expect advance it only on success, so a failed step leaves it
// where it was. The zone offset is subtracted and the range checked in whole seconds before the
// fraction is added.
struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01, for any 64-bit count.
Date date_from_days(std::int64_t days) {
  days += 719468;  // from 0000-03-01
  // Division truncates toward zero, so a negative count is shifted first to round down. Day -1
  // gives (-1 - 146096) / 146097 = -1, which leaves day_of_era at 146096, the last day of the
  // 400-year era before.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days so that 365 divides evenly. Day 1460 is the 29 February
  // that closes the fourth year: (1460 - 1) / 365 = 3, still that year.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, which puts the leap day at the year's end. Day 31 gives (155 +
  // 2) / 153 = 1, April, and then day 31 - 31 + 1 = 1.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  return Date{static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format(std::int64_t seconds, std::int64_t nanos, Fraction fraction, Zone zone) {
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  // The remainder takes the sign of the seconds. For -1 it becomes 86399 on day -1, which is
  // 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  const Date date = date_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                in_day / 3600, in_day / 60 % 60, in_day % 60);
  switch (fraction) {
    case Fraction::none: break;
    case Fraction::millis: out += fmt::format(".{:03}", nanos / 1'000'000); break;
    case Fraction::shortest:
      if (nanos == 0) break;
      if (nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", nanos / 1'000'000);
      } else if (nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", nanos / 1'000);
      } else {
        out += fmt::format(".{:09}", nanos);
      }
      break;
  }
  out += zone == Zone::z ? "Z" : "+00:00";
  return out;
}

// Reads exactly n decimal digits at pos.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t, Fraction fraction, Zone zone) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps nanos from going negative before 1970: a quarter second
  // before the epoch is second -1 with 750'000'000 nanoseconds.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  return format(secs.time_since_epoch().count(), nanos, fraction, zone);
}

std::string rfc3339(std::chrono::sys_seconds t, Zone zone) {
  return format(t.time_since_epoch().count(), 0, Fraction::none, zone);
}

Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto bad = [&] { return make_error("invalid RFC 3339 time: \"{}\"", utf8::lossy(text)); };
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return bad();
  }
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second)) {
    return bad();
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // 60 is a leap second; it lands on the first instant of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');  // finer digits are dropped
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500'000'000.
    for (std::size_t digits = pos - start; digits < 9; ++digits) nanos *= 10;
    fraction = nanoseconds{nanos};
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // Local time runs ahead of UTC by a positive offset, so it is subtracted below: 12:00+02:00 is
    // 10:00Z.
    offset = hours{oh} + minutes{om};
    if (negative) offset = -offset;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Whole seconds first: the clock's nanosecond count holds only the years 1678 to 2262, and
  // a time outside them must not wrap round to another date.
  const sys_seconds utc = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} - offset;
  // Rounding inward keeps both limits within the clock's range. The last second is given up as
  // well because the fraction is added after the check and could otherwise overflow.
  constexpr auto kFirst = ceil<seconds>(system_clock::time_point::min().time_since_epoch());
  constexpr auto kLast = floor<seconds>(system_clock::time_point::max().time_since_epoch()) - seconds{1};
  if (utc.time_since_epoch() < kFirst || utc.time_since_epoch() > kLast) {
    return make_error("RFC 3339 time out of range (years 1678 to 2262): \"{}\"", utf8::lossy(text));
  }
  return time_point_cast<system_clock::duration>(utc) + duration_cast<system_clock::duration>(fraction);
}

}  // namespace support::time
