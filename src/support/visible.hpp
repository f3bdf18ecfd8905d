// Control characters of outside text made visible in log and console lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support::text {

// The text with its control characters made visible, the way log lines show them: "\n" and
// "\r" as \n and \r, other C0 and C1 controls and DEL as \xNN; tabs and every other character
// stay. A line built from outside text can then neither start a forged line nor drive the
// terminal that shows it. `Out` takes push_back(char) and append(first, last).
template <typename Out>
void append_visible(std::string_view text, Out& out) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = data[i];
    // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && data[i + 1] >= 0x80 && data[i + 1] <= 0x9F;
    if ((c >= 0x20 && c != 0x7f && !c1) || c == '\t') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const unsigned char code = c1 ? data[++i] : c;
    const char* named = code == '\n' ? "\\n" : code == '\r' ? "\\r" : nullptr;
    if (named != nullptr) {
      out.append(named, named + 2);
    } else {
      const char escaped[4] = {'\\', 'x', hex[code >> 4], hex[code & 0xF]};
      out.append(escaped, escaped + 4);
    }
  }
}

inline std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_visible(text, out);
  return out;
}

}  // namespace support::text
