#include "quorrel/services/clustering/llm_json.hpp"

#include <vector>

#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::clustering {

namespace {

constexpr std::string_view kFence = "```";

bool starts_with_fence(std::string_view text) {
  return text.size() >= kFence.size() && text.substr(0, kFence.size()) == kFence;
}

}  // namespace

std::string strip_code_fence(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  // A text ending in a line feed has no empty last line.
  if (lines.size() > 1 && lines.back().empty() && text.back() == '\n') lines.pop_back();
  lines.erase(lines.begin());
  if (!lines.empty() && support::text::trim(lines.back()) == kFence) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<nlohmann::json> extract_json_object(std::string_view reply) {
  const std::string_view trimmed = support::text::trim(reply);
  const std::string body = starts_with_fence(trimmed) ? strip_code_fence(trimmed) : std::string(trimmed);
  if (auto whole = support::json::parse(body); whole.ok()) return std::move(whole).value();
  const auto first = body.find('{');
  const auto last = body.rfind('}');
  if (first == std::string::npos || last == std::string::npos || first >= last) return std::nullopt;
  if (auto cut = support::json::parse(std::string_view(body).substr(first, last - first + 1));
      cut.ok()) {
    return std::move(cut).value();
  }
  return std::nullopt;
}

}  // namespace quorrel::services::clustering
