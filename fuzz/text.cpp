// UTF-8, lower-casing and the other text helpers, on arbitrary bytes: names, paths, titles
// and time stamps from editors, agents and the cloud service all pass through them.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/deep_link.hpp"
#include "fuzz_input.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace {

namespace utf8 = support::utf8;
namespace text = support::text;
namespace time = support::time;

bool is_prefix(std::string_view part, std::string_view whole) { return whole.substr(0, part.size()) == part; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::size_t n = in.byte();
  const std::string_view bytes = in.rest();

  // Decoding.
  const bool valid = utf8::is_valid(bytes);
  const std::string lossy = utf8::lossy(bytes);
  FUZZ_CHECK(utf8::is_valid(lossy));
  if (valid) FUZZ_CHECK(lossy == bytes);
  bool walked = true;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < bytes.size(); ++chars) {
    const std::size_t len = utf8::sequence_length(bytes, pos);
    if (len == 0) {
      walked = false;
      break;
    }
    FUZZ_CHECK(pos + len <= bytes.size());
    std::string again;
    utf8::append(again, utf8::decode_at(bytes, pos, len));
    FUZZ_CHECK(again == bytes.substr(pos, len) || again == "\xEF\xBF\xBD");
    pos += len;
  }
  FUZZ_CHECK(walked == valid);
  if (valid) FUZZ_CHECK(utf8::char_count(bytes) == chars);

  // Cutting.
  const std::string cut = text::truncate_chars(bytes, n);
  FUZZ_CHECK(is_prefix(cut, bytes));
  if (valid) FUZZ_CHECK(utf8::is_valid(cut) && utf8::char_count(cut) <= n);
  const std::string_view cut_bytes = text::truncate_bytes(bytes, n);
  FUZZ_CHECK(cut_bytes.size() <= n && is_prefix(cut_bytes, bytes));
  if (valid) FUZZ_CHECK(utf8::is_valid(cut_bytes));

  // White space.
  const std::string_view trimmed = text::trim(bytes);
  FUZZ_CHECK(text::trim(trimmed) == trimmed);
  (void)text::split_lines(bytes);
  const std::string collapsed = text::collapse_whitespace(lossy);
  FUZZ_CHECK(text::collapse_whitespace(collapsed) == collapsed);

  // Quoting and escaping.
  const std::string quoted = text::debug_quote(bytes);
  FUZZ_CHECK(utf8::is_valid(quoted) && quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  // A path segment is refused only for "", "." and "..", which would change the path.
  const auto segment = text::path_segment(bytes, "fuzz");
  FUZZ_CHECK(segment.ok() != (bytes.empty() || bytes == "." || bytes == ".."));
  if (segment.ok()) {
    FUZZ_CHECK(segment->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") ==
               std::string::npos);
    FUZZ_CHECK(app::deep_link::percent_decode(*segment) == lossy);
  }
  FUZZ_CHECK(app::deep_link::percent_decode(text::percent_encode_query_value(bytes)) == lossy);

  // Lower case: text stays text, and lower case is its own lower case.
  const std::string lower = text::to_lower_unicode(bytes);
  if (valid) {
    FUZZ_CHECK(utf8::is_valid(lower));
    FUZZ_CHECK(text::to_lower_unicode(lower) == lower);
  }

  // Time stamps: what is read is written back and read again as the same instant.
  if (auto t = time::parse_rfc3339(bytes); t.ok()) {
    const std::string written = time::rfc3339(*t);
    auto again = time::parse_rfc3339(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(time::rfc3339(*again) == written);
    (void)time::rfc3339(*t, time::Fraction::none);
    auto exact = time::parse_rfc3339(time::rfc3339(*t, time::Fraction::shortest, time::Zone::offset));
    FUZZ_CHECK(exact.ok() && *exact == *t);
  }

  FUZZ_CHECK(text::content_hash(bytes).size() == 64);
  return 0;
}
