// Percent-decoding of address parts, with form and signed-escape options.
#pragma once

#include <string>
#include <string_view>

// Percent-escapes read back out of addresses. Writing them is support::text::path_segment
// and support::text::percent_encode_query_value.
namespace support::url {

// The value of a hexadecimal digit of either case, or -1.
int hex_digit(char c);

struct Decoding {
  // "+" stands for a space, as in a form-encoded query value.
  bool plus_is_space = false;
  // "%+A" reads as "%0A", the way a lenient number reader takes a leading plus sign.
  bool signed_escapes = false;
};

// Each "%" with two hexadecimal digits after it becomes that byte; a "%" that starts no whole
// escape is kept, and the bytes after it are read in their own right. The result is bytes:
// callers that need text check or repair the UTF-8 themselves.
std::string percent_decode(std::string_view text, Decoding how = {});

}  // namespace support::url
