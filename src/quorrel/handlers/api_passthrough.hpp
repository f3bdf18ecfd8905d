// Helpers for handlers that pass a client's request on to the cloud service almost unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

// Helpers of the request handlers that hand a client's request to the cloud service almost
// unchanged. Their actions answer failures inside the reply data ({"error", "success": false}),
// never as the envelope's `err`, so such clients always receive a normal reply.
namespace quorrel::handlers::api_passthrough {

inline constexpr const char* NOT_AUTHENTICATED = "Not authenticated. Sign in to Velk Code and retry.";

// Sends `method` `path` (below the API base, with its query; callers encode what they put
// in it) with the optional body and answers the cloud reply's value. Signed out: nothing is
// sent. A failure is "API {method} failed: {error}", with the failure's kind. Blocks until the
// call is done.
support::Result<nlohmann::json> passthrough(services::api::ApiService& api, std::string_view method,
                                            std::string_view path,
                                            const std::optional<nlohmann::json>& body = std::nullopt);

// The member's text when it is non-empty text, else "action requires '{}'".
support::Result<std::string> require_str(const nlohmann::json& data, std::string_view name);

// A copy of the object `data` without the named members; an empty object for other values.
nlohmann::json body_without(const nlohmann::json& data, const std::vector<std::string>& names);

}  // namespace quorrel::handlers::api_passthrough
