// Recovery of JSON from model replies: fences, cuts, salvaged arrays, bracket checks.
#include "support/llm_json.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support/text.hpp"

namespace support::llm_json {

namespace {

constexpr std::string_view kFence = "```";

// Calls on(i, c) for each byte from `from` on that stands outside a JSON string (the quotes
// themselves excluded) until it answers true. True when the walk ended inside a string.
template <typename F>
bool walk_outside_strings(std::string_view text, std::size_t from, F&& on) {
  bool in_string = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (on(i, c)) {
      return false;
    }
  }
  return in_string;
}

class Attempt {
 public:
  explicit Attempt(const Accept& accept) : accept_(accept) {}

  bool operator()(std::string_view text) const {
    auto parsed = json::parse(text);
    return parsed.ok() && accept_(*parsed);
  }

 private:
  const Accept& accept_;
};

// From the first `open` through the last `close`.
bool try_cut(std::string_view text, char open, char close, const Attempt& attempt) {
  const auto first = text.find(open);
  const auto last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return false;
  return attempt(text.substr(first, last - first + 1));
}

// An array cut off inside an element: the elements (objects) that closed, as an array.
bool try_salvage(std::string_view text, const Attempt& attempt) {
  const auto first = text.find('[');
  if (first == std::string_view::npos) return false;
  int depth = 0;
  std::size_t end = std::string_view::npos;
  walk_outside_strings(text, first, [&](std::size_t i, char c) {
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) end = i;
      --depth;
    }
    return false;
  });
  if (end == std::string_view::npos) return false;
  std::string closed(text.substr(first, end - first + 1));
  closed += ']';
  return attempt(closed);
}

}  // namespace

std::string unfenced(std::string_view reply) {
  const std::string_view text = support::text::trim(reply);
  if (!text.starts_with(kFence)) return std::string(text);
  std::vector<std::string_view> lines = support::text::split_lines(text);
  lines.erase(lines.begin());
  bool closed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // No line of JSON can begin with backquotes, so this is the closing fence.
    if (support::text::trim(lines[i]).starts_with(kFence)) {
      lines.resize(i);
      closed = true;
      break;
    }
  }
  if (!closed && !lines.empty() && lines.back().ends_with(kFence)) {
    lines.back().remove_suffix(kFence.size());
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<Reading> read(std::string_view text, Recovery recovery, const Accept& accept) {
  const Attempt attempt(accept);
  if (attempt(text)) return Reading::whole;
  if (recovery == Recovery::object_cut) {
    if (try_cut(text, '{', '}', attempt)) return Reading::object_cut;
    return std::nullopt;
  }
  if (text.find('[') < text.find('{')) {
    if (try_cut(text, '[', ']', attempt)) return Reading::array_cut;
    // Before any object cut, which would answer with the first element alone.
    if (try_salvage(text, attempt)) return Reading::salvaged_array;
    if (try_cut(text, '{', '}', attempt)) return Reading::object_cut;
  } else {
    if (try_cut(text, '{', '}', attempt)) return Reading::object_cut;
    if (try_cut(text, '[', ']', attempt)) return Reading::array_cut;
    if (try_salvage(text, attempt)) return Reading::salvaged_array;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> read_value(std::string_view reply, Recovery recovery) {
  std::optional<nlohmann::json> out;
  read(unfenced(reply), recovery, [&out](const nlohmann::json& document) {
    out = document;
    return true;
  });
  return out;
}

bool is_balanced(std::string_view text) {
  long depth = 0;
  const bool open_string = walk_outside_strings(text, 0, [&depth](std::size_t, char c) {
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) return true;
    }
    return false;
  });
  return depth == 0 && !open_string;
}

std::optional<std::string_view> bracketed(std::string_view text, std::size_t start) {
  if (start >= text.size() || (text[start] != '{' && text[start] != '[')) return std::nullopt;
  const char open = text[start];
  const char close = open == '{' ? '}' : ']';
  int depth = 1;
  std::size_t end = std::string_view::npos;
  walk_outside_strings(text, start + 1, [&](std::size_t i, char c) {
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      end = i;
      return true;
    }
    return false;
  });
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start + 1);
}

}  // namespace support::llm_json
