// Unicode and ASCII lower-casing, with final sigma and dotted capital I handled.
#include "support/lowercase.hpp"

#include <clocale>
#include <cstddef>
#include <vector>
#include <wctype.h>

#include "support/utf8.hpp"

namespace support::text {

namespace {

// The C.UTF-8 character class tables carry the Unicode case mappings; the locale object is
// used explicitly so the process locale does not matter.
locale_t unicode_ctype() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

char32_t lower_simple(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(lower_ascii(static_cast<char>(c)));
  const locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  const auto w = static_cast<wint_t>(c);
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Characters skipped when looking for the letters around a sigma.
bool is_case_ignorable(char32_t c) {
  return c == U'\'' || c == U'.' || c == U':' || c == 0x00B7 || c == 0x2019 || c == 0x00AD ||
         (c >= 0x0300 && c <= 0x036F);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  // Decode once; a byte that starts no valid sequence stays a raw byte (marked by len 0).
  struct Unit {
    char32_t cp;
    std::size_t pos;
    std::size_t len;
  };
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = utf8::sequence_length(text, pos);
    if (len == 0) {
      units.push_back({0, pos, 0});
      ++pos;
    } else {
      units.push_back({utf8::decode_at(text, pos, len), pos, len});
      pos += len;
    }
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (u.len == 0) {
      out.push_back(text[u.pos]);
      continue;
    }
    if (u.cp == 0x0130) {
      out += "i\xCC\x87";
      continue;
    }
    if (u.cp == 0x03A3) {
      bool before = false;
      for (std::size_t j = i; j-- > 0;) {
        if (units[j].len != 0 && is_case_ignorable(units[j].cp)) continue;
        before = units[j].len != 0 && is_cased(units[j].cp);
        break;
      }
      bool after = false;
      for (std::size_t j = i + 1; j < units.size(); ++j) {
        if (units[j].len != 0 && is_case_ignorable(units[j].cp)) continue;
        after = units[j].len != 0 && is_cased(units[j].cp);
        break;
      }
      support::utf8::append(out, before && !after ? char32_t{0x03C2} : char32_t{0x03C3});
      continue;
    }
    support::utf8::append(out, lower_simple(u.cp));
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace support::text
