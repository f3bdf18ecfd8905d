// The completion gate for overlaps with a live peer's edits.
#pragma once

// Live peer overlaps at completion: the gate that holds a completion until they are resolved.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}

namespace quorrel::services::intents::completion {

using ResolvedRanges = std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::int32_t, std::int32_t>>>;

// A non-empty array whose first and last elements are integers of 32 bits; larger numbers
// are no lines and give nothing.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_range(const nlohmann::json& value);

// The live overlaps of the repository; empty when the query fails.
nlohmann::json query_completion_collisions(const services::repo::RepoService& repo, services::api::ApiService& api,
                                           const std::string& origin);

// (peer, file) -> ranges resolved by the intent's recorded decisions.
ResolvedRanges resolved_ranges_from(const nlohmann::json& decision_reply);

// The collisions (with their files) that no resolved range covers.
nlohmann::json filter_unresolved_collisions(const nlohmann::json& collisions, const ResolvedRanges& resolved);

// The gate: the collisions that remain unresolved for the intent.
nlohmann::json unresolved_completion_collisions(const services::repo::RepoService& repo, services::api::ApiService& api,
                                                const std::string& intent_id, const std::string& origin);

extern const char* const kResolutionRequiredMessage;

}  // namespace quorrel::services::intents::completion
