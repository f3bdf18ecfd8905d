// Journal decisions turned into upload items and sent to the cloud's decision sync.
#include "quorrel/services/decisions/sync.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"

namespace quorrel::services::decisions {

using nlohmann::json;
using nlohmann::ordered_json;

// Journal decisions pass through three stages here: they are flattened into upload items with
// times and enums as text, the items are wrapped in a request body with the origin and intent, and
// the body is posted to the decision sync. The first two stages are static and touch no service
// state, so only the upload needs the API service. Unset optional values are left out of the JSON
// rather than written as null.
ordered_json DecisionUploadItem::to_json() const {
  ordered_json out = ordered_json::object();
  out["decisionId"] = decision_id;
  out["timestamp"] = timestamp;
  out["decisionType"] = decision_type;
  out["summary"] = summary;
  if (context) out["context"] = *context;
  out["alternatives"] = alternatives;
  out["rationale"] = rationale;
  if (consequences) out["consequences"] = *consequences;
  if (symptom) out["symptom"] = *symptom;
  out["relatedFiles"] = related_files;
  // This list goes out even when empty, as [], whereas the three relation lists below it are
  // omitted when they have no entries.
  out["supersedes"] = supersedes;
  if (!contradicts.empty()) out["contradicts"] = contradicts;
  if (!reinforces.empty()) out["reinforces"] = reinforces;
  if (!specializes.empty()) out["specializes"] = specializes;
  out["constraintsChecked"] = constraints_checked;
  ordered_json violations = ordered_json::array();
  for (const auto& v : constraint_violations) violations.push_back(support::record::write(v));
  out["constraintViolations"] = std::move(violations);
  if (source) out["source"] = *source;
  if (confidence) out["confidence"] = *confidence;
  if (!source_thought_ids.empty()) out["sourceThoughtIds"] = source_thought_ids;
  if (applies_when) out["appliesWhen"] = *applies_when;
  // Surface is an optional list, so a set but empty one is still written; only an unset one is
  // dropped.
  if (surface) out["surface"] = *surface;
  return out;
}

// Gives one item per decision in the same order, copying the fields so that the journal stays
// unchanged.
std::vector<DecisionUploadItem> DecisionSyncService::prepare_decisions(const std::vector<DecisionPoint>& decisions) {
  std::vector<DecisionUploadItem> items;
  items.reserve(decisions.size());
  for (const auto& d : decisions) {
    DecisionUploadItem item;
    item.decision_id = d.id;
    // Passing false selects the numeric offset, so times end in "+00:00" instead of "Z".
    item.timestamp = format_utc(d.timestamp, false);
    item.decision_type = std::string(to_text(d.type));
    item.summary = d.summary;
    item.context = d.context;
    item.alternatives = d.alternatives;
    item.rationale = d.rationale;
    item.consequences = d.consequences;
    item.symptom = d.symptom;
    item.related_files = d.related_files;
    item.supersedes = d.supersedes;
    item.contradicts = d.contradicts;
    item.reinforces = d.reinforces;
    item.specializes = d.specializes;
    item.constraints_checked = d.constraints_checked;
    item.constraint_violations = d.constraint_violations;
    // An unset source or confidence must stay unset here, since to_json decides by presence
    // whether to write the key.
    if (d.source) item.source = std::string(to_text(*d.source));
    if (d.confidence) item.confidence = std::string(to_text(*d.confidence));
    item.source_thought_ids = d.source_thought_ids;
    item.applies_when = d.applies_when;
    item.surface = d.surface;
    items.push_back(std::move(item));
  }
  return items;
}

json DecisionSyncService::build_body(const std::string& origin, const std::string& intent_id,
                                     const std::vector<DecisionUploadItem>& items) {
  json list = json::array();
  // Converting to plain json sorts the keys by name, so the order in which to_json inserts them
  // does not reach the request.
  for (const auto& item : items) list.push_back(json(item.to_json()));
  return json{{"origin", origin},
              {"intentId", intent_id},
              {"intentIds", intent_id.empty() ? json::array() : json::array({intent_id})},
              {"decisions", std::move(list)}};
}

support::Result<bool> DecisionSyncService::upload_decisions(const std::string& origin,
                                                            const std::string& intent_id,
                                                            const std::vector<DecisionUploadItem>& items) {
  auto reply = api_->make_authenticated_request("POST", "/decisions/sync", build_body(origin, intent_id, items));
  // A failed request is returned as an error, which callers can tell apart from false, a reply
  // that arrived without confirming success.
  if (!reply.ok()) return reply.error().context("Failed to upload decisions");
  // Calling find on a JSON value that is not an object yields end(), so it may run before the
  // is_object test. Only the boolean true matches; 1 or "true" count as not accepted.
  if (auto it = reply->find("success"); reply->is_object() && it != reply->end() && *it == true) {
    spdlog::info("Uploaded {} decisions for intent {}", items.size(), intent_id);
    return true;
  }
  spdlog::warn("Failed to upload decisions: {}", reply->dump());
  return false;
}

}  // namespace quorrel::services::decisions
