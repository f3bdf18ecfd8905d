// Recording, listing and removing what an agent session referred to.
#include "quorrel/handlers/session.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/references/reference_resolver.hpp"
#include "quorrel/services/references/referenced_entities.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::session {

using nlohmann::json;
using support::Result;
namespace record = support::record;
namespace refs = services::references::referenced_entities;

std::string debounce_key(const std::string& origin) { return "referenced-entities:" + origin; }

const record::Spec& RecordRequest::record_spec() {
  using R = RecordRequest;
  static const record::Spec spec{"RecordRequest",
                                 {record::field<&R::repo_origin>("repoOrigin"),
                                  record::field<&R::session_id>("sessionId"),
                                  record::field<&R::candidates>("candidates", record::defaulted),
                                  record::field<&R::known_full>("knownFull", record::defaulted),
                                  record::field<&R::label>("label")}};
  return spec;
}
const record::Spec& ListRequest::record_spec() {
  using R = ListRequest;
  static const record::Spec spec{"ListRequest", {record::field<&R::repo_origin>("repoOrigin")}};
  return spec;
}
const record::Spec& RemoveRequest::record_spec() {
  using R = RemoveRequest;
  static const record::Spec spec{"RemoveRequest",
                                 {record::field<&R::repo_origin>("repoOrigin"), record::field<&R::aid>("aid")}};
  return spec;
}

namespace {
QuorrelResponse respond(const IpcMessage& msg, json data) {
  return QuorrelResponse{"session", msg.action, std::move(data), msg.quv, msg.agent_id};
}
}  // namespace

Result<QuorrelResponse> RecordReferencedHandler::handle(const IpcMessage& msg) {
  auto request = record::read<RecordRequest>(msg.data);
  if (!request.ok()) return request.error();
  const RecordRequest& r = *request;
  if (r.session_id.empty()) {
    spdlog::warn("referenced-entities: empty sessionId — dropping the turn");
    return respond(msg, json{{"error", "sessionId is required"}, {"success", false}});
  }
  if (r.repo_origin.empty()) return support::Error("repoOrigin is required");

  auto resolved = resolver_->resolve(r.repo_origin, r.candidates, r.known_full);

  std::optional<std::string> intent_id;
  if (intents_) intent_id = intents_->get_active_by_origin_and_quv(r.repo_origin, r.session_id);
  std::optional<std::string> intent_title;
  if (intent_id && labels_) {
    auto label = labels_->resolve_intent(r.repo_origin, *intent_id);
    if (label) intent_title = label->title;
  }
  const std::size_t count = resolved.size();
  store_->record(r.repo_origin, r.session_id, intent_id, intent_title, r.label.value_or(""), std::move(resolved));
  spdlog::info("referenced-entities: session={} origin={} candidates={} known={} resolved={}", r.session_id,
               services::intents::intent_types::strip_url_credentials(r.repo_origin), r.candidates.size(),
               r.known_full.size(), count);
  if (broadcaster_) {
    broadcaster_->send_debounced_latest(
        debounce_key(r.repo_origin),
        json{{"repoOrigin", r.repo_origin}, {"type", "orchestration:referenced-updated"}});
  }
  return respond(msg, json{{"recorded", count}, {"success", true}});
}

Result<QuorrelResponse> ListReferencedHandler::handle(const IpcMessage& msg) {
  auto request = record::read<ListRequest>(msg.data);
  if (!request.ok()) return request.error();
  auto records = store_->list(request->repo_origin);
  const std::size_t count = records.size();
  return respond(msg, json{{"count", count}, {"groups", refs::records_to_json(records)}, {"success", true}});
}

Result<QuorrelResponse> RemoveReferencedHandler::handle(const IpcMessage& msg) {
  auto request = record::read<RemoveRequest>(msg.data);
  if (!request.ok()) return request.error();
  const bool removed = store_->remove(request->repo_origin, request->aid);
  return respond(msg, json{{"removed", removed}, {"success", true}});
}

Result<json> handle_session(state::QuorrelState& state, const IpcMessage& msg) {
  const std::string& a = msg.action;
  if (a == "referenced-entities") {
    return reply_data(RecordReferencedHandler(state.referenced_entities, state.reference_resolver, state.intents,
                                              state.labels, state.orchestration)
                          .handle(msg));
  }
  if (a == "list-referenced") return reply_data(ListReferencedHandler(state.referenced_entities).handle(msg));
  if (a == "remove-referenced") return reply_data(RemoveReferencedHandler(state.referenced_entities).handle(msg));
  return support::make_error("Unknown session action: {}", a);
}

}  // namespace quorrel::handlers::session
