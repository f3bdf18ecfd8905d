// Full Unicode and ASCII-only lower-casing, and ASCII case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>

namespace support::text {

// Full Unicode lower-casing of UTF-8 text: every letter with a lower-case form is mapped,
// U+0130 becomes "i" followed by U+0307 and a capital sigma at the end of a word becomes
// final sigma. No language-specific rules. Bytes that are not UTF-8 are kept as they are.
std::string to_lower_unicode(std::string_view text);

// Only A-Z lower-cased, every other byte kept, whatever the process locale: for keywords,
// model ids, schemes and header names, which are compared as ASCII.
std::string to_lower_ascii(std::string_view text);

// a and b equal once both are lower-cased the ASCII way.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace support::text
