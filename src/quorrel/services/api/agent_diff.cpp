// Cloud call that tears down an agent's diff for a repository origin.
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "support/text.hpp"

namespace quorrel::services::api {

// Sends one authenticated DELETE that names the origin and the agent in its query, and hands a
// failed send or a non-success status back as an error.
Status ApiService::delete_agent_diff(std::string_view origin, std::string_view agent_id) {
  // Both values are percent-encoded, since a raw "&" or "#" in either would end its parameter
  // early.
  const std::string path = "/repos/peers?origin=" + support::text::percent_encode_query_value(origin) +
                           "&aid=" + support::text::percent_encode_query_value(agent_id);
  auto res = api::send_with_token(*this, api_request(base_url(), "DELETE", path));
  if (!res.ok()) return res.error();
  if (!res->is_success()) return support::make_error("Failed to tear down agent diff: {}", res->body);
  spdlog::info("Agent diff torn down for {} (aid={})", origin, agent_id);
  return support::ok_status();
}

}  // namespace quorrel::services::api
