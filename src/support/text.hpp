// UTF-8-safe text helpers: truncation, trimming, lines, percent-encoding, content hash.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support::text {

// The first max_chars characters (code points) of the text; never ends inside a UTF-8
// sequence. A byte that starts no valid sequence counts as one character.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// At most max_bytes bytes of the text, cut back to the start of the character that byte
// max_bytes falls in, so a UTF-8 sequence is never split.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// The same, as an owned string.
inline std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// The lines of the text as support::lines::split cuts them: at "\n", a "\r" before it dropped,
// no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// The words of the text (split at runs of Unicode white space) joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// A text the way a debug print shows it: in double quotes, with quotes, backslashes, control
// and invisible characters escaped (bytes that are not UTF-8 become U+FFFD).
std::string debug_quote(std::string_view text);

// An outside value made one path segment of an address: percent-encoded (unreserved
// characters A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX with upper-case hex, "/"
// included), and refused when it is empty, "." or "..", which would name another path once
// dot segments are resolved. The error reads "Invalid {what} id: {value}".
Result<std::string> path_segment(std::string_view value, std::string_view what);

// The same for a query value: space is %20, "&", "=", "+" and "#" are encoded.
std::string percent_encode_query_value(std::string_view text);

// SHA-256 over the text's lines (split at "\n", a "\r" before it dropped), each trimmed,
// joined by single "\n"; lower-case hex. Ignores indentation and line-ending changes.
std::string content_hash(std::string_view code);

}  // namespace support::text
