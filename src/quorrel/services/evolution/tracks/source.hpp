// The inputs of an evolution track build, read from the cloud service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/evolution/tracks/types.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

// Reading a track build's inputs: the readers skip what does not qualify; the fetches fail
// only when the cloud client does.
namespace quorrel::services::evolution::tracks::source {

using support::Result;
using types::SourceDecision;
using types::SourceIntent;
using types::Track;

inline constexpr std::size_t DECISION_PAGE = 100;

std::vector<std::string> str_array(const nlohmann::json& value);
std::optional<SourceIntent> map_intent(const nlohmann::json& value);
// Nothing for a decision that is no turning point.
std::optional<SourceDecision> map_decision(const nlohmann::json& value);
std::optional<Track> map_track(const nlohmann::json& value);

// Oldest first.
Result<std::vector<SourceIntent>> fetch_intents(api::ApiService& api, const std::string& origin);
// The turning points, oldest first.
Result<std::vector<SourceDecision>> fetch_decisions(api::ApiService& api, const std::string& origin);
// The stored tracks.
Result<std::vector<Track>> fetch_catalog(api::ApiService& api, const std::string& origin);

// Every decision object of the origin, in pages of 100.
Result<std::vector<nlohmann::json>> list_all_decisions(api::ApiService& api, const std::string& origin);

}  // namespace quorrel::services::evolution::tracks::source
