// Reading an unsigned decimal number from settings, headers, keys and small files.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace support::number {

enum class Plus { allowed, refused };

// Decimal digits and nothing else, with one leading "+" where `plus` allows it: no blanks, no
// "-", no second sign, no unit, no other base. None for an empty text and for a value past
// what `T` holds (refused, never wrapped). Leading zeros are read.
template <std::unsigned_integral T = std::uint64_t>
std::optional<T> parse_unsigned(std::string_view text, Plus plus = Plus::allowed) {
  if (plus == Plus::allowed && text.starts_with('+')) text.remove_prefix(1);
  const char* const end = text.data() + text.size();
  T value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace support::number
