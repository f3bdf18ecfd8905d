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

// Two-space indent, for files written pretty.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// Parses one JSON value; only white space may follow it. The error text is the parser's.
Result<nlohmann::json> parse(std::string_view text);

// As parse, but an object holding one key twice is refused with "duplicate field `key`".
Result<nlohmann::json> parse_strict(std::string_view text);

// The member `key` of an object; null when the value is not an object or has no such member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member as a count: its value when it is a whole number of at least 0, else 0.
std::uint64_t count_member(const nlohmann::json& object, std::string_view key);

// The member's text when it is a JSON string.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

}  // namespace support::json
