// JSON parse and dump with a depth limit, raw member text access and member readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace support::json {

// Compact text; nlohmann::json keeps object keys sorted, ordered_json keeps insertion order.
// Invalid UTF-8 in strings is written as U+FFFD instead of failing.
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

// The compact text of `value` added to the end of `out`, as dump writes it.
void append_dump(std::string& out, const nlohmann::json& value);

// Two-space indent, for files written pretty.
std::string dump_pretty(const nlohmann::json& value);
// Appends what dump_pretty gives for `value` where it stands `indent` spaces deep in a larger
// value: its inner lines indented that much more (its first line is the caller's).
void append_dump_pretty(std::string& out, const nlohmann::json& value, unsigned indent);
std::string dump_pretty(const nlohmann::ordered_json& value);

// Deepest nesting of arrays and objects accepted from outside text (the top level is the first).
// Copying, writing or comparing a value recurses once per level, so a deeper one would
// exhaust the stack.
inline constexpr int kMaxDepth = 128;

// How parse reads a text; the defaults suit most outside text.
struct ParseOptions {
  int max_depth = kMaxDepth;
  // An object holding one key twice is refused with "duplicate field `key`".
  bool refuse_duplicate_keys = false;
  // When not empty: an object holding keys twice gets this member, the repeated keys in order.
  std::string_view note_repeated_keys;
  // A top-level array is only checked, not built: the result is a discarded value
  // (is_discarded()), for callers that pass such text on as it is.
  bool skip_root_array = false;
  // What the built value may take in memory, as estimated while it is built; 0 allows
  // kValueBytesPerTextByte times the text plus kValueBytesFloor. A text of many tiny elements
  // ("[0,0,…]", "[{\"a\":1},…]") would otherwise take 16 to 50 times its size.
  std::size_t max_value_bytes = 0;
};

inline constexpr std::size_t kValueBytesPerTextByte = 8;
inline constexpr std::size_t kValueBytesFloor = std::size_t{16} << 20;

// "the value would take more than {} bytes of memory"
std::string too_large_error(std::size_t max_value_bytes);

// Parses one JSON value; only white space may follow it. Never throws, and never recurses per
// level: a value nested deeper than max_depth is refused with the text of too_deep_error; other
// errors carry the parser's text.
Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options = {});
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options = {});

// As parse, but an object holding one key twice is refused with "duplicate field `key`".
Result<nlohmann::json> parse_strict(std::string_view text);

// "nesting deeper than 128 levels"
std::string too_deep_error(int max_depth = kMaxDepth);

// The exact text of the top-level member `key` of an object text that parse accepted (the last
// one when repeated), for echoing a value whose parsed form would be written differently (an
// integer beyond 64 bits reads as a float). Empty when there is no such member.
std::string member_text(std::string_view object_text, std::string_view key);
// Puts `value_text` in place of the value of the top-level member `key` of an object text.
void replace_member_text(std::string& object_text, std::string_view key, std::string_view value_text);

// The member `key` of an object; null when the value is not an object or has no such member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member as a count: its value when it is a whole number of at least 0, else 0.
std::uint64_t count_member(const nlohmann::json& object, std::string_view key);

// The member's text when it is a JSON string.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);
// The member's text when it is a JSON string, else the fallback (also for a value that is not
// an object).
std::string text_member_or(const nlohmann::json& object, std::string_view key,
                           std::string_view fallback = {});
// The member's text without leading and trailing Unicode white space, when it is a JSON string.
std::optional<std::string> trimmed_text_member(const nlohmann::json& object, std::string_view key);

}  // namespace support::json
