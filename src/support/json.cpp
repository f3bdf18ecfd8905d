// Depth-limited non-recursive JSON parsing, lossy dumping and member text helpers.
#include "support/json.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/memory.hpp"
#include "support/text.hpp"

namespace support::json {

namespace {

// Turns JSON text into nlohmann values under limits on nesting and estimated memory, writes values
// back as text, and finds or swaps one top-level member's raw text without building the whole
// value. The parse functions end in parse_as, which feeds the library's parser events to a Builder
// and turns what it leaves behind into a Result. The raw-text functions share member_range, which
// scans bytes and calls parse only for a key with escapes. The member readers go through member,
// so a value that is not an object reads like one lacking the member.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

}  // namespace

std::string dump(const nlohmann::json& value) { return value.dump(-1, ' ', false, kReplace); }

void append_dump(std::string& out, const nlohmann::json& value) {
  // The serializer writes straight onto the end of `out`, where value.dump would first build a
  // separate string. It lives in the library's detail namespace, which is not public interface, so
  // check this call when the library is upgraded.
  nlohmann::detail::serializer<nlohmann::json> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace);
  writer.dump(value, false, false, 0);
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::json& value) { return value.dump(2, ' ', false, kReplace); }

void append_dump_pretty(std::string& out, const nlohmann::json& value, unsigned indent) {
  nlohmann::detail::serializer<nlohmann::json> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace);
  // The last argument is the indentation already in force. With `indent` 4, an object's members
  // start 6 spaces deep and its closing brace 4 deep.
  writer.dump(value, true, false, 2, indent);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Builds a value from the parser's events without recursion, counting the nesting as it goes
// so that a deep text is refused before anything deep exists.
constexpr std::size_t kShownToken = 40;

// The parser calls one method per event and stops at the first that returns false, so each refusal
// sets error_ before returning false. Containers are put into their parent when they open and
// filled there; stack_ holds the path of open ones, innermost last.
template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // The options are kept by reference and must outlive the builder.
  Builder(const ParseOptions& options, std::size_t max_value_bytes)
      : options_(options), max_value_bytes_(max_value_bytes) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  // The charge comes before the value is placed, so an oversized text is refused first. A 20-byte
  // string costs 48 + 20 + 17 = 85 bytes, plus a slot when it stands in an array.
  bool string(string_t& v) { return charge(kBoxed + heap_of(v)) && put(J(std::move(v))); }
  bool binary(binary_t& v) { return charge(kBoxed + v.size()) && put(J(std::move(v))); }

  bool start_object(std::size_t) { return open(nlohmann::detail::value_t::object); }
  bool start_array(std::size_t) { return open(nlohmann::detail::value_t::array); }

  bool key(string_t& k) {
    if (skipping_ > 0) return true;
    // The lookup is made only when an option needs it; in an ordered_json it is a linear scan over
    // the members so far.
    const bool watch = options_.refuse_duplicate_keys || !options_.note_repeated_keys.empty();
    if (watch && stack_.back().value->contains(k)) {
      if (options_.refuse_duplicate_keys) {
        error_ = fmt::format("duplicate field `{}`", k);
        return false;
      }
      // Each repeat is noted, so a key that occurs three times is listed twice.
      if (!options_.note_repeated_keys.empty()) stack_.back().repeats.push_back(k);
    }
    // place() uses key_ for the value that comes next. A nested object may overwrite it freely,
    // because that object was itself placed before its first key arrives.
    key_ = std::move(k);
    // A member is a tree node holding its key and its value.
    return charge(kMember + heap_of(key_));
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    // The token read last can be a whole long string; a few characters place the fault.
    constexpr std::string_view kLastRead = "; last read: '";
    // The extra 1 is the closing quote of the message, so a token of up to 40 bytes is shown
    // whole.
    if (const auto at = text.find(kLastRead);
        at != std::string_view::npos && text.size() - at > kLastRead.size() + kShownToken + 1) {
      const std::string_view token = text.substr(at + kLastRead.size());
      error_ = fmt::format("{}{}...'", text.substr(0, at + kLastRead.size()),
                           text::truncate_chars(token, kShownToken));
      return false;
    }
    error_ = std::string(text);
    return false;
  }

  J& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Estimated heap bytes, allocator overhead included: a string, array or object value holds
  // its contents in a box of its own; an array keeps up to twice its elements' room while it
  // grows; a text longer than the short-string buffer takes a block of its own.
  static constexpr std::size_t kBoxed = 48;
  static constexpr std::size_t kMember = 96;
  static constexpr std::size_t kArraySlot = 2 * sizeof(J);
  static std::size_t heap_of(const string_t& text) { return text.size() > 15 ? text.size() + 17 : 0; }

  // Adds to a running total that never goes down, so a value later replaced by a repeated key
  // still counts. The array slot is added here for every kind of element: with a 16-byte J, each
  // `0` in "[0,0]" costs 32 bytes for about 2 bytes of text.
  bool charge(std::size_t bytes) {
    if (skipping_ > 0) return true;
    if (!stack_.empty() && stack_.back().value->is_array()) bytes += kArraySlot;
    used_ += bytes;
    if (used_ <= max_value_bytes_) return true;
    error_ = too_large_error(max_value_bytes_);
    return false;
  }

  struct Frame {
    // Points into root_'s tree. It stays valid because only the innermost open container gains
    // elements, so no parent array reallocates while a child is open.
    J* value;
    std::vector<string_t> repeats;
  };

  bool open(nlohmann::detail::value_t type) {
    // Depth is counted before the skip test, so a root array that is only checked still obeys
    // max_depth. With a limit of 128, the 129th open bracket is refused.
    if (++depth_ > options_.max_depth) {
      error_ = too_deep_error(options_.max_depth);
      return false;
    }
    // Once the root array is skipped, skipping_ counts the containers open inside it, itself
    // included. For "[[1]]" it goes 1, 2, 1, 0, and the events in between build nothing.
    if (skipping_ > 0 ||
        (depth_ == 1 && options_.skip_root_array && type == nlohmann::detail::value_t::array)) {
      ++skipping_;
      return true;
    }
    // Charged before the push, so an array slot is counted when the parent is an array, not when
    // the new container is one.
    if (!charge(kBoxed + 16)) return false;
    J* made = place(J(type));
    stack_.push_back(Frame{made, {}});
    return true;
  }

  bool close() {
    --depth_;
    if (skipping_ > 0) {
      // The outermost skipped array has closed; the discarded value tells the caller that the text
      // was checked but not built.
      if (--skipping_ == 0) root_ = J(nlohmann::detail::value_t::discarded);
      return true;
    }
    Frame& frame = stack_.back();
    // The note is written once all members are in, so it replaces a member that already has that
    // name.
    if (!frame.repeats.empty()) {
      (*frame.value)[string_t(options_.note_repeated_keys)] = std::move(frame.repeats);
    }
    stack_.pop_back();
    return true;
  }

  bool put(J&& value) {
    // The charge(0) below is not idle: it adds the slot of a scalar inside an array. A scalar
    // member was already paid for by key().
    if (skipping_ > 0) return true;
    // Scalars live in their slot alone; boxed values were charged by their caller.
    if (!value.is_string() && !value.is_binary() && !charge(0)) return false;
    place(std::move(value));
    return true;
  }

  // Returns the value's address in its final place, which open() needs for its frame.
  J* place(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& parent = *stack_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated key finds its existing slot, so the last value wins and an ordered_json keeps the
    // key's first position.
    J& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  const ParseOptions& options_;
  const std::size_t max_value_bytes_;
  std::size_t used_ = 0;
  J root_;
  std::vector<Frame> stack_;
  string_t key_;
  int depth_ = 0;
  int skipping_ = 0;
  std::string error_;
};

template <class J>
Result<J> parse_as(std::string_view text, const ParseOptions& options) {
  // By default a text of 1 MiB may build a value of 8 + 16 = 24 MiB.
  const std::size_t most = options.max_value_bytes != 0
                              ? options.max_value_bytes
                              : text.size() * kValueBytesPerTextByte + kValueBytesFloor;
  // The pages of a large parse, built or refused, stay with malloc unless given back.
  struct GiveBack {
    std::size_t bytes;
    // give_back is declared before the builder and so destroyed after it: the release runs once
    // the builder has freed its memory.
    ~GiveBack() { memory::release_after(bytes); }
  } give_back{text.size()};
  Builder<J> builder(options, most);
  bool done = false;
  // bad_alloc derives from std::exception, so its handler must stay first; otherwise running out
  // of memory would be reported as invalid input.
  try {
    done = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    return Error("out of memory while parsing");
  } catch (const std::exception& e) {
    return Error(ErrorKind::invalid_input, e.what());
  }
  if (!done) return Error(ErrorKind::invalid_input, builder.error().empty() ? "parse error" : builder.error());
  // The parser takes a NUL byte for the end of input, so "{}\0rest" would pass whole; a raw
  // NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) {
    return Error(ErrorKind::invalid_input,
                 "parse error: syntax error while parsing value - invalid literal; last read: '<U+0000>'");
  }
  // root() returns a reference, so without the move the whole tree would be copied, recursing once
  // per level.
  return std::move(builder.root());
}

}  // namespace

std::string too_large_error(std::size_t max_value_bytes) {
  return fmt::format("the value would take more than {} bytes of memory", max_value_bytes);
}

std::string too_deep_error(int max_depth) {
  return fmt::format("nesting deeper than {} levels", max_depth);
}

Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options) {
  return parse_as<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options) {
  return parse_as<nlohmann::ordered_json>(text, options);
}

Result<nlohmann::json> parse_strict(std::string_view text) {
  ParseOptions options;
  options.refuse_duplicate_keys = true;
  return parse(text, options);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From the opening quote at `at`: the index just past the closing quote.
std::size_t past_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// From the first character of a value at `at`: the index just past it.
std::size_t past_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return past_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    // Both bracket kinds share one counter, which is enough for text that parse accepted, where
    // they pair up.
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        // Brackets inside strings must not count. The 1 is taken off because the loop's own step
        // adds it back.
        i = past_string(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  // A number, true, false or null has no closing mark, so it runs to the next comma, closing
  // bracket or blank.
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_blank(text[i]))
    ++i;
  return i;
}

}  // namespace

namespace {

// Where the value of the top-level member `key` lies in an object text (the last one when
// repeated); npos when there is none.
std::pair<std::size_t, std::size_t> member_range(std::string_view text, std::string_view key) {
  constexpr auto none = std::string_view::npos;
  std::pair<std::size_t, std::size_t> found{none, none};
  std::size_t i = 0;
  const auto skip_blank = [&] {
    while (i < text.size() && is_blank(text[i])) ++i;
  };
  skip_blank();
  if (i >= text.size() || text[i] != '{') return found;
  ++i;
  // Each turn reads one member. Anything unexpected, the closing brace included, ends the scan
  // with what was found so far.
  for (;;) {
    skip_blank();
    if (i >= text.size() || text[i] != '"') return found;
    const std::size_t key_end = past_string(text, i);
    std::string_view raw = text.substr(i, key_end - i);
    bool same = false;
    if (raw.find('\\') == std::string_view::npos) {
      same = raw.size() >= 2 && raw.substr(1, raw.size() - 2) == key;
    } else if (auto decoded = parse(raw); decoded.ok() && decoded->is_string()) {
      same = decoded->get_ref<const std::string&>() == key;
    }
    i = key_end;
    skip_blank();
    if (i >= text.size() || text[i] != ':') return found;
    ++i;
    skip_blank();
    const std::size_t value_end = past_value(text, i);
    // Later matches overwrite earlier ones, agreeing with the value the builder keeps. In
    // {"a":[1,"]"],"b":2} the key `a` gives the range 5 to 12, end excluded, which is [1,"]"].
    if (same) found = {i, value_end};
    i = value_end;
    skip_blank();
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

}  // namespace

std::string member_text(std::string_view text, std::string_view key) {
  const auto [begin, end] = member_range(text, key);
  // An empty result can only mean a missing member, since a JSON value has at least one character;
  // an empty string reads as two quotes.
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, end - begin));
}

void replace_member_text(std::string& text, std::string_view key, std::string_view value_text) {
  const auto [begin, end] = member_range(text, key);
  // The new text goes in unchecked and unquoted, so it must be JSON itself, a string with its
  // quotes. A missing member leaves the text as it was.
  if (begin != std::string_view::npos) text.replace(begin, end - begin, value_text);
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object` and is good only while that value lives and the member stays
  // in place.
  return it == object.end() ? nullptr : &*it;
}

std::uint64_t count_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // The parser stores whole numbers of at least 0 as unsigned; this branch serves values built in
  // code from signed integers. A float gives 0, even 3.0.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return 0;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string text_member_or(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->get<std::string>();
}

std::optional<std::string> trimmed_text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return text::trimmed(value->get_ref<const std::string&>());
}

}  // namespace support::json
