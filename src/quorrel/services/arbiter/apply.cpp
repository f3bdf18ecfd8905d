// Splicing judged merged regions into a file's text, keeping its line endings.
#include "quorrel/services/arbiter/apply.hpp"
#include "support/text.hpp"

#include <algorithm>

namespace quorrel::services::arbiter::apply {

namespace {

using support::text::split_lines;

struct ArbiterSplicedLine {
  std::string_view text;
  std::string_view ending;  // "\r\n", "\n", or empty for merged code and a last line without one
};

// The lines of a text as support::lines cuts them, each with the line break it had.
std::vector<ArbiterSplicedLine> split_lines_with_endings(std::string_view text) {
  std::vector<ArbiterSplicedLine> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back({text, {}});
      break;
    }
    const bool crlf = nl > 0 && text[nl - 1] == '\r';
    out.push_back({text.substr(0, crlf ? nl - 1 : nl), text.substr(crlf ? nl - 1 : nl, crlf ? 2 : 1)});
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool region_less(const types::MergedRegion& a, const types::MergedRegion& b) {
  return a.start_line != b.start_line ? a.start_line < b.start_line : a.end_line < b.end_line;
}

}  // namespace

std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> normalize_ranges(
    const std::vector<std::vector<std::int32_t>>& ranges) {
  if (ranges.empty()) return std::nullopt;
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  for (const auto& r : ranges) {
    if (r.empty()) return std::nullopt;
    pairs.emplace_back(r.front(), r.back());
  }
  std::stable_sort(pairs.begin(), pairs.end());
  return pairs;
}

std::optional<std::vector<types::MergedRegion>> draftable_regions(const std::vector<types::MergedRegion>& regions,
                                                                  const std::vector<std::vector<std::int32_t>>& ranges) {
  if (regions.empty()) return std::nullopt;
  auto pairs = normalize_ranges(ranges);
  if (!pairs) return std::nullopt;
  std::vector<types::MergedRegion> sorted = regions;
  std::stable_sort(sorted.begin(), sorted.end(), region_less);
  if (sorted.size() != pairs->size()) return std::nullopt;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].start_line != (*pairs)[i].first || sorted[i].end_line != (*pairs)[i].second) return std::nullopt;
  }
  return sorted;
}

std::optional<std::string> splice_regions(std::string_view text, std::vector<types::MergedRegion> regions) {
  if (regions.empty()) return std::nullopt;
  std::stable_sort(regions.begin(), regions.end(), region_less);
  for (std::size_t i = 0; i + 1 < regions.size(); ++i) {
    if (regions[i].end_line >= regions[i + 1].start_line) return std::nullopt;
  }
  const auto lines = split_lines_with_endings(text);
  const std::int64_t n = static_cast<std::int64_t>(lines.size());
  // Merged lines take the file's first line ending; every other line keeps its own.
  const std::string_view eol = !lines.empty() && lines.front().ending == "\r\n" ? "\r\n" : "\n";
  std::vector<ArbiterSplicedLine> out;
  std::int64_t c = 0;
  for (const auto& r : regions) {
    const std::int64_t s = r.start_line < 2 ? 0 : std::int64_t{r.start_line} - 1;
    const std::int64_t e = std::min<std::int64_t>(r.end_line, n);
    for (std::int64_t i = c; i < s && i < n; ++i) out.push_back(lines[static_cast<std::size_t>(i)]);
    for (auto code_line : split_lines(r.merged_code)) out.push_back({code_line, {}});
    c = std::max({c, s, e});
  }
  for (std::int64_t i = c; i < n; ++i) out.push_back(lines[static_cast<std::size_t>(i)]);

  // A last line keeps the file's lack of a final line feed; a line without an ending that is
  // no longer last gets one.
  const bool final_break = !text.empty() && text.back() == '\n';
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    joined += out[i].text;
    if (i + 1 == out.size() && !final_break) break;
    joined += out[i].ending.empty() ? eol : out[i].ending;
  }
  return joined;
}

}  // namespace quorrel::services::arbiter::apply
