// Reading git's unified diff: quoted names, section headers, hunk headers, change blocks and
// added lines.
#include "quorrel/services/diff/sections.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/crypto.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::diff::sections {

namespace {

// Reads git's C-style quoted name starting at text[pos] == '"'. Returns the unquoted bytes and
// moves pos past the closing quote; none when the quoting is malformed.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const char c = text[i];
    // pos moves only here, on success, so a caller that gets none still has its old position.
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    switch (e) {
      case 'a': out += '\a'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'v': out += '\v'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      default: break;
    }
    // An octal escape needs all three digits, and the first stops at 3 so that the value fits one
    // byte. For \303 the sum is 3*64 + 0*8 + 3 = 195, the byte 0xC3.
    if (e >= '0' && e <= '3' && i + 3 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '7' &&
        text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>(((e - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
      i += 4;
      continue;
    }
    // Any other escape, a shorter octal one included, rejects the whole name rather than passing
    // it on half decoded.
    return std::nullopt;
  }
  return std::nullopt;
}

// None comes back for a missing name, a different prefix, or nothing after the prefix, so a name
// that gets through is never empty.
std::optional<std::string> strip_prefix(std::optional<std::string> name, std::string_view prefix) {
  if (!name || !starts_with(*name, prefix) || name->size() <= prefix.size()) return std::nullopt;
  return name->substr(prefix.size());
}

std::optional<std::string> strip_b(std::optional<std::string> name) { return strip_prefix(std::move(name), "b/"); }

// The name on a "---" or "+++" line: git ends an unquoted name that holds a blank with a tab.
std::optional<std::string> file_line_name(std::string_view field, std::string_view prefix) {
  // git quotes a name that itself holds a tab, so a tab at the end of an unquoted field is the
  // terminator and not part of the name.
  if (!field.empty() && field.front() != '"' && field.back() == '\t') field.remove_suffix(1);
  return strip_prefix(unquote_field(field), prefix);
}

// Where a section's own lines stop naming the file: its first hunk, or binary data.
bool ends_file_lines(std::string_view line) {
  return starts_with(line, "@@") || starts_with(line, "Binary files ") || line == "GIT binary patch";
}

}  // namespace

// The reverse of read_quoted: each escape written here is one it reads back to the same byte.
std::string quote_name(std::string_view raw) {
  std::string out = "\"";
  for (const char c : raw) {
    // char may be signed; without this cast a byte from 0x80 up would be negative, and both the
    // range test and the octal digits would come out wrong.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    // Always three digits, as read_quoted demands: 0xC3 is 195, which gives 3, 0 and 3, written
    // \303.
    if (b < 0x20 || b >= 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string file_path_name(std::string raw) {
  // A UTF-8 name goes as it is, unless it reads as a quoted name itself: quoting that one
  // too keeps every quoted form for one name alone.
  const bool reads_quoted = starts_with(raw, "\"") && unquote_field(raw).has_value();
  // A name whose own characters are "x", quotes included, would unquote to x, so it is quoted
  // again to keep it apart from a file really called x. A name with only an opening quote does not
  // unquote and stays as it is.
  if (support::utf8::is_valid(raw) && !reads_quoted) return raw;
  return quote_name(raw);
}

// An unquoted field is returned unchanged, even when empty. A quoted one must fill the whole
// field: text after the closing quote gives none.
std::optional<std::string> unquote_field(std::string_view field) {
  if (field.empty() || field.front() != '"') return std::string(field);
  std::size_t pos = 0;
  auto name = read_quoted(field, pos);
  if (!name || pos != field.size()) return std::nullopt;
  return name;
}

// Yields the new name, in the form file_path_name gives it. The flag beside it is true when the
// line could be split in more than one way and the name is only a guess.
std::optional<HeaderPath> header_path(std::string_view line) {
  constexpr std::string_view kPrefix = "diff --git ";
  if (!starts_with(line, kPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kPrefix.size());
  // Quoted names end where their quotes do: the header alone names the file.
  const auto exact = [](std::string name) { return HeaderPath{file_path_name(std::move(name)), false}; };

  // The closing quote fixes where the old name ends, so whatever follows the blank is the new
  // name, quoted or plain.
  if (starts_with(rest, "\"a/")) {
    std::size_t pos = 0;
    auto a = read_quoted(rest, pos);
    if (a && pos < rest.size() && rest[pos] == ' ') {
      if (auto b = strip_b(unquote_field(rest.substr(pos + 1)))) return exact(std::move(*b));
    }
  }
  if (starts_with(rest, "a/") && !rest.empty() && rest.back() == '"') {
    // Plain old name, quoted new name.
    for (std::size_t at = rest.rfind(" \"b/"); at != std::string_view::npos && at > 2;
         at = rest.rfind(" \"b/", at - 1)) {
      // A candidate counts only if its quoted text ends exactly at the end of the line; otherwise
      // the search goes on to the left.
      if (auto b = strip_b(unquote_field(rest.substr(at + 1)))) return exact(std::move(*b));
      if (at == 0) break;
    }
  }
  if (!starts_with(rest, "a/")) return std::nullopt;
  // Unquoted names: with one " b/" the line splits one way only. With more, one line stands
  // for several files ("a/u b/u b/u b/u" is a change of "u b/u" and a rename of "u" to
  // "u b/u b/u"): the section's own lines decide, the guess here holds when they say nothing.
  const std::size_t at = rest.rfind(" b/");
  // Both names need at least one character: "a/x" puts the separator at 3 or later, and something
  // must follow " b/".
  if (at == std::string_view::npos || at < 3 || at + 3 >= rest.size()) return std::nullopt;
  const bool one_way = rest.find(" b/") == at;
  // A file that keeps its name: "a/P b/P".
  if (!one_way && rest.size() % 2 == 1) {
    // Two equal names of length n plus the blank make 2n + 1 characters, hence the odd size. "a/u
    // b/u b/u b/u" has 15, so the blank is at 7 and both halves name "u b/u".
    const std::size_t half = rest.size() / 2;
    const std::string_view a = rest.substr(0, half);
    const std::string_view b = rest.substr(half + 1);
    if (rest[half] == ' ' && starts_with(b, "b/") && a.substr(2) == b.substr(2) && a.size() > 2) {
      return HeaderPath{file_path_name(std::string(b.substr(2))), true};
    }
  }
  return HeaderPath{file_path_name(std::string(rest.substr(at + 3))), !one_way};
}

// Expects the lines of a single section with its "diff" header first, which the loop skips. None
// means that these lines name no file, as with a bare mode change.
std::optional<std::string> path_from_section(const std::vector<std::string_view>& lines) {
  std::optional<std::string> old_name;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Must come before the name checks: inside a hunk, a removed line "-- a/x" shows up as "---
    // a/x" and would be taken for a file name.
    if (ends_file_lines(line)) break;
    for (std::string_view key : {"rename to ", "copy to "}) {
      if (starts_with(line, key)) {
        if (auto name = unquote_field(line.substr(key.size())); name && !name->empty()) {
          return file_path_name(std::move(*name));
        }
      }
    }
    // Kept until the "+++" line, which follows it and shows whether the old name is needed.
    // "/dev/null" lacks the "a/" prefix and leaves none.
    if (starts_with(line, "--- ")) old_name = file_line_name(line.substr(4), "a/");
    if (starts_with(line, "+++ ")) {
      // A deleted file is named by its old name.
      if (line == "+++ /dev/null") return old_name ? std::optional(file_path_name(std::move(*old_name))) : std::nullopt;
      if (auto name = file_line_name(line.substr(4), "b/")) return file_path_name(std::move(*name));
    }
  }
  return std::nullopt;
}

// The whole text must be one number in range: empty text, trailing characters or 2147483648 give
// none, and the caller picks the fallback.
std::optional<std::int32_t> read_i32(std::string_view digits) {
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Returns the two start numbers as text, so each reader decides what an overflowing one means. "@@
// -12,3 +14,5 @@ f" gives "12" and "14".
std::optional<HunkHeader> find_hunk_header(std::string_view line) {
  auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return line.substr(start, i - start);
  };
  auto optional_count = [&](std::size_t& i) {
    // git leaves out a count of 1, as in "@@ -5 +5 @@". A comma without digits is not consumed, so
    // the literal check that follows fails.
    if (i < line.size() && line[i] == ',') {
      std::size_t j = i + 1;
      if (!digits(j).empty()) i = j;
    }
  };
  for (std::size_t at = line.find("@@ -"); at != std::string_view::npos; at = line.find("@@ -", at + 1)) {
    std::size_t i = at + 4;
    const std::string_view old_start = digits(i);
    if (old_start.empty()) continue;
    optional_count(i);
    if (line.substr(i, 2) != " +") continue;
    i += 2;
    const std::string_view new_start = digits(i);
    if (new_start.empty()) continue;
    optional_count(i);
    if (line.substr(i, 3) != " @@") continue;
    return HunkHeader{old_start, new_start};
  }
  return std::nullopt;
}

void BlockReader::line(std::string_view line) {
  const std::string_view p = line.substr(0, 3);
  // Before the first hunk "---" and "+++" name files; after it they are changed lines that begin
  // with "--" or "++" and must be counted. This method never clears hunk_seen_, so it suits one
  // file section per reader.
  if (p == "ind" || (!hunk_seen_ && (p == "---" || p == "+++"))) return;
  if (p == "@@ ") {
    if (auto header = find_hunk_header(line)) {
      c_ = read_i32(header->old_start).value_or(0);
      // A new hunk always starts a new block, even when the previous hunk ended in a change.
      in_block_ = false;
      hunk_seen_ = true;
    }
    return;
  }
  if (!line.empty() && (line.front() == '-' || line.front() == '+')) {
    // Neighbouring removed and added lines share one block, so a replacement is one entry. After
    // "@@ -10,3 +10,4 @@" and one context line, the block starts at 11.
    if (!in_block_) {
      blocks_.push_back(BlockChange{saturate(c_), 0, 0});
      in_block_ = true;
    }
    if (!blocks_.empty()) {
      BlockChange& last = blocks_.back();
      // Removals count downwards: two removed and three added lines give -2 and 3.
      if (line.front() == '-') {
        last.removed = saturate(static_cast<std::int64_t>(last.removed) - 1);
      } else {
        last.added = saturate(static_cast<std::int64_t>(last.added) + 1);
      }
    }
    ++c_;
    return;
  }
  in_block_ = false;
  ++c_;
}

void AddedLineReader::line(std::string_view line) {
  if (starts_with(line, "diff --git") || starts_with(line, "index ")) return;
  if (!hunk_seen_ && (starts_with(line, "---") || starts_with(line, "+++"))) return;
  if (starts_with(line, "@@")) {
    hunk_seen_ = true;
    // Numbering follows the new file. After "+7,4" and one context line, an added line is recorded
    // as 8.
    if (auto header = find_hunk_header(line)) counter_ = read_i32(header->new_start).value_or(1);
    return;
  }
  if (starts_with(line, "+")) {
    lines_.push_back({std::string(line.substr(1)), saturate(counter_)});
    ++counter_;
    return;
  }
  if (starts_with(line, "-") || starts_with(line, "\\")) return;
  ++counter_;
}

// Lines are matched by content and not by position: the hash is taken over the trimmed text, so a
// change of indentation still matches, and equal lines share their intents. The history's index
// has to be keyed by the same hash.
nlohmann::json intent_ranges(const std::vector<NewLineContent>& lines,
                             const file_state::FileIntentHistory& history) {
  nlohmann::json out = nlohmann::json::array();
  if (lines.empty()) return out;
  const auto index = history.get_intents_by_line_hash();
  if (index.empty()) return out;
  // The ordered map and set sort the output by intent and line number and drop repeated numbers.
  std::map<std::string, std::set<std::int32_t>> by_intent;
  for (const auto& l : lines) {
    const auto it = index.find(support::crypto::sha256_hex(support::text::trim(l.content)));
    if (it == index.end()) continue;
    for (const auto& intent : it->second) by_intent[intent].insert(l.line);
  }
  for (const auto& [intent, numbers] : by_intent) {
    out.push_back(nlohmann::json{{"intentId", intent},
                                 {"lines", std::vector<std::int32_t>(numbers.begin(), numbers.end())}});
  }
  return out;
}

}  // namespace quorrel::services::diff::sections
