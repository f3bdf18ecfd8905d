// Line reader that cuts text at line feeds, dropping a carriage return before them.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

namespace support::lines {

// How a text is cut into lines. A line ends at "\n"; a "\r" just before that "\n" belongs to
// the line break. A lone "\r" (one not followed by "\n", also at the very end) stays in the
// line. A final "\n" does not start an empty last line, and an empty text has no line.
struct Options {
  // Whether text after the last "\n" is a line. Off for a file another process is still
  // appending to, whose last piece may be half written.
  bool unterminated_last = true;
};

// Reads the lines of a text one at a time, without copying.
class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {}) : rest_(text), options_(options) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      if (!options_.unterminated_last) return std::nullopt;
      return std::exchange(rest_, std::string_view());
    }
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
  Options options_;
};

// All lines of the text, as the Reader gives them.
std::vector<std::string_view> split(std::string_view text, Options options = {});

}  // namespace support::lines
