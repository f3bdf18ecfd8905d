// Reading git's unified diff: section headers and the paths they name, hunk headers, and
// readers that take a section's lines one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/diff/diff_service.hpp"
#include "support/lines.hpp"

namespace quorrel::services::diff::sections {

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A whole field that is either git's C-style quoted name or the raw rest of the line; none
// when the quoting is malformed.
std::optional<std::string> unquote_field(std::string_view field);

// git's C-style quoted form of a name, quotes included, with every byte outside printable
// ASCII written as an octal escape: "latin\351.txt".
std::string quote_name(std::string_view raw);

// The file path a name is listed under: the name itself when it is UTF-8, else its quoted
// form (as is a UTF-8 name that reads as a quoted one), so that two files never share one.
std::string file_path_name(std::string raw);

struct HeaderPath {
  std::string path;
  // True when the header alone cannot say which file it stands for (unquoted names holding
  // " b/" more than once); the section's own lines then decide.
  bool ambiguous = false;
};

// The file path named by a "diff --git" line, or none when the line is not a section header.
std::optional<HeaderPath> header_path(std::string_view line);

// For a header that could not tell: the name after "rename to"/"copy to", on "+++ b/", or on
// "--- a/" of a deleted file. `lines` are the section's, its header first; nothing past the
// first hunk or binary data is read.
std::optional<std::string> path_from_section(const std::vector<std::string_view>& lines);

std::optional<std::int32_t> read_i32(std::string_view digits);
std::int32_t saturate(std::int64_t v);

struct HunkHeader {
  std::string_view old_start;
  std::string_view new_start;
};

// Leftmost match of "@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@" in the line.
std::optional<HunkHeader> find_hunk_header(std::string_view line);

// The change blocks of one section, its lines handed over one at a time.
class BlockReader {
 public:
  void line(std::string_view line);
  const std::vector<BlockChange>& blocks() const { return blocks_; }
  std::vector<BlockChange> take() { return std::move(blocks_); }

 private:
  std::vector<BlockChange> blocks_;
  std::int64_t c_ = 0;
  bool in_block_ = true;  // the first change line before any hunk starts no block
  bool hunk_seen_ = false;
};

// One added line of a section and its number in the new file.
struct NewLineContent {
  std::string content;
  std::int32_t line = 0;
};

// The added lines of one section, its lines handed over one at a time.
class AddedLineReader {
 public:
  void line(std::string_view line);
  const std::vector<NewLineContent>& lines() const { return lines_; }

 private:
  std::vector<NewLineContent> lines_;
  std::int64_t counter_ = 0;
  bool hunk_seen_ = false;
};

// For each intent whose recorded lines match added lines: its id and those lines' numbers.
// An empty array when none match.
nlohmann::json intent_ranges(const std::vector<NewLineContent>& lines,
                             const file_state::FileIntentHistory& history);

// Walks the diff section by section: f(path, section text). The text is a view into the diff,
// byte for byte: a carriage return before a line feed is part of a CRLF file's line and must
// reach the teammate, so lines are cut without it only where headers are matched.
template <typename F>
void for_each_section(std::string_view diff, F&& f) {
  std::optional<HeaderPath> current;
  std::size_t begin = 0;  // the section's first byte
  std::size_t end = 0;    // just past its last line, without the line feed
  auto finish = [&] {
    if (!current) return;
    const std::string_view raw = diff.substr(begin, end - begin);
    std::string path = current->path;
    if (current->ambiguous) {
      std::vector<std::string_view> lines;
      support::lines::Reader reader(raw);
      while (const auto line = reader.next()) lines.push_back(*line);
      if (auto better = path_from_section(lines)) path = std::move(*better);
    }
    f(std::move(path), raw);
  };
  support::lines::Reader reader(diff);
  while (const auto line = reader.next()) {
    const std::size_t at = static_cast<std::size_t>(line->data() - diff.data());
    if (auto header = header_path(*line)) {
      finish();
      current = std::move(header);
      begin = at;
    }
    if (current) {
      end = at + line->size();
      if (end < diff.size() && diff[end] == '\r') ++end;
    }
  }
  finish();
}

}  // namespace quorrel::services::diff::sections
