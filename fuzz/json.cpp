// The one parse that outside text goes through before it becomes JSON: it must read exactly
// what the JSON library reads, refuse only what is nested too deep, never throw, and find the
// text of a top-level member where the library finds its value.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "support/json.hpp"

namespace {

namespace sj = support::json;
using nlohmann::json;

// Deepest nesting of a text the library accepted: brackets outside strings, up to a NUL
// byte, where the library's reading ends.
int depth_of(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::uint8_t options_byte = in.byte();
  const std::string_view text = in.rest();

  const json reference = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The library stops at a NUL byte and would accept what comes before it; ours refuses a raw
  // NUL anywhere, as JSON does.
  const bool accepted = !reference.is_discarded() && text.find('\0') == std::string_view::npos;
  const int depth = accepted ? depth_of(text) : 0;

  auto parsed = sj::parse(text);
  if (parsed.ok()) {
    FUZZ_CHECK(accepted && depth <= sj::kMaxDepth);
    FUZZ_CHECK(*parsed == reference);
  } else {
    FUZZ_CHECK(!accepted || depth > sj::kMaxDepth);
    if (accepted) FUZZ_CHECK(parsed.error().message() == sj::too_deep_error());
  }

  auto ordered = sj::parse_ordered(text);
  FUZZ_CHECK(ordered.ok() == parsed.ok());
  if (ordered.ok()) FUZZ_CHECK(json(*ordered) == *parsed);

  auto strict = sj::parse_strict(text);
  if (strict.ok()) FUZZ_CHECK(parsed.ok() && *strict == *parsed);

  // The other options: a smaller depth, repeated keys noted, a top-level array only checked.
  sj::ParseOptions options;
  options.max_depth = options_byte % 8 + 1;
  options.note_repeated_keys = (options_byte & 0x10) != 0 ? "__repeated" : "";
  options.skip_root_array = (options_byte & 0x20) != 0;
  auto shaped = sj::parse(text, options);
  if (shaped.ok()) {
    FUZZ_CHECK(accepted && depth <= options.max_depth);
    const bool skipped = options.skip_root_array && reference.is_array();
    FUZZ_CHECK(shaped->is_discarded() == skipped);
    if (!skipped && options.note_repeated_keys.empty()) FUZZ_CHECK(*shaped == reference);
  } else {
    FUZZ_CHECK(!accepted || depth > options.max_depth);
  }

  // Members by their text, as replies echo them.
  if (parsed.ok() && parsed->is_object()) {
    for (const auto& [key, value] : parsed->items()) {
      const std::string member = sj::member_text(text, key);
      auto reread = sj::parse(member);
      FUZZ_CHECK(reread.ok());
      FUZZ_CHECK(*reread == value);
      std::string replaced(text);
      sj::replace_member_text(replaced, key, "[null]");
      auto after = sj::parse(replaced);
      FUZZ_CHECK(after.ok());
      FUZZ_CHECK((*after)[key] == json::array({nullptr}));
    }
  }
  return 0;
}
