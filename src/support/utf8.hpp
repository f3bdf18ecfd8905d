// UTF-8 validation, lossy repair with U+FFFD, code point decoding and counting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid(std::string_view bytes);

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal ill-formed subsequence.
std::string lossy(std::string_view bytes);
// The same for text the caller gives up: well-formed text is handed back without a copy.
std::string lossy_owned(std::string&& bytes);

// Length in bytes of the well-formed sequence starting at bytes[pos], or 0 when ill-formed.
std::size_t sequence_length(std::string_view bytes, std::size_t pos);

// The code point of the len-byte well-formed sequence at bytes[pos] (len from sequence_length).
char32_t decode_at(std::string_view bytes, std::size_t pos, std::size_t len);

// Appends the code point as UTF-8; a surrogate, zero or a value past U+10FFFF becomes U+FFFD.
void append(std::string& out, char32_t code_point);

// Number of characters (code points) of valid UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace support::utf8
