// Trying the readings of a model reply until one yields the wanted JSON document.
#include "quorrel/services/inference/json_response.hpp"

#include <spdlog/spdlog.h>

#include "support/llm_json.hpp"
#include "support/text.hpp"

namespace quorrel::services::inference::analyzer {

namespace {

// Bounds how much of an unreadable reply reaches the log.
constexpr std::size_t kLoggedBytes = 500;

}  // namespace

bool extract_json_response(std::string_view reply,
                           const std::function<bool(const nlohmann::json&)>& accept) {
  using support::llm_json::Reading;
  const std::string candidate = support::llm_json::unfenced(reply);
  // The document is handed over through `accept` while reading, so only the kind of reading comes
  // back here, and it is empty when none was accepted.
  const auto reading = support::llm_json::read(candidate, support::llm_json::Recovery::all, accept);
  if (reading == Reading::whole) return true;
  spdlog::warn("JSON parse failed, attempting recovery...");
  if (reading == Reading::salvaged_array) {
    spdlog::warn("JSON parse: recovered partial array (response was truncated)");
  }
  // Any reading other than the whole candidate still counts as success, but leaves the recovery
  // warning in the log.
  if (reading) return true;
  spdlog::error("Failed to parse LLM JSON response: {}...",
                support::text::truncate_bytes(candidate, kLoggedBytes));
  return false;
}

}  // namespace quorrel::services::inference::analyzer
