// RFC 3339 times in UTC, written and read in one place.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.hpp"

// RFC 3339 times in UTC, written and read in one place so that one instant is one text.
namespace support::time {

// How much of a second's fraction is written.
enum class Fraction {
  none,      // whole seconds
  millis,    // always three digits, cut (never rounded)
  shortest,  // 3, 6 or 9 digits, the fewest that show every non-zero digit; none when zero
};

// How UTC is named: the letter "Z", or the offset "+00:00".
enum class Zone { z, offset };

// "2026-01-02T03:04:05.123Z" with the defaults.
std::string rfc3339(std::chrono::system_clock::time_point t, Fraction fraction = Fraction::millis,
                    Zone zone = Zone::z);

// Whole seconds since the epoch, for times the clock cannot hold (a commit's date).
std::string rfc3339(std::chrono::sys_seconds t, Zone zone = Zone::z);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a space as the
// separator are accepted too. Digits of the fraction past nanoseconds are dropped. A time the
// clock cannot hold (outside the years 1678 to 2262) is refused as out of range.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace support::time
