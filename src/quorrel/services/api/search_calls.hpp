// Cloud search of intents and decisions, and lookup of a decision by id prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::services::api {

class ApiService;

// The body of POST /search: origin, query and activeFiles always, the limits and the
// threshold only when given (the cloud service applies its own otherwise).
nlohmann::json search_body(const std::string& origin, const std::string& query,
                           const std::vector<std::string>& active_files,
                           std::optional<std::uint32_t> max_intents,
                           std::optional<std::uint32_t> max_decisions,
                           std::optional<double> min_score);

// POST /search for one origin; the reply's JSON value unchanged.
support::Result<nlohmann::json> search_context(ApiService& api, const std::string& origin,
                                               const std::string& query,
                                               const std::vector<std::string>& active_files,
                                               std::optional<std::uint32_t> max_intents,
                                               std::optional<std::uint32_t> max_decisions,
                                               std::optional<double> min_score);

// GET /decisions/by-prefix/{prefix}?origin={origin}: the reply's `decision` when it is there
// and not null. A failure is logged at debug level and answers none.
std::optional<nlohmann::json> find_decision_by_prefix(ApiService& api, const std::string& origin,
                                                      const std::string& prefix);

}  // namespace quorrel::services::api
