// Holding a completion until its overlaps with a live peer's edits are resolved.
#include "quorrel/services/intents/completion/gate.hpp"

#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::intents::completion {

using nlohmann::json;
using cloud::cloud_call;
using cloud::intent_route;
using cloud::routed_cloud_call;
using support::text::percent_encode_query_value;

// The field names in this text must match what resolved_ranges_from reads back from a recorded
// decision: peerUid, filePath and ranges inside resolvedCollision. If one of them drifts, a
// recorded resolution is no longer found and the collision comes back on the next run.
const char* const kResolutionRequiredMessage =
    "Your completed work overlaps a live peer's in-progress edits on the same lines. For each collision, call "
    "get_resolution_context(peerUid, filePath, ranges) to see the peer's code, resolve it in your own working tree, "
    "then record_decision(type=fork|tradeoff, resolvedCollision={peerUid, filePath, ranges, ...}) and re-run "
    "complete_intent.";

namespace {

// A line number that fits; a larger one is no line, never wrapped into a small one.
std::optional<std::int32_t> gate_line_of(const json& value) {
  // The unsigned test has to come first, because is_number_integer is true for unsigned values
  // too. Read as a signed 64-bit number, 18446744073709551615 would become -1 and pass the range
  // check below.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (!value.is_number_integer()) return std::nullopt;
  const auto n = value.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(n);
}

}  // namespace

// Only the two ends are looked at, so [12] gives (12, 12) and [3, 7, 20] gives (3, 20).
std::optional<std::pair<std::int32_t, std::int32_t>> parse_range(const json& value) {
  if (!value.is_array() || value.empty()) return std::nullopt;
  const auto first = gate_line_of(value.front());
  const auto last = gate_line_of(value.back());
  if (!first || !last) return std::nullopt;
  return std::pair{*first, *last};
}

json query_completion_collisions(const services::repo::RepoService& repo, services::api::ApiService& api,
                                 const std::string& origin) {
  std::string path = "/repos/hai-collisions?origin=" + percent_encode_query_value(origin);
  // Both extra parameters are optional: an unknown project or an empty value leaves them out, and
  // the query still goes out with the origin alone.
  if (auto project = repo.get_project_by_origin_sync(origin)) {
    if (project->csha && !project->csha->empty()) path += "&sha=" + percent_encode_query_value(*project->csha);
    if (project->agent_id && !project->agent_id->empty()) path += "&aid=" + percent_encode_query_value(*project->agent_id);
  }
  auto reply = cloud_call(api, "GET", path);
  // The caller cannot tell this empty array from a reply without overlaps, so a failed query does
  // not hold the completion; the warning is the only trace of it.
  if (!reply.ok()) {
    spdlog::warn("completion-time collision query failed: {}", reply.error().message());
    return json::array();
  }
  if (reply->is_object()) {
    if (auto it = reply->find("collisions"); it != reply->end() && it->is_array()) return *it;
  }
  return json::array();
}

ResolvedRanges resolved_ranges_from(const json& decision_reply) {
  ResolvedRanges out;
  if (!decision_reply.is_object()) return out;
  auto list = decision_reply.find("decisions");
  if (list == decision_reply.end() || !list->is_array()) return out;
  for (const auto& d : *list) {
    if (!d.is_object()) continue;
    auto rc = d.find("resolvedCollision");
    if (rc == d.end() || !rc->is_object()) continue;
    auto peer = rc->find("peerUid");
    auto file = rc->find("filePath");
    if (peer == rc->end() || file == rc->end() || !peer->is_string() || !file->is_string()) continue;
    // The entry is created even when the decision brings no usable ranges; an empty list covers
    // nothing, just like a missing entry. Several decisions about the same peer and file add to
    // one list.
    auto& ranges = out[{peer->get<std::string>(), file->get<std::string>()}];
    if (auto rs = rc->find("ranges"); rs != rc->end() && rs->is_array()) {
      for (const auto& r : *rs) {
        if (auto parsed = parse_range(r)) ranges.push_back(*parsed);
      }
    }
  }
  return out;
}

// Works from the inside out: covered ranges are removed, then files left without ranges, then
// collisions left without files. With (10, 20) resolved, the range [12, 15] goes and [18, 25]
// stays whole, since 25 lies past 20. Copies are edited, so the other members of a file or
// collision are passed on unchanged.
json filter_unresolved_collisions(const json& collisions, const ResolvedRanges& resolved) {
  json out = json::array();
  if (!collisions.is_array()) return out;
  for (const auto& collision : collisions) {
    if (!collision.is_object()) continue;
    const std::string peer = support::json::text_member_or(collision, "uid");
    auto files = collision.find("files");
    if (files == collision.end() || !files->is_array()) continue;
    json kept_files = json::array();
    for (const auto& file : *files) {
      const std::string path = support::json::text_member_or(file, "fpath");
      auto ranges = file.is_object() ? file.find("ranges") : file.end();
      // A file without a usable list of ranges cannot be shown to be covered, so it stays
      // unresolved even when a decision names it.
      if (!file.is_object() || ranges == file.end() || !ranges->is_array() || ranges->empty()) {
        kept_files.push_back(file);
        continue;
      }
      auto known = resolved.find({peer, path});
      json kept = json::array();
      for (const auto& r : *ranges) {
        auto parsed = parse_range(r);
        bool covered = false;
        if (parsed && known != resolved.end()) {
          for (const auto& [a, b] : known->second) {
            // One resolved range must contain the whole overlap; neighbours are not joined.
            // Resolved (1, 5) and (6, 10) do not cover [3, 8]. A range that parse_range rejects
            // never gets here and is kept.
            if (parsed->first >= a && parsed->second <= b) covered = true;
          }
        }
        if (!covered) kept.push_back(r);
      }
      if (kept.empty()) continue;
      json copy = file;
      copy["ranges"] = std::move(kept);
      kept_files.push_back(std::move(copy));
    }
    if (kept_files.empty()) continue;
    json copy = collision;
    copy["files"] = std::move(kept_files);
    out.push_back(std::move(copy));
  }
  return out;
}

json unresolved_completion_collisions(const services::repo::RepoService& repo, services::api::ApiService& api,
                                      const std::string& intent_id, const std::string& origin) {
  const json collisions = query_completion_collisions(repo, api, origin);
  if (collisions.empty()) return json::array();
  ResolvedRanges resolved;
  auto reply = routed_cloud_call(api, "GET",
                          intent_route("/decisions/intent/", intent_id, "?origin=" + percent_encode_query_value(origin)));
  // When the decisions cannot be fetched, the map stays empty and nothing counts as resolved. This
  // step therefore keeps the completion held, whereas a failed collision query lets it through.
  if (reply.ok()) resolved = resolved_ranges_from(*reply);
  return filter_unresolved_collisions(collisions, resolved);
}

}  // namespace quorrel::services::intents::completion
