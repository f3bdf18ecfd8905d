// Text helpers: Unicode trimming, truncation, percent-encoding, content hash, debug quoting.
#include "support/text.hpp"

#include <vector>

#include <fmt/format.h>

#include "support/crypto.hpp"
#include "support/lines.hpp"
#include "support/utf8.hpp"

namespace support::text {

namespace {

// Byte length of the Unicode white-space character starting at pos, or 0.
std::size_t space_length_at(std::string_view s, std::size_t pos) {
  // Past the end this yields 0x100, which no byte can equal, so a sequence cut off at the end of
  // the text matches nothing and the tests below need no bounds checks.
  const auto at = [&](std::size_t i) -> unsigned {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0x100;
  };
  const unsigned b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  if (b0 == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;  // NEL, no-break space
  if (b0 == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;    // ogham space mark
  if (b0 == 0xe2 && at(1) == 0x80) {
    const unsigned b2 = at(2);
    // U+2000..U+200A, line and paragraph separators, narrow no-break space
    if ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) return 3;
  }
  if (b0 == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // medium mathematical space
  if (b0 == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // ideographic space
  return 0;
}

bool is_unreserved(unsigned char c) {
  // Explicit ASCII ranges keep the answer independent of the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xc3 would be negative and its shifted value would
    // index before kHex. Encoding goes byte by byte, so "é" (c3 a9) becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) { return lines::split(text); }

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t n = space_length_at(text, pos); n > 0) {
      // A run is only remembered here and written before the next other byte. Leading space is
      // dropped because out is still empty, trailing space because nothing follows: "  a \t b "
      // gives "a b".
      pending_space = !out.empty();
      pos += n;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // Copying single bytes keeps multi-byte characters whole, since a continuation byte (0x80 to
    // 0xbf) never matches the start of a white-space sequence.
    out.push_back(text[pos++]);
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars) {
    // The minimum of one guarantees progress when no sequence length is found.
    pos += std::max<std::size_t>(1, utf8::sequence_length(text, pos));
  }
  return std::string(text.substr(0, pos));
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  // This return also keeps text[pos] below in range. For "aé" (61 c3 a9) and a limit of 2, byte 2
  // is a continuation, so pos steps back to 1 and "a" remains.
  if (text.size() <= max_bytes) return text;
  std::size_t pos = max_bytes;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return text.substr(0, pos);
}

std::string_view trim(std::string_view text) {
  std::size_t n = 0;
  while ((n = space_length_at(text, 0)) > 0) text.remove_prefix(n);
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // White space takes one to three bytes, so each suffix length is tried, and it must fill the
    // suffix exactly. A final c2 a0 fails at k = 1 and matches at k = 2.
    for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
      if (space_length_at(text, text.size() - k) == k) {
        text.remove_suffix(k);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

Result<std::string> path_segment(std::string_view value, std::string_view what) {
  // Dots are unreserved, so percent_encode would pass "." and ".." through unchanged.
  if (value.empty() || value == "." || value == "..") {
    return make_error(ErrorKind::invalid_input, "Invalid {} id: {}", what, debug_quote(value));
  }
  return percent_encode(value);
}

std::string percent_encode_query_value(std::string_view text) { return percent_encode(text); }

std::string content_hash(std::string_view code) {
  std::string joined;
  joined.reserve(code.size());
  // Testing joined.empty() instead would lose the separator after blank leading lines, giving
  // "\na" and "a" the same hash.
  bool first = true;
  lines::Reader lines(code);
  while (const auto line = lines.next()) {
    if (!first) joined += '\n';
    first = false;
    joined += trim(*line);
  }
  return crypto::sha256_hex(joined);
}

namespace {
bool is_hidden_code_point(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  // Format and separator characters that would vanish or break a line in a message.
  return cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

}  // namespace

std::string debug_quote(std::string_view raw) {
  // Replacing invalid bytes first means the loop decodes only valid UTF-8.
  const std::string text = utf8::lossy(raw);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = std::max<std::size_t>(1, utf8::sequence_length(text, pos));
    const char32_t cp = utf8::decode_at(text, pos, len);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (is_hidden_code_point(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text, pos, len);
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

}  // namespace support::text
