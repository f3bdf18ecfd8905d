// Hex digit values and lenient percent-decoding of address parts.
#include "support/url.hpp"

namespace support::url {

// Replaces percent-escapes with the bytes they name in one left-to-right pass, where hex_digit
// both tests and converts a digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, Decoding how) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int low = hex_digit(text[i + 2]);
      // A plus in the high place counts as 0, so "%+A" gives 0 * 16 + 10, the byte 0x0A.
      const int high = how.signed_escapes && text[i + 1] == '+' ? 0 : hex_digit(text[i + 1]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' && how.plus_is_space ? ' ' : c);
  }
  return out;
}

}  // namespace support::url
