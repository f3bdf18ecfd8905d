// Cloud search calls: the search body, search by origin and decision lookup by prefix.
#include "quorrel/services/api/search_calls.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/text.hpp"

namespace quorrel::services::api {

using nlohmann::json;

// Builds the JSON body that search_context posts. The origin, query and file list are always
// present, and an empty file list is sent as an empty array.
json search_body(const std::string& origin, const std::string& query,
                 const std::vector<std::string>& active_files, std::optional<std::uint32_t> max_intents,
                 std::optional<std::uint32_t> max_decisions, std::optional<double> min_score) {
  json body = json::object();
  body["origin"] = origin;
  body["query"] = query;
  body["activeFiles"] = active_files;
  // Each limit is tested for presence, not for its value: a limit of 0 is sent as 0, while an
  // unset one leaves its key out entirely instead of sending null.
  if (max_intents) body["maxIntents"] = *max_intents;
  if (max_decisions) body["maxDecisions"] = *max_decisions;
  if (min_score) body["minScore"] = static_cast<double>(*min_score);
  return body;
}

// Posts the body to "/search" and hands the reply or the error back unchanged; the shape of the
// reply is left to the caller.
support::Result<json> search_context(ApiService& api, const std::string& origin, const std::string& query,
                                     const std::vector<std::string>& active_files,
                                     std::optional<std::uint32_t> max_intents,
                                     std::optional<std::uint32_t> max_decisions,
                                     std::optional<double> min_score) {
  // Credentials inside the origin URL are stripped for the log line only; the request carries the
  // origin as given.
  spdlog::info("Searching context for origin: {}", intents::intent_types::strip_url_credentials(origin));
  return api.make_authenticated_request(
      "POST", "/search", search_body(origin, query, active_files, max_intents, max_decisions, min_score));
}

// Folds every failure into an empty result, so a caller cannot tell an unknown prefix from a
// failed request; only the debug log shows the difference.
std::optional<json> find_decision_by_prefix(ApiService& api, const std::string& origin,
                                            const std::string& prefix) {
  // Both values are percent-encoded in full, so neither can change the path or the query.
  auto segment = support::text::path_segment(prefix, "decision");
  // A prefix that cannot form a path segment sends no request; its error joins the request errors
  // in the one branch below.
  auto reply = segment.ok() ? api.make_authenticated_request("GET", "/decisions/by-prefix/" + *segment + "?origin=" +
                                                                       support::text::percent_encode_query_value(origin))
                            : support::Result<json>(segment.error());
  if (!reply.ok()) {
    spdlog::debug("Prefix lookup found nothing for {} on {}: {}", prefix, intents::intent_types::strip_url_credentials(origin),
                  reply.error().message());
    return std::nullopt;
  }
  if (!reply->is_object()) return std::nullopt;
  auto it = reply->find("decision");
  // A null "decision" counts as not found, the same as a missing key.
  if (it == reply->end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace quorrel::services::api
