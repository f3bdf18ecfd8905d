// Recording, listing and removing what an agent session referred to.
#include "quorrel/handlers/session.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/references/reference_resolver.hpp"
#include "quorrel/services/references/referenced_entities.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::session {

using nlohmann::json;
using support::Result;
namespace record = support::record;
namespace refs = services::references::referenced_entities;

// Keeps, per repository origin, a record of the entities an agent session referred to. Recording
// resolves the candidates, looks up the session's active intent and its title, stores the result
// and then announces the change; listing and removing go straight to the same store. The
// announcement is debounced under a key made from the origin, so "a" gives "referenced-entities:a"
// and shares nothing with "b".
std::string debounce_key(const std::string& origin) { return "referenced-entities:" + origin; }

const record::Spec& RecordRequest::record_spec() {
  using R = RecordRequest;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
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

// The resolver and the entity store must be set, while intents, labels, api and orchestration may
// be absent and their steps are then skipped.
Result<json> record_referenced(state::QuorrelState& state, const IpcMessage&, const RecordRequest& r) {
  const auto& resolver_ = state.reference_resolver;
  const auto& labels_ = state.labels;
  // Checked before any lookup, so a turn without a session costs no resolving and stores nothing.
  if (r.session_id.empty()) {
    spdlog::warn("referenced-entities: empty sessionId — dropping the turn");
    return support::Error(support::ErrorKind::invalid_input, "sessionId is required");
  }
  if (r.repo_origin.empty()) return support::Error("repoOrigin is required");

  auto resolved = resolver_->resolve(r.repo_origin, r.candidates, r.known_full);

  std::optional<std::string> intent_id;
  // A session with no active intent is still recorded, with neither intent id nor title. The title
  // also stays empty when the id is known but no label is found.
  if (state.intents) intent_id = state.intents->get_active_by_origin_and_quv(r.repo_origin, r.session_id);
  std::optional<std::string> intent_title;
  if (intent_id && labels_) {
    auto label = labels_->resolve_intent(r.repo_origin, *intent_id);
    if (label) intent_title = label->title;
  }
  // Taken now because resolved is moved into the store below, after which its size can no longer
  // be relied on.
  const std::size_t count = resolved.size();
  // The lookups above waited on the cloud: a sign-out meanwhile leaves nothing of this turn.
  if (state.api && !state.api->working_sign_in_current()) return services::api::sign_in_changed_error();
  state.referenced_entities->record(r.repo_origin, r.session_id, intent_id, intent_title, r.label.value_or(""), std::move(resolved));
  spdlog::info("referenced-entities: session={} origin={} candidates={} known={} resolved={}", r.session_id,
               services::intents::intent_types::strip_url_credentials(r.repo_origin), r.candidates.size(),
               r.known_full.size(), count);
  // Sent after the store has the record, so a client that lists on receiving it can find the new
  // data. The event carries the origin but not the entities.
  if (state.orchestration) {
    state.orchestration->send_debounced_latest(
        debounce_key(r.repo_origin),
        json{{"repoOrigin", r.repo_origin}, {"type", "orchestration:referenced-updated"}});
  }
  // Counts what was resolved, not what was sent: five candidates of which three resolve, with
  // nothing already known, give 3.
  return json{{"recorded", count}, {"success", true}};
}

Result<json> list_referenced(state::QuorrelState& state, const IpcMessage&, const ListRequest& request) {
  auto records = state.referenced_entities->list(request.repo_origin);
  const std::size_t count = records.size();
  return json{{"count", count}, {"groups", refs::records_to_json(records)}, {"success", true}};
}

Result<json> remove_referenced(state::QuorrelState& state, const IpcMessage&, const RemoveRequest& request) {
  // Finding nothing to remove is no failure: the reply then has removed false and success true.
  const bool removed = state.referenced_entities->remove(request.repo_origin, request.aid);
  return json{{"removed", removed}, {"success", true}};
}

}  // namespace

void bind_actions(state::Binder& binder) {
  // A turn without a session is dropped and said so as data; other failures are the caller's.
  binder.bind<RecordRequest>("session", "referenced-entities", record_referenced)
      .refuses_as(state::Failure::Unsuccessful);
  binder.bind<ListRequest>("session", "list-referenced", list_referenced);
  binder.bind<RemoveRequest>("session", "remove-referenced", remove_referenced);
}

}  // namespace quorrel::handlers::session
