// Typed cloud reads of intents, features and locks, paged, and graph delta uploads.
#include <spdlog/spdlog.h>

#include <unordered_set>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::api {

namespace {

// Serves both as the limit sent and as the measure of a full page in list_intents, so the two
// cannot drift apart.
constexpr std::size_t kIntentPageSize = 100;
// A cloud service that ignores the offset would otherwise be paged forever.
constexpr std::size_t kMaxIntentPages = 1000;

// Encoded so that characters such as & or # in an origin stay part of the value.
std::string query_origin(std::string_view origin) {
  return support::text::percent_encode_query_value(origin);
}

// A reply that is no object, lacks the key or holds something other than an array gives an empty
// list, so callers cannot tell these from an empty array.
std::vector<nlohmann::json> array_member(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return {};
  return std::vector<nlohmann::json>(it->begin(), it->end());
}

}  // namespace

// An id that does not pass as a path segment fails before any request is sent. A reply without an
// `intent` member is a success holding null, so callers check for null as well as for an error.
Result<nlohmann::json> ApiService::get_intent(std::string_view intent_id, std::string_view origin) {
  auto segment = support::text::path_segment(intent_id, "intent");
  if (!segment.ok()) return segment.error();
  const std::string path = fmt::format("/intents/{}?origin={}&lang=en", *segment, query_origin(origin));
  auto reply = make_authenticated_request("GET", path);
  if (!reply.ok()) return reply.error();
  if (reply->is_object()) {
    if (auto it = reply->find("intent"); it != reply->end()) return *it;
  }
  return nlohmann::json(nullptr);
}

// Pages until a short page, a page with nothing new, or the page limit. With 250 intents the
// offsets 0, 100 and 200 give 100, 100 and 50 items, and the third page ends it; with exactly 200,
// an empty third page does. An error on a later page discards what was gathered.
Result<std::vector<nlohmann::json>> ApiService::list_intents(std::string_view origin) {
  const std::string encoded = query_origin(origin);
  std::vector<nlohmann::json> all;
  std::unordered_set<std::string> seen;
  std::size_t offset = 0;
  for (std::size_t page_no = 0; page_no < kMaxIntentPages; ++page_no) {
    const std::string path = fmt::format("/intents?origin={}&lang=en&limit={}&offset={}", encoded,
                                         kIntentPageSize, offset);
    auto reply = make_authenticated_request("GET", path);
    if (!reply.ok()) return reply.error();
    auto page = array_member(*reply, "intents");

    bool adds_something = false;
    for (const auto& item : page) {
      // Items are compared by their whole JSON text, so one that changed between two pages counts
      // as new.
      if (seen.insert(item.dump()).second) adds_something = true;
    }
    // Checked before the page is appended, so a fully repeated page stays out of the result. A
    // page with even one new item is appended whole, repeats included.
    if (!page.empty() && !adds_something) {
      spdlog::warn("API: intents page at offset {} repeats earlier pages; stopping", offset);
      return all;
    }
    std::move(page.begin(), page.end(), std::back_inserter(all));
    if (page.size() < kIntentPageSize) return all;
    offset += kIntentPageSize;
  }
  // The caller gets the first 100,000 items (1000 pages of 100) as a success; only the log tells
  // that the listing was cut.
  spdlog::warn("API: intent listing stopped after {} pages", kMaxIntentPages);
  return all;
}

// One request without paging: the list is what the single reply holds.
Result<std::vector<nlohmann::json>> ApiService::list_features(std::string_view origin) {
  auto reply = make_authenticated_request("GET", "/features?origin=" + query_origin(origin));
  if (!reply.ok()) return reply.error();
  return array_member(*reply, "features");
}

Result<std::vector<nlohmann::json>> ApiService::list_active_locks(std::string_view origin) {
  auto reply = make_authenticated_request("GET", "/repos/lock?origin=" + query_origin(origin));
  if (!reply.ok()) return reply.error();
  return array_member(*reply, "locks");
}

// Each pair is a feature id and its category. The answer is the cloud's `updated` count, or 0 when
// that is missing, negative or not an integer.
Result<std::uint64_t> ApiService::categorize_features(
    std::string_view origin, const std::vector<std::pair<std::string, std::string>>& categories) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, category] : categories) {
    list.push_back({{"id", id}, {"category", category}});
  }
  nlohmann::json body = {{"origin", std::string(origin)}, {"categories", std::move(list)}};
  auto reply = make_authenticated_request("POST", "/features/categorize", body);
  if (!reply.ok()) return reply.error();
  if (reply->is_object()) {
    if (auto it = reply->find("updated"); it != reply->end()) {
      // Tested first because is_number_integer also holds for unsigned values, and one above the
      // signed range would not survive the signed read below.
      if (it->is_number_unsigned()) return it->get<std::uint64_t>();
      if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
  }
  return std::uint64_t{0};
}

// The HTTP status is handed back with the body, so a refusal with a JSON body is a success here
// and the caller must look at the status. A body that does not parse is an error whatever the
// status.
Result<std::pair<long, nlohmann::json>> ApiService::send_graph_delta(const nlohmann::json& payload) {
  support::http::Request req = api_request(base_url(), "POST", "/repos/graph-delta");
  support::http::set_json_body(req, payload);
  auto res = api::send_with_token(*this, std::move(req));
  if (!res.ok()) return res.error();
  auto body = support::json::parse(res->body);
  if (!body.ok()) return support::Error("error decoding response body", body.error());
  return std::make_pair(res->status, std::move(body).value());
}

}  // namespace quorrel::services::api
