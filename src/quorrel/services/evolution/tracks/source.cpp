// Fetching and mapping a track build's intents, turning-point decisions and stored tracks.
#include "quorrel/services/evolution/tracks/source.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::evolution::tracks::source {

using nlohmann::json;
using support::text::trimmed;

namespace {

// Gives a shared null for a missing key or a non-object, so callers can test the type of the
// result without checking for presence first. Otherwise the reference points into `v`, which must
// outlive it.
const json& member(const json& v, const char* key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

std::string trimmed_text(const json& v, const char* key) {
  return support::json::trimmed_text_member(v, key).value_or(std::string());
}

// Unsigned values are tested first because nlohmann's is_number_integer also accepts them, and a
// large one would not fit the signed read. Negative numbers, fractions, strings and null count as
// 0.
std::uint64_t count_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

template <typename T>
void sort_by_date(std::vector<T>& list) {
  // The sort is stable, so records that compare equal keep the order in which the service listed
  // them.
  std::stable_sort(list.begin(), list.end(),
                   [](const T& a, const T& b) { return types::date_before(a.created_at, b.created_at); });
}

}  // namespace

// Skips elements that are not strings or are empty; a value that is no array gives an empty list.
// The strings are taken as they are, neither trimmed nor deduplicated.
std::vector<std::string> str_array(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<SourceIntent> map_intent(const json& value) {
  SourceIntent i;
  i.id = trimmed_text(value, "id");
  i.title = trimmed_text(value, "title");
  // Title and id are both required; other missing fields stay empty and do not reject the intent.
  if (i.title.empty() || i.id.empty()) return std::nullopt;
  i.description = support::text::truncate_chars(trimmed_text(value, "description"), 300);
  if (auto s = trimmed_text(value, "supersededBy"); !s.empty()) i.superseded_by = std::move(s);
  i.created_at = trimmed_text(value, "createdAt");
  i.status = trimmed_text(value, "status");
  return i;
}

std::optional<SourceDecision> map_decision(const json& value) {
  SourceDecision d;
  d.id = trimmed_text(value, "decisionId");
  d.summary = trimmed_text(value, "summary");
  if (d.summary.empty() || d.id.empty()) return std::nullopt;
  d.decision_type = trimmed_text(value, "decisionType");
  d.supersedes = str_array(member(value, "supersedes"));
  d.contradicts = str_array(member(value, "contradicts"));
  // The type is compared exactly, in lower case. A "tradeoff" that supersedes one decision
  // qualifies, while a "tradeoff" with both lists empty is left out.
  const bool turning = d.decision_type == "abandoned" || d.decision_type == "fork" || !d.supersedes.empty() ||
                       !d.contradicts.empty();
  if (!turning) return std::nullopt;
  d.created_at = trimmed_text(value, "createdAt");
  // "timestamp" stands in only when "createdAt" is missing or blank. If neither gives a text the
  // date stays empty, and the decision sorts after all readable dates.
  if (d.created_at.empty()) {
    const json& ts = member(value, "timestamp");
    if (ts.is_string()) d.created_at = ts.get<std::string>();
  }
  d.intent_ids = str_array(member(value, "intentIds"));
  return d;
}

std::optional<Track> map_track(const json& value) {
  Track t;
  std::string id = trimmed_text(value, "id");
  t.title = trimmed_text(value, "title");
  if (t.title.empty() || id.empty()) return std::nullopt;
  // A track whose "steps" is missing or no array is still kept, with no steps. Step dates are
  // stored as text here and judged later by latest_step_date.
  if (const json& steps = member(value, "steps"); steps.is_array()) {
    for (const auto& s : steps) {
      types::TrackStep step;
      step.label = trimmed_text(s, "label");
      step.intent_ids = str_array(member(s, "intentIds"));
      step.decision_ids = str_array(member(s, "decisionIds"));
      if (auto at = trimmed_text(s, "at"); !at.empty()) step.at = std::move(at);
      t.steps.push_back(std::move(step));
    }
  }
  t.kind = trimmed_text(value, "kind");
  t.id = std::move(id);
  return t;
}

Result<std::vector<SourceIntent>> fetch_intents(api::ApiService& api, const std::string& origin) {
  auto listed = api.list_intents(origin);
  if (!listed.ok()) return listed.error();
  std::vector<SourceIntent> out;
  // An entry that cannot be mapped is skipped, so one malformed intent does not fail the whole
  // fetch.
  for (const auto& v : *listed) {
    if (auto i = map_intent(v)) out.push_back(std::move(*i));
  }
  sort_by_date(out);
  spdlog::info("EVOLUTION/source: {} intents for {}", out.size(), origin);
  return out;
}

Result<std::vector<json>> list_all_decisions(api::ApiService& api, const std::string& origin) {
  const std::string encoded = support::text::percent_encode_query_value(origin);
  std::vector<json> all;
  std::uint64_t offset = 0;
  while (true) {
    auto reply = api.make_authenticated_request(
        "GET", fmt::format("/decisions?origin={}&limit={}&offset={}", encoded, DECISION_PAGE, offset));
    if (!reply.ok()) return reply.error();
    const json& page = member(*reply, "decisions");
    const std::size_t size = page.is_array() ? page.size() : 0;
    // Copies the elements out, because `page` refers into a reply that lives for this iteration
    // only.
    if (page.is_array()) all.insert(all.end(), page.begin(), page.end());
    const std::uint64_t total = count_of(member(*reply, "totalCount"));
    offset += size;
    // A short or empty page ends the loop whatever total is reported, so it cannot spin on empty
    // replies. For 250 decisions the offsets are 0, 100 and 200, and the third page of 50 ends it;
    // for exactly 200 the second page is full, but offset 200 reaches the total.
    if (size < DECISION_PAGE || offset >= total) break;
  }
  return all;
}

Result<std::vector<SourceDecision>> fetch_decisions(api::ApiService& api, const std::string& origin) {
  auto listed = list_all_decisions(api, origin);
  if (!listed.ok()) return listed.error();
  std::vector<SourceDecision> out;
  for (const auto& v : *listed) {
    // Filtering happens here, after all pages are in, so the log line can set turning points
    // against the number listed.
    if (auto d = map_decision(v)) out.push_back(std::move(*d));
  }
  sort_by_date(out);
  spdlog::info("EVOLUTION/source: {} of {} decisions are turning points for {}", out.size(), listed->size(), origin);
  return out;
}

Result<std::vector<Track>> fetch_catalog(api::ApiService& api, const std::string& origin) {
  // The origin is percent-encoded because it becomes a query value. The catalog is read in one
  // request, without paging.
  auto reply = api.make_authenticated_request(
      "GET", "/evolution-tracks?origin=" + support::text::percent_encode_query_value(origin));
  if (!reply.ok()) return reply.error();
  std::vector<Track> out;
  if (const json& tracks = member(*reply, "tracks"); tracks.is_array()) {
    for (const auto& t : tracks) {
      if (auto track = map_track(t)) out.push_back(std::move(*track));
    }
  }
  return out;
}

}  // namespace quorrel::services::evolution::tracks::source
