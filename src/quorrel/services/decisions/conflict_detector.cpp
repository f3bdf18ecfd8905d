// Conflict match records and the cloud check of proposed decisions against teammates'.
#include "quorrel/services/decisions/conflict_detector.hpp"

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/record.hpp"

namespace quorrel::services::decisions::conflict_detector {

using nlohmann::json;
using support::Error;
using support::Result;
using support::Status;

namespace {

// A present key must hold a text; a missing one is an error only when required.
Status read_text(const json& value, const char* key, std::string& out, bool required) {
  auto it = value.find(key);
  if (it == value.end()) {
    // For an optional key, out is left untouched, so the caller's field keeps its empty default. A
    // key holding null counts as present and goes on to read_value.
    if (required) return support::make_error("missing field `{}`", key);
    return support::ok_status();
  }
  return support::record::read_value(*it, out);
}

}  // namespace

// Writes all four keys even when the texts are empty, so from_json can read the result back to an
// equal value.
json ConflictTarget::to_json() const {
  return json{{"decisionId", decision_id}, {"summary", summary}, {"intentTitle", intent_title}, {"author", author}};
}

Result<ConflictTarget> ConflictTarget::from_json(const json& value) {
  // Tested first so that a wrong type is reported as such and not as a missing decisionId.
  if (!value.is_object()) return Error("invalid type: expected struct ConflictTarget");
  ConflictTarget t;
  // Only the id and summary are required; a target without a title or author is still accepted,
  // with those left empty. Fields are read in order, so if both required ones are missing the
  // error names decisionId.
  VELK_TRY(read_text(value, "decisionId", t.decision_id, true));
  VELK_TRY(read_text(value, "summary", t.summary, true));
  VELK_TRY(read_text(value, "intentTitle", t.intent_title, false));
  VELK_TRY(read_text(value, "author", t.author, false));
  return t;
}

json ConflictMatch::to_json() const {
  return json{{"proposedDecisionId", proposed_decision_id},
              {"proposedDecisionSummary", proposed_decision_summary},
              {"proposedDecisionRationale", proposed_decision_rationale},
              {"conflictsWith", conflicts_with.to_json()},
              {"sharedConcern", shared_concern},
              {"description", description}};
}

Result<ConflictMatch> ConflictMatch::from_json(const json& value) {
  if (!value.is_object()) return Error("invalid type: expected struct ConflictMatch");
  ConflictMatch m;
  // The proposed decision's own id is optional here, whereas the id inside conflictsWith is
  // required.
  VELK_TRY(read_text(value, "proposedDecisionId", m.proposed_decision_id, false));
  VELK_TRY(read_text(value, "proposedDecisionSummary", m.proposed_decision_summary, true));
  VELK_TRY(read_text(value, "proposedDecisionRationale", m.proposed_decision_rationale, true));
  auto with = value.find("conflictsWith");
  if (with == value.end()) return Error("missing field `conflictsWith`");
  auto target = ConflictTarget::from_json(*with);
  // A bad target fails the whole match, with the target's error returned unchanged: a
  // conflictsWith of {"summary": "x"} yields the missing decisionId error.
  if (!target.ok()) return target.error();
  m.conflicts_with = std::move(*target);
  VELK_TRY(read_text(value, "sharedConcern", m.shared_concern, false));
  VELK_TRY(read_text(value, "description", m.description, false));
  return m;
}

json to_json(const std::vector<ConflictMatch>& matches) {
  // Started as an array because a default json is null; no matches must give [] and not null.
  json out = json::array();
  for (const auto& m : matches) out.push_back(m.to_json());
  return out;
}

// Keeps the order of the input and, like to_json, gives [] for an empty one. These keys are the
// names sent to the cloud, so renaming one changes the request.
json build_proposed_payload(const std::vector<ProposedDecision>& proposed) {
  json out = json::array();
  for (const auto& d : proposed) {
    out.push_back(json{{"decisionId", d.decision_id},
                       {"summary", d.summary},
                       {"rationale", d.rationale},
                       {"relatedFiles", d.related_files}});
  }
  return out;
}

Result<std::vector<ConflictMatch>> ConflictDetector::detect(const std::string& origin,
                                                            const std::vector<ProposedDecision>& proposed,
                                                            const std::optional<std::string>& exclude_intent_id) const {
  if (proposed.empty()) return std::vector<ConflictMatch>{};
  spdlog::info("conflict-detector: dispatching {} proposed decisions to /v2/decisions/check-conflicts",
               proposed.size());
  json body{{"origin", origin}, {"proposed", build_proposed_payload(proposed)}};
  // Without an intent to exclude the key is left out, not sent as null. An engaged but empty text
  // is still sent.
  if (exclude_intent_id) body["excludeIntentId"] = *exclude_intent_id;
  auto reply = api_->make_authenticated_request("POST", "/decisions/check-conflicts", body);
  // The added context names the failing step, while a failed request stays distinct from a
  // successful check that found nothing.
  if (!reply.ok()) return reply.error().context("conflict-detector: /decisions/check-conflicts call failed");
  std::vector<ConflictMatch> out;
  // A reply that is not an object, or whose "conflicts" is missing or not an array, counts as no
  // conflicts and not as an error.
  if (reply->is_object()) {
    auto list = reply->find("conflicts");
    if (list != reply->end() && list->is_array()) {
      for (const auto& element : *list) {
        auto match = ConflictMatch::from_json(element);
        if (!match.ok()) {
          spdlog::warn("conflict-detector: malformed conflict match from API: {}", match.error().message());
          // One unreadable element costs only itself: of three elements whose second lacks its
          // summary, the first and third are returned, in that order.
          continue;
        }
        out.push_back(std::move(*match));
      }
    }
  }
  // Counts the matches that could be read, so it can be lower than the length of the reply's list.
  spdlog::info("conflict-detector: API returned {} confirmed conflicts", out.size());
  return out;
}

}  // namespace quorrel::services::decisions::conflict_detector
