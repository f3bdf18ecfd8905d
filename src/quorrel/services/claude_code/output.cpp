// Strict reader of the agent's stream-JSON output lines, refusing repeated keys.
#include "quorrel/services/claude_code/output.hpp"

#include <array>

#include <fmt/format.h>

#include "support/json.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

namespace quorrel::services::claude_code {

namespace {

using nlohmann::json;
using support::Error;
using support::make_error;
using support::Status;

// Repeated keys of an object are noted under this key of the object itself. The parser
// refuses invalid UTF-8, so no key of the input can ever be this one.
const std::string kRepeatedKeys = "\xff";

// What was found, the way the error texts name it.
std::string found(const json& j) {
  // Signed and unsigned integers are each read as their own 64-bit type, so a count above
  // INT64_MAX is not printed as a negative number.
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case json::value_t::string: return "string " + support::text::debug_quote(j.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A line holding only `[1]`, for instance, ends as "invalid type: sequence, expected internally
// tagged enum ClaudeCodeOutput".
Error invalid_type(const json& j, std::string_view expected) {
  return make_error("invalid type: {}, expected {}", found(j), expected);
}

// The listed keys of an object that occurred more than once.
bool repeated(const json& object, std::string_view key) {
  // The note is a list of key names stored inside the object itself, and an object without the
  // note had no repeats. The names are read as strings by reference, so the list must hold strings
  // only.
  auto it = object.find(kRepeatedKeys);
  if (it == object.end()) return false;
  for (const auto& k : *it) {
    if (k.get_ref<const std::string&>() == key) return true;
  }
  return false;
}

// Removes the repeat notes from a value that is handed out whole.
void strip_notes(json& j) {
  // The note goes before the descent, so its own list is not walked. Erasing an absent key does
  // nothing. The recursion goes no deeper than the depth limit parse_noted sets.
  if (j.is_object()) {
    j.erase(kRepeatedKeys);
    for (auto& [k, v] : j.items()) strip_notes(v);
  } else if (j.is_array()) {
    for (auto& v : j) strip_notes(v);
  }
}

// Parses the line, noting repeated keys per object and refusing deep nesting.
support::Result<json> parse_noted(std::string_view line) {
  // A blank line gets its own text here, before the parser sees it. The stdout reader already
  // skips blank lines, so this serves other callers.
  if (support::text::trim(line).empty()) return Error("EOF while parsing a value");
  support::json::ParseOptions options;
  options.max_depth = MAX_OUTPUT_DEPTH;
  options.note_repeated_keys = kRepeatedKeys;
  auto parsed = support::json::parse(line, options);
  if (parsed.ok()) return parsed;
  // The parser's wording is turned into the texts output.hpp promises. Both tests depend on that
  // wording: if it changes, nothing breaks at build time, and the parser's own text is passed on
  // instead.
  const std::string& why = parsed.error().message();
  if (why == support::json::too_deep_error(MAX_OUTPUT_DEPTH)) return Error("recursion limit exceeded");
  if (why.find("expected end of input") != std::string::npos) return Error("trailing characters");
  return parsed;
}

// Reads the tag of a tagged object: its "type", which must be one of `names`.
support::Result<std::size_t> read_tag(const json& object, const std::string_view* names,
                                      std::size_t count, std::string_view joiner) {
  // The repeat check comes first, because the object holds just one value per key and the lookup
  // below could not tell that a second `type` was given. The result is a position in `names`, so
  // the order of that array must agree with the branches of the caller.
  if (repeated(object, "type")) return Error("duplicate field `type`");
  auto it = object.find("type");
  if (it == object.end()) return Error("missing field `type`");
  if (!it->is_string()) return invalid_type(*it, "variant identifier");
  const auto& tag = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == tag) return i;
  }
  // With the joiner " or ", the names text and tool_use give "expected `text` or `tool_use`". With
  // any other joiner the names are separated by commas after "one of", as in "expected one of
  // `system`, `assistant`, `user`, `result`".
  std::string expected;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) expected += (joiner == " or " ? " or " : ", ");
    expected += fmt::format("`{}`", names[i]);
  }
  if (joiner != " or ") expected = "one of " + expected;
  return make_error("unknown variant `{}`, expected {}", tag, expected);
}

// Field access of one object, with the rules of the records: a listed key given twice
// refuses the line; required, optional (absent or null: none) and defaulted (absent only).
class Fields {
 public:
  // Keeps a reference only, so the object must outlive this reader. Keys that no caller asks for
  // are ignored, even when they are repeated.
  explicit Fields(const json& object) : object_(object) {}

  // Three outcomes: an error for a repeated key, a null pointer for an absent one, otherwise a
  // pointer into the object. A JSON null is present, so it comes back as a non-null pointer.
  support::Result<const json*> find(std::string_view key) const {
    if (repeated(object_, key)) return make_error("duplicate field `{}`", key);
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // A JSON null counts as given and goes to `read`, which decides. That is how a tool's `input`
  // may be null: read_value takes anything.
  template <typename T, typename Read>
  Status required(std::string_view key, T& out, Read read) const {
    auto v = find(key);
    if (!v.ok()) return v.error();
    if (*v == nullptr) return make_error("missing field `{}`", key);
    return read(**v, out);
  }

  // The value is read into a local first, so a failed read leaves `out` as it was.
  template <typename T, typename Read>
  Status optional(std::string_view key, std::optional<T>& out, Read read) const {
    auto v = find(key);
    if (!v.ok()) return v.error();
    if (*v == nullptr || (*v)->is_null()) {
      out.reset();
      return support::ok_status();
    }
    T value{};
    VELK_TRY(read(**v, value));
    out = std::move(value);
    return support::ok_status();
  }

  // An absent key leaves `out` untouched, so the member's initial value is the default. Null is
  // not absence here: `"content": null` in a message reaches list_of and is refused as "invalid
  // type: null, expected a sequence".
  template <typename T, typename Read>
  Status defaulted(std::string_view key, T& out, Read read) const {
    auto v = find(key);
    if (!v.ok()) return v.error();
    if (*v == nullptr) return support::ok_status();
    return read(**v, out);
  }

 private:
  const json& object_;
};

Status read_text(const json& j, std::string& out) {
  return support::record::detail::read_string(j, out);
}
Status read_bool(const json& j, bool& out) { return support::record::detail::read_bool(j, out); }
Status read_u64(const json& j, std::uint64_t& out) {
  return support::record::detail::read_unsigned(j, UINT64_MAX, "u64", out);
}
Status read_u32(const json& j, std::uint32_t& out) {
  // The limit passed to the reader is what lets the cast below narrow without losing bits.
  std::uint64_t v = 0;
  VELK_TRY(support::record::detail::read_unsigned(j, UINT32_MAX, "u32", v));
  out = static_cast<std::uint32_t>(v);
  return support::ok_status();
}
Status read_f64(const json& j, double& out) { return support::record::detail::read_float(j, "f64", out); }
// Works on a copy, since the parsed line is const and its notes are still needed for the fields
// read later. Keys repeated inside such a value do not refuse the line; their notes are just
// dropped.
Status read_value(const json& j, json& out) {
  out = j;
  strip_notes(out);
  return support::ok_status();
}

// Makes a list reader out of an element reader, in the shape the Fields methods expect. The first
// bad element refuses the whole list, and `out` is replaced only once all elements are read.
template <typename T, typename Read>
auto list_of(Read read) {
  return [read](const json& j, std::vector<T>& out) -> Status {
    if (!j.is_array()) return invalid_type(j, "a sequence");
    std::vector<T> items;
    items.reserve(j.size());
    for (const auto& element : j) {
      T item{};
      VELK_TRY(read(element, item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return support::ok_status();
  };
}

// A block of any other type is an error, which passes up through list_of and the message reader
// and refuses the whole line, including its good blocks.
Status read_content_block(const json& j, ContentBlock& out) {
  if (!j.is_object()) return invalid_type(j, "internally tagged enum ContentBlock");
  static constexpr std::array<std::string_view, 2> kNames{"text", "tool_use"};
  auto tag = read_tag(j, kNames.data(), kNames.size(), " or ");
  if (!tag.ok()) return tag.error();
  const Fields f(j);
  if (*tag == 0) {
    ContentBlock::Text text;
    VELK_TRY(f.required("text", text.text, read_text));
    out.value = std::move(text);
  } else {
    ContentBlock::ToolUse use;
    VELK_TRY(f.required("id", use.id, read_text));
    VELK_TRY(f.required("name", use.name, read_text));
    VELK_TRY(f.required("input", use.input, read_value));
    out.value = std::move(use);
  }
  return support::ok_status();
}

Status read_user_block(const json& j, UserContentBlock& out) {
  if (!j.is_object()) return invalid_type(j, "internally tagged enum UserContentBlock");
  // The order differs from the assistant blocks: here 0 is tool_result and 1 is text.
  static constexpr std::array<std::string_view, 2> kNames{"tool_result", "text"};
  auto tag = read_tag(j, kNames.data(), kNames.size(), " or ");
  if (!tag.ok()) return tag.error();
  const Fields f(j);
  if (*tag == 0) {
    UserContentBlock::ToolResult result;
    VELK_TRY(f.required("tool_use_id", result.tool_use_id, read_text));
    VELK_TRY(f.optional("content", result.content, read_text));
    // Absent or null stays empty, which the stdout reader treats as no error.
    VELK_TRY(f.optional("is_error", result.is_error, read_bool));
    out.value = std::move(result);
  } else {
    UserContentBlock::Text text;
    VELK_TRY(f.required("text", text.text, read_text));
    out.value = std::move(text);
  }
  return support::ok_status();
}

Status read_assistant_message(const json& j, AssistantMessage& out) {
  if (!j.is_object()) return invalid_type(j, "struct AssistantMessage");
  return Fields(j).defaulted("content", out.content, list_of<ContentBlock>(read_content_block));
}

// Content must be a list: a bare string such as `"content": "hi"` is refused. Without the key the
// message has no blocks.
Status read_user_message(const json& j, UserMessage& out) {
  if (!j.is_object()) return invalid_type(j, "struct UserMessage");
  return Fields(j).defaulted("content", out.content, list_of<UserContentBlock>(read_user_block));
}

// `{"input_tokens": 12}` gives 12 input tokens, 0 output tokens from the member's initial value,
// and no cache counts.
Status read_usage(const json& j, ResultUsage& out) {
  if (!j.is_object()) return invalid_type(j, "struct ResultUsage");
  const Fields f(j);
  VELK_TRY(f.defaulted("input_tokens", out.input_tokens, read_u64));
  VELK_TRY(f.defaulted("output_tokens", out.output_tokens, read_u64));
  VELK_TRY(f.optional("cache_read_input_tokens", out.cache_read_input_tokens, read_u64));
  VELK_TRY(f.optional("cache_creation_input_tokens", out.cache_creation_input_tokens, read_u64));
  return support::ok_status();
}

// An optional list: absent or null is empty.
Status optional_list(const Fields& f, std::string_view key, std::vector<json>& out) {
  // Goes through an optional so that null is accepted, which list_of alone would refuse. Null
  // elements inside the list are kept as they are.
  std::optional<std::vector<json>> list;
  VELK_TRY(f.optional(key, list, list_of<json>(read_value)));
  out = list ? std::move(*list) : std::vector<json>{};
  return support::ok_status();
}

}  // namespace

// All or nothing: the record is returned only after each field it asks for has been read, so a
// caller does not see a half-filled one.
support::Result<ClaudeCodeOutput> parse_output_line(std::string_view line) {
  auto parsed = parse_noted(line);
  if (!parsed.ok()) return parsed.error();
  const json& j = *parsed;
  if (!j.is_object()) return invalid_type(j, "internally tagged enum ClaudeCodeOutput");
  static constexpr std::array<std::string_view, 4> kNames{"system", "assistant", "user", "result"};
  auto tag = read_tag(j, kNames.data(), kNames.size(), ", ");
  if (!tag.ok()) return tag.error();

  const Fields f(j);
  ClaudeCodeOutput out;
  // The case numbers are positions in kNames. The last name falls to `default`, so a name added to
  // the array without its own case would be read as a result.
  switch (*tag) {
    case 0: {
      ClaudeCodeOutput::System s;
      VELK_TRY(f.required("subtype", s.subtype, read_text));
      VELK_TRY(f.optional("session_id", s.session_id, read_text));
      VELK_TRY(optional_list(f, "tools", s.tools));
      VELK_TRY(optional_list(f, "mcp_servers", s.mcp_servers));
      out.value = std::move(s);
      break;
    }
    case 1: {
      ClaudeCodeOutput::Assistant a;
      VELK_TRY(f.required("message", a.message, read_assistant_message));
      VELK_TRY(f.optional("session_id", a.session_id, read_text));
      out.value = std::move(a);
      break;
    }
    case 2: {
      ClaudeCodeOutput::User u;
      VELK_TRY(f.required("message", u.message, read_user_message));
      VELK_TRY(f.optional("session_id", u.session_id, read_text));
      out.value = std::move(u);
      break;
    }
    default: {
      ClaudeCodeOutput::Result r;
      // Any text is accepted here. Only "success" and "error" make the stdout reader announce the
      // end of a turn.
      VELK_TRY(f.required("subtype", r.subtype, read_text));
      VELK_TRY(f.optional("cost_usd", r.cost_usd, read_f64));
      VELK_TRY(f.optional("is_error", r.is_error, read_bool));
      VELK_TRY(f.optional("duration_ms", r.duration_ms, read_u64));
      VELK_TRY(f.optional("duration_api_ms", r.duration_api_ms, read_u64));
      VELK_TRY(f.optional("num_turns", r.num_turns, read_u32));
      VELK_TRY(f.optional("session_id", r.session_id, read_text));
      VELK_TRY(f.optional("usage", r.usage, read_usage));
      out.value = std::move(r);
      break;
    }
  }
  return out;
}

}  // namespace quorrel::services::claude_code
