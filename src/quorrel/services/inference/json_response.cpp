#include "quorrel/services/inference/json_response.hpp"

#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/clustering/llm_json.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::inference::analyzer {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::size_t kLoggedBytes = 500;

class Attempt {
 public:
  explicit Attempt(const std::function<bool(const nlohmann::json&)>& accept) : accept_(accept) {}

  bool operator()(std::string_view text) const {
    auto parsed = support::json::parse(text);
    return parsed.ok() && accept_(*parsed);
  }

 private:
  const std::function<bool(const nlohmann::json&)>& accept_;
};

// From the first `open` through the last `close`.
bool try_cut(std::string_view candidate, char open, char close, const Attempt& attempt) {
  const auto first = candidate.find(open);
  const auto last = candidate.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return false;
  return attempt(candidate.substr(first, last - first + 1));
}

// An array cut off inside an element: keep the elements (objects) that closed.
bool try_salvage(std::string_view candidate, const Attempt& attempt) {
  const auto first = candidate.find('[');
  if (first == std::string_view::npos) return false;
  bool in_string = false;
  int depth = 0;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = first; i < candidate.size(); ++i) {
    const char c = candidate[i];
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
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) end = i;
      --depth;
    }
  }
  if (end == std::string_view::npos) return false;
  std::string text(candidate.substr(first, end - first + 1));
  text += ']';
  if (!attempt(text)) return false;
  spdlog::warn("JSON parse: recovered partial array (response was truncated)");
  return true;
}

}  // namespace

bool extract_json_response(std::string_view reply,
                           const std::function<bool(const nlohmann::json&)>& accept) {
  const std::string_view trimmed = support::text::trim(reply);
  const std::string candidate = trimmed.size() >= kFence.size() && trimmed.substr(0, kFence.size()) == kFence
                                    ? clustering::strip_code_fence(trimmed)
                                    : std::string(trimmed);
  const Attempt attempt(accept);
  if (attempt(candidate)) return true;

  spdlog::warn("JSON parse failed, attempting recovery...");
  if (try_cut(candidate, '[', ']', attempt)) return true;
  // An array that was cut off is salvaged before any object cut, which would otherwise
  // answer with its first element alone.
  const std::string_view lead = support::text::trim(candidate);
  if (!lead.empty() && lead.front() == '[') {
    if (try_salvage(candidate, attempt)) return true;
    if (try_cut(candidate, '{', '}', attempt)) return true;
  } else {
    if (try_cut(candidate, '{', '}', attempt)) return true;
    if (try_salvage(candidate, attempt)) return true;
  }
  spdlog::error("Failed to parse LLM JSON response: {}...",
                support::text::truncate_bytes(candidate, kLoggedBytes));
  return false;
}

}  // namespace quorrel::services::inference::analyzer
