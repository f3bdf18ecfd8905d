// Reading JSON out of a language model's reply: fenced, wrapped in prose or cut off.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Reading JSON back out of a language model's reply: fenced, wrapped in prose, or cut off at
// the token budget. Pure functions on text; the callers decide what to log.
namespace support::llm_json {

// The reply with the white space around it removed and, when it opens with a Markdown code
// fence (three backquotes), without the fence: the opening line (with any language tag) is
// dropped and the body ends before the next line that begins with three backquotes; when there
// is none, three backquotes ending the last line are dropped. A "\r" before a "\n" belongs to
// the line break. A fence of one line leaves nothing.
std::string unfenced(std::string_view reply);

// How a document was found in the text.
enum class Reading {
  whole,           // the text is one JSON value
  array_cut,       // from its first "[" to its last "]"
  object_cut,      // from its first "{" to its last "}"
  salvaged_array,  // an array cut off inside an element, closed after its last whole object
};

// Which readings are tried after the whole text.
enum class Recovery {
  object_cut,  // only the object cut
  // The array cut, the salvage of a cut-off array and the object cut, starting with the kind
  // of bracket that opens first, so a value is never answered with a part of itself.
  all,
};

using Accept = std::function<bool(const nlohmann::json&)>;

// Tries the readings of `text` in turn and hands each parsed document to `accept`, which keeps
// it and answers true when it is of the wanted kind. The reading that was accepted, if any.
std::optional<Reading> read(std::string_view text, Recovery recovery, const Accept& accept);

// The first document of any kind found in the unfenced reply, or nothing.
std::optional<nlohmann::json> read_value(std::string_view reply, Recovery recovery);

// True when brackets of both kinds together never close more than were opened and end at
// zero, outside strings, with no string left open. The kinds are not matched ("{]" passes).
bool is_balanced(std::string_view text);

// The text from the bracket at `start` through its matching close, counting brackets of that
// kind only and skipping strings; nothing when it never closes or `start` is no bracket.
std::optional<std::string_view> bracketed(std::string_view text, std::size_t start);

}  // namespace support::llm_json
