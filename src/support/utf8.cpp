// UTF-8 validation, lossy repair, decoding and encoding of code points.
#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace support::utf8 {

namespace {
// Checks, repairs, decodes and encodes UTF-8. valid_run measures how far text is well-formed,
// skipping ASCII by words and asking sequence_length about the rest, which relies on
// maximal_subpart for the byte ranges. is_valid and lossy build on valid_run; lossy also uses
// maximal_subpart to decide how many bad bytes one replacement covers. decode_at checks nothing,
// so its length must come from sequence_length.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the longest prefix at pos that could still start a well-formed sequence (>= 1).
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  // Only the second byte's range depends on the lead byte. The narrower limits shut out overlong
  // forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= s.size()) return len;
    const auto b = static_cast<unsigned char>(s[pos + len]);
    const unsigned char l = (i == 0) ? lo : 0x80;
    const unsigned char h = (i == 0) ? hi : 0xBF;
    if (b < l || b > h) return len;
    ++len;
  }
  return len;
}

// Length of the well-formed run starting at pos. Plain ASCII, most of any source text, is
// checked eight bytes at a time.
std::size_t valid_run(std::string_view s, std::size_t pos);
}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) need = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) need = 4;
  else return 0;
  // A result shorter than need means a wrong or absent byte: E2 82 at the end of the text gives 2
  // instead of 3, hence 0.
  return maximal_subpart(s, pos) == need ? need : 0;
}

namespace {
std::size_t valid_run(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // No high bit set means eight ASCII bytes, whatever the byte order. Otherwise one sequence
      // is stepped over and the word test is tried again from there.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = sequence_length(s, i);
    if (n == 0) break;
    i += n;
  }
  return i - pos;
}
}  // namespace

bool is_valid(std::string_view s) { return valid_run(s, 0) == s.size(); }

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t n = valid_run(s, pos);
    out.append(s.substr(pos, n));
    pos += n;
    if (pos < s.size()) {
      out.append(kReplacement);
      // This is at least 1, so the loop moves on. E2 82 41 becomes one U+FFFD, and the 41 is read
      // afresh as "A".
      pos += maximal_subpart(s, pos);
    }
  }
  return out;
}

std::string lossy_owned(std::string&& s) {
  if (is_valid(s)) return std::move(s);
  return lossy(std::string_view(s));
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  auto b = [&](std::size_t i) {
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended where char is
    // signed.
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]));
  };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx and are passed over, so E2 82 AC counts once, for
    // its lead byte.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

void append(std::string& out, char32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace support::utf8
