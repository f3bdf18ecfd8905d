// Resolving one parked decision against the teammate's decision it conflicts with.
#include "quorrel/services/decisions/parked.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/decisions/conflict_store.hpp"
#include "quorrel/services/intents/cloud.hpp"

namespace quorrel::services::decisions::parked {

using nlohmann::json;
using support::Status;
namespace cloud = intents::cloud;
namespace disp = disposition;
using distiller::ProposedDecision;

namespace {


// Looks the name up among the variants by exact text, without trimming or case folding. An unknown
// name gives no value, which resolve turns into an error before anything is sent.
std::optional<disp::Disposition> disposition_named(const std::string& name) {
  for (const auto& v : disp::record_variants(disp::Disposition{})) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

}  // namespace

// ---- backend -----------------------------------------------------------------------------

ParkedBackend::ParkedBackend(std::optional<ProposedDecision> proposed, std::shared_ptr<api::ApiService> api,
                             std::shared_ptr<repo::RepoService> repo,
                             std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces,
                             std::shared_ptr<conflict_store::DecisionConflictStore> store, std::string origin,
                             std::string intent_id, std::string proposed_decision_id)
    : proposed_(std::move(proposed)),
      api_(std::move(api)),
      repo_(std::move(repo)),
      workspaces_(std::move(workspaces)),
      store_(std::move(store)),
      origin_(std::move(origin)),
      intent_id_(std::move(intent_id)),
      proposed_decision_id_(std::move(proposed_decision_id)) {}

// Needs proposed_ to be set, since it is dereferenced unchecked; write_decision tests it first.
// The payload builder takes a list, so the one decision is wrapped in a list of one.
json ParkedBackend::decision_body(const std::optional<std::string>& relation, const std::string& existing_id) const {
  json body = distiller::build_distilled_sync_payload(origin_, intent_id_, {*proposed_});
  if (relation) {
    // The relation's name becomes the key and the existing id a one-element array: relation "r"
    // with id "d1" adds "r": ["d1"] to the item. Without a relation the decision goes out
    // unlinked.
    for (auto& item : body["decisions"]) item[*relation] = json::array({existing_id});
  }
  // The identity is applied to the finished body, so it has to stay after the payload is built.
  cloud::compose_outbound_identity(*repo_, *workspaces_, origin_).apply(body);
  return body;
}

Status ParkedBackend::write_decision(const std::optional<std::string>& relation, const std::string& existing_id) {
  // resolve leaves the decision unset for Reject, so a write attempted then fails here before any
  // request is made.
  if (!proposed_) return support::Error("parked decision not found");
  auto sent = cloud::cloud_call(*api_, "POST", "/decisions/sync", decision_body(relation, existing_id));
  if (!sent.ok()) return support::make_error("decisions/sync failed: {}", sent.error().message());
  return support::ok_status();
}

// Works from ids and summaries alone and never reads proposed_, so it can also serve a Reject,
// where no decision was loaded.
Status ParkedBackend::record(disp::Disposition disposition, const std::string& existing_id,
                             const std::string& proposed_summary, const std::string& existing_summary) {
  const json body = {{"origin", origin_},
                     {"proposedDecisionId", proposed_decision_id_},
                     {"existingDecisionId", existing_id},
                     {"disposition", std::string(disp::to_string(disposition))},
                     {"proposedSummary", proposed_summary},
                     {"existingSummary", existing_summary}};
  auto sent = cloud::cloud_call(*api_, "POST", "/decisions/dispositions", body);
  if (!sent.ok()) return support::make_error("recording the disposition failed: {}", sent.error().message());
  return support::ok_status();
}

std::size_t ParkedBackend::remove_parked() {
  return store_->remove_proposed(origin_, intent_id_, proposed_decision_id_);
}

// Checks its input first, then loads the parked decision, and hands over to disp::apply last, so
// an unknown name, a missing id or an unreadable decision is reported before the backend exists.
// Each failure comes back as an error, and success is true in any result returned.
support::Result<json> resolve(const ParkedServices& s, const std::string& origin, const std::string& intent_id,
             const std::string& proposed_decision_id, const std::string& disposition_name,
             const std::optional<std::string>& existing_decision_id) {
  const auto disposition = disposition_named(disposition_name);
  if (!disposition) return support::make_error("unknown disposition: {}", disposition_name);
  const std::string name(disp::to_string(*disposition));
  // The existing id is required for each disposition, Reject included, and an empty text counts as
  // missing.
  if (!existing_decision_id || existing_decision_id->empty()) {
    return support::make_error("{} requires existingDecisionId", name);
  }
  const std::string& existing_id = *existing_decision_id;

  const auto entry = s.store->get(origin, intent_id);
  // Runs before the entry is known to exist, because Reject may carry on without one.
  const auto [proposed_summary, existing_summary] = disp::summaries_for(entry, proposed_decision_id, existing_id);

  std::optional<ProposedDecision> proposed;
  // Reject writes no decision of its own, so neither a missing entry nor a malformed decision
  // blocks it. The other dispositions need the full decision to send.
  if (*disposition != disp::Disposition::Reject) {
    if (!entry) return support::Error("no parked decisions for this intent");
    // Points into the entry's own JSON, so the entry must outlive it; from_json reads it below
    // while the entry is still in scope.
    const json* found = nullptr;
    if (auto list = entry->find("proposedDecisions"); list != entry->end() && list->is_array()) {
      for (const auto& item : *list) {
        if (!item.is_object()) continue;
        auto id = item.find("decision_id");
        // The type test comes before get_ref, which throws when the value is not a string. The
        // first item with a matching id wins.
        if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == proposed_decision_id) {
          found = &item;
          break;
        }
      }
    }
    if (found == nullptr) return support::Error("parked decision not found");
    auto read = ProposedDecision::from_json(*found);
    if (!read.ok()) return support::make_error("malformed parked decision: {}", read.error().message());
    proposed = std::move(read).value();
  }

  ParkedBackend backend(std::move(proposed), s.api, s.repo, s.workspaces, s.store, origin, intent_id,
                        proposed_decision_id);
  auto outcome = disp::apply(backend, *disposition, existing_id, proposed_summary, existing_summary);
  if (!outcome.ok()) {
    // The name logged is the one derived from the matched value. The error itself is passed on to
    // the caller unchanged.
    spdlog::warn("resolve-parked-decision: intent={} decision={} {} failed: {}", intent_id, proposed_decision_id,
                 name, outcome.error().message());
    return outcome.error();
  }
  json data = {{"disposition", name}, {"remaining", outcome->remaining}, {"success", true}};
  // The key is left out altogether when the outcome has no relation, so readers must test for its
  // presence rather than for null.
  if (outcome->relation) data["relationship"] = *outcome->relation;
  return data;
}

}  // namespace quorrel::services::decisions::parked
