// Listing, dismissing and resolving parked decision conflicts.
#include "quorrel/handlers/intent/parked.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/decisions/conflict_store.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;
using support::Status;
namespace rec = support::record;
namespace disp = services::decisions::disposition;
using services::decisions::distiller::ProposedDecision;

const rec::Spec& ListDecisionConflictsRequest::record_spec() {
  using R = ListDecisionConflictsRequest;
  static const rec::Spec spec{"ListDecisionConflictsRequest", {rec::field<&R::repo_origin>("repoOrigin")}};
  return spec;
}

const rec::Spec& DismissDecisionConflictRequest::record_spec() {
  using R = DismissDecisionConflictRequest;
  static const rec::Spec spec{"DismissDecisionConflictRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::intent_id>("intentId")}};
  return spec;
}

const rec::Spec& ResolveParkedDecisionRequest::record_spec() {
  using R = ResolveParkedDecisionRequest;
  static const rec::Spec spec{"ResolveParkedDecisionRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::intent_id>("intentId"),
                               rec::field<&R::proposed_decision_id>("proposedDecisionId"),
                               rec::field<&R::disposition>("disposition"),
                               rec::field<&R::existing_decision_id>("existingDecisionId")}};
  return spec;
}

namespace {


QuorrelResponse reply(const IpcMessage& msg, std::string action, json data) {
  return QuorrelResponse{"intent", std::move(action), std::move(data), msg.quv, msg.agent_id};
}

std::optional<disp::Disposition> disposition_named(const std::string& name) {
  for (const auto& v : disp::record_variants(disp::Disposition{})) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

}  // namespace

Result<ListDecisionConflictsRequest> read_list_decision_conflicts(const json& data) {
  return read_shaped<ListDecisionConflictsRequest>(data, 1);
}

Result<DismissDecisionConflictRequest> read_dismiss_decision_conflict(const json& data) {
  return read_shaped<DismissDecisionConflictRequest>(data, 2);
}

Result<ResolveParkedDecisionRequest> read_resolve_parked_decision(const json& data) {
  return read_shaped<ResolveParkedDecisionRequest>(data, 4);
}

// ---- backend -----------------------------------------------------------------------------

ParkedBackend::ParkedBackend(std::optional<ProposedDecision> proposed, ApiPtr api, RepoPtr repo,
                             WorkspacesPtr workspaces, ConflictStorePtr store, std::string origin,
                             std::string intent_id, std::string proposed_decision_id)
    : proposed_(std::move(proposed)),
      api_(std::move(api)),
      repo_(std::move(repo)),
      workspaces_(std::move(workspaces)),
      store_(std::move(store)),
      origin_(std::move(origin)),
      intent_id_(std::move(intent_id)),
      proposed_decision_id_(std::move(proposed_decision_id)) {}

json ParkedBackend::decision_body(const std::optional<std::string>& relation, const std::string& existing_id) const {
  json body = services::decisions::distiller::build_distilled_sync_payload(origin_, intent_id_, {*proposed_});
  if (relation) {
    for (auto& item : body["decisions"]) item[*relation] = json::array({existing_id});
  }
  compose_outbound_identity(*repo_, *workspaces_, origin_).apply(body);
  return body;
}

Status ParkedBackend::write_decision(const std::optional<std::string>& relation, const std::string& existing_id) {
  if (!proposed_) return support::Error("parked decision not found");
  auto sent = cloud_call(*api_, "POST", "/decisions/sync", decision_body(relation, existing_id));
  if (!sent.ok()) return support::make_error("decisions/sync failed: {}", sent.error().message());
  return support::ok_status();
}

Status ParkedBackend::record(disp::Disposition disposition, const std::string& existing_id,
                             const std::string& proposed_summary, const std::string& existing_summary) {
  const json body = {{"origin", origin_},
                     {"proposedDecisionId", proposed_decision_id_},
                     {"existingDecisionId", existing_id},
                     {"disposition", std::string(disp::to_string(disposition))},
                     {"proposedSummary", proposed_summary},
                     {"existingSummary", existing_summary}};
  auto sent = cloud_call(*api_, "POST", "/decisions/dispositions", body);
  if (!sent.ok()) return support::make_error("recording the disposition failed: {}", sent.error().message());
  return support::ok_status();
}

std::size_t ParkedBackend::remove_parked() {
  return store_->remove_proposed(origin_, intent_id_, proposed_decision_id_);
}

// ---- handlers ----------------------------------------------------------------------------

ListDecisionConflictsHandler::ListDecisionConflictsHandler(ConflictStorePtr store) : store_(std::move(store)) {}

Result<QuorrelResponse> ListDecisionConflictsHandler::handle(const IpcMessage& msg) {
  // An unreadable request lists every origin.
  std::optional<std::string> origin;
  if (auto request = read_list_decision_conflicts(msg.data); request.ok()) origin = request->repo_origin;
  json entries = json::array();
  for (auto& entry : store_->list(origin)) entries.push_back(std::move(entry));
  return reply(msg, "list-decision-conflicts", json{{"conflicts", std::move(entries)}, {"success", true}});
}

DismissDecisionConflictHandler::DismissDecisionConflictHandler(ConflictStorePtr store) : store_(std::move(store)) {}

Result<QuorrelResponse> DismissDecisionConflictHandler::handle(const IpcMessage& msg) {
  auto request = read_dismiss_decision_conflict(msg.data);
  if (!request.ok()) return request.error();
  const bool removed = store_->remove(request->repo_origin, request->intent_id);
  return reply(msg, "dismiss-decision-conflict", json{{"removed", removed}, {"success", true}});
}

ResolveParkedDecisionHandler::ResolveParkedDecisionHandler(ConflictStorePtr store, ApiPtr api, RepoPtr repo,
                                                           WorkspacesPtr workspaces)
    : store_(std::move(store)), api_(std::move(api)), repo_(std::move(repo)), workspaces_(std::move(workspaces)) {}

Result<QuorrelResponse> ResolveParkedDecisionHandler::handle(const IpcMessage& msg) {
  auto request = read_resolve_parked_decision(msg.data);
  if (!request.ok()) return request.error();
  const auto& r = *request;
  const auto answer = [&](json data) { return reply(msg, "resolve-parked-decision", std::move(data)); };

  const auto disposition = disposition_named(r.disposition);
  if (!disposition) return answer(failure(fmt::format("unknown disposition: {}", r.disposition)));
  const std::string name(disp::to_string(*disposition));
  if (!r.existing_decision_id || r.existing_decision_id->empty()) {
    return answer(failure(fmt::format("{} requires existingDecisionId", name)));
  }
  const std::string& existing_id = *r.existing_decision_id;

  const auto entry = store_->get(r.repo_origin, r.intent_id);
  const auto [proposed_summary, existing_summary] = disp::summaries_for(entry, r.proposed_decision_id, existing_id);

  std::optional<ProposedDecision> proposed;
  if (*disposition != disp::Disposition::Reject) {
    if (!entry) return answer(failure("no parked decisions for this intent"));
    const json* found = nullptr;
    if (auto list = entry->find("proposedDecisions"); list != entry->end() && list->is_array()) {
      for (const auto& item : *list) {
        if (!item.is_object()) continue;
        auto id = item.find("decision_id");
        if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == r.proposed_decision_id) {
          found = &item;
          break;
        }
      }
    }
    if (found == nullptr) return answer(failure("parked decision not found"));
    auto read = ProposedDecision::from_json(*found);
    if (!read.ok()) return answer(failure(fmt::format("malformed parked decision: {}", read.error().message())));
    proposed = std::move(read).value();
  }

  ParkedBackend backend(std::move(proposed), api_, repo_, workspaces_, store_, r.repo_origin, r.intent_id,
                        r.proposed_decision_id);
  auto outcome = disp::apply(backend, *disposition, existing_id, proposed_summary, existing_summary);
  if (!outcome.ok()) {
    spdlog::warn("resolve-parked-decision: intent={} decision={} {} failed: {}", r.intent_id, r.proposed_decision_id,
                 name, outcome.error().message());
    return answer(failure(outcome.error().message()));
  }
  json data = {{"disposition", name}, {"remaining", outcome->remaining}, {"success", true}};
  if (outcome->relation) data["relationship"] = *outcome->relation;
  return answer(std::move(data));
}

}  // namespace quorrel::handlers::intent
