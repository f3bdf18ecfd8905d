// The current intent of a session: set, clear, read, and the active sets of many projects.

#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/handlers.hpp"
#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;
namespace types = services::intents::intent_types;
using services::intents::intent::debug_id;
using support::text::percent_encode_query_value;

namespace {


// The elements whose "status" is exactly "active".
json active_only(const json& items) {
  // Starts as an array so that input which is not an array yields [] and not null. For example
  // [{"status":"active"}, {"status":"Active"}, 7] keeps just the first element: the comparison
  // respects case and elements that are not objects are dropped.
  json out = json::array();
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto it = item.find("status");
    // The is_string test has to come before get, which throws on a value of another type.
    if (it != item.end() && it->is_string() && it->get<std::string>() == "active") out.push_back(item);
  }
  return out;
}

// A label that could not be resolved becomes an explicit null, so the key stays present in the
// reply.
json label_or_null(const std::optional<services::references::label_resolver::IntentLabel>& label) {
  return label ? label->to_json() : json(nullptr);
}

}  // namespace

// ---- set-active --------------------------------------------------------------------------

Result<json> set_active_intent(state::QuorrelState& s, const IpcMessage& msg, const SetActiveIntentRequest& r) {
  // Moves the local pointer first and tells the cloud afterwards. A 403 puts the pointer back and
  // fails the request; other PATCH failures keep the local choice, queue the change and come back
  // as a success with a warning. Reviving decisions and resolving labels follow, and neither can
  // fail the request.
  spdlog::info("Handling intent:set-active request");
  const std::string session = session_key(msg, r.quv);
  spdlog::info("set-active IPC: origin={} intentId={} quv={} aid={} (request.quv={} message.aid={})",
               loggable_origin(r.repo_origin), r.intent_id, r.quv.value_or(""), session, debug_id(r.quv),
               debug_id(msg.agent_id));

  // Checked before anything is changed, so an id that cannot form a path segment leaves the
  // current pointer alone.
  auto segment = types::path_segment(r.intent_id);
  if (!segment.ok()) return segment.error();
  auto slot = resolve_slot_key(*s.repo, *s.workspaces, r.repo_origin);
  if (!slot) return support::Error("No project open for this repo origin");

  // The result carries the id that was active before. It is the only source for the rollback below
  // and for the previousActive fields of the reply, so it must be taken from this call.
  auto set = s.intents->set_active(*slot, r.intent_id, session);
  if (!set.ok()) return set.error();
  const std::optional<std::string> previous = *set;

  // The same body goes into the PATCH and, if that fails, into the retry queue, so a later resend
  // carries the identity as it was composed now.
  json body = {{"status", "active"}};
  compose_outbound_identity(*s.repo, *s.workspaces, r.repo_origin).apply(body);
  // Captured before the cloud call so that the check afterwards has the starting session to
  // compare with. Taken after the call, it would describe the session that is current by then and
  // the check would prove nothing.
  const services::api::WorkSession work = services::api::WorkSession::here(s.api);
  auto patched = cloud_call(*s.api, "PATCH", "/intents/" + *segment, body);
  // Back from the cloud: a session that ended meanwhile took its pointers with it, and nothing
  // of this request goes into the next one's.
  VELK_TRY(work.check());
  std::optional<std::string> warning;
  if (!patched.ok()) {
    const std::string text = patched.error().message();
    // Only a 403 counts as a refusal. A timeout, a lost connection or a server error says nothing
    // about permission, so those keep the local pointer and go to the queue.
    if (patched.error().http_status() == 403) {
      // Refused: the pointer goes back to what it was before this request.
      if (previous) {
        (void)s.intents->set_active(*slot, *previous, session);
      } else {
        (void)s.intents->clear_active(*slot, session);
      }
      return support::Error(api_error_message(text), patched.error());
    }
    spdlog::warn(
        "activate: PATCH status='active' failed for intent={}: {} \u2014 local active still "
        "applied; next sync will reconcile",
        r.intent_id, text);
    // A null queue is turned into a failed status, so having no queue and failing to save the item
    // share the second warning below.
    support::Status queued =
        s.pending_sync ? s.pending_sync->enqueue(services::api::PendingItem{services::api::PendingKind::IntentPatch,
                                                                r.intent_id, body})
                 : support::Status(support::Error("no retry queue"));
    // Both branches fill the warning, which makes "synced" false in the reply; they differ in
    // telling the user whether the retry was saved.
    if (queued.ok()) {
      warning = fmt::format(
          "The intent is current here, but the cloud service could not be told yet; the change is "
          "queued and will be sent again: {}",
          text);
    } else {
      warning = fmt::format(
          "The intent is current here, but the cloud service could not be told yet, and the retry "
          "could not be saved ({}); it is sent again only while the application keeps running: {}",
          queued.error().chain(), text);
    }
  }

  // Runs after a PATCH that succeeded and after one that was queued. Its failure is logged and
  // leaves both the warning and "synced" untouched.
  auto revived = cloud_call(*s.api, "POST", "/decisions/revive",
                            json{{"intentId", r.intent_id}, {"origin", r.repo_origin}});
  if (!revived.ok()) {
    spdlog::warn(
        "activate: revive_decisions failed for intent={}: {} \u2014 proceeding (revival is "
        "best-effort)",
        r.intent_id, revived.error().message());
  } else if (revived->is_object()) {
    auto it = revived->find("revived");
    // The unsigned test guards the typed read: a count of 3 is logged, while 0, -1 or a text is
    // passed over in silence.
    if (it != revived->end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0) {
      spdlog::info("activate: revived {} soft-deleted decisions for intent={}",
                   it->get<std::uint64_t>(), r.intent_id);
    }
  }

  // Sent once the local pointer stands, whether or not the cloud accepted the change yet. The
  // early returns above, the refusal among them, send nothing.
  s.sse_sync_tx.send(json{{"intentId", r.intent_id}, {"origin", r.repo_origin}, {"type", "intent.updated"}});

  // The label resolver may be null; both labels are then null in the reply while the ids are still
  // given.
  auto active_label = s.labels ? s.labels->resolve_intent(r.repo_origin, r.intent_id) : std::nullopt;
  std::optional<services::references::label_resolver::IntentLabel> previous_label;
  if (previous && s.labels) previous_label = s.labels->resolve_intent(r.repo_origin, *previous);

  // With "a" active before and "b" requested, the ids read activeIntentId "b" and previousActiveId
  // "a". "success" stays true for a queued change, so a caller has to look at "synced" to learn
  // whether the cloud knows.
  json data = {{"activeIntent", label_or_null(active_label)},
               {"activeIntentId", r.intent_id},
               {"previousActive", label_or_null(previous_label)},
               {"previousActiveId", previous ? json(*previous) : json(nullptr)},
               {"success", true},
               {"synced", !warning.has_value()}};
  if (warning) data["warning"] = *warning;
  return data;
}

// ---- clear-active ------------------------------------------------------------------------

Result<json> clear_active_intent(state::QuorrelState& s, const IpcMessage& msg, const ClearActiveIntentRequest& r) {
  // Works on the local pointer only: unlike set-active it makes no cloud call and sends no sync
  // event.
  spdlog::info("Handling intent:clear-active request");
  const std::string session = session_key(msg, r.quv);
  auto slot = resolve_slot_key(*s.repo, *s.workspaces, r.repo_origin);
  // Without a slot there is no pointer to clear, so this is a success with no previous id, where
  // set-active reports an error.
  if (!slot) return json{{"previousActiveId", nullptr}, {"success", true}};
  auto cleared = s.intents->clear_active(*slot, session);
  if (!cleared.ok()) return cleared.error();
  // The first star unwraps the result and the second the optional inside it, which is empty when
  // nothing was active.
  return json{{"previousActiveId", *cleared ? json(**cleared) : json(nullptr)},
                      {"success", true}};
}

// ---- get-active --------------------------------------------------------------------------

namespace {

// The origin's intents whose status is "active" (empty when signed out); an error when the
// cloud could not be asked.
Result<json> fetch_active_set(state::QuorrelState& s, const std::string& origin) {
  if (!s.api->is_authenticated()) return json::array();
  // Asks for at most 100 intents, so a longer active set arrives cut off at that number.
  auto got = cloud_call(*s.api, "GET",
                        fmt::format("/intents?status=active&origin={}&lang=en&limit=100",
                                    percent_encode_query_value(origin)));
  if (!got.ok()) {
    spdlog::warn("get-active: failed to fetch active set for {}: {}", loggable_origin(origin),
                 got.error().message());
    return got.error();
  }
  if (!got->is_object()) return json::array();
  auto it = got->find("intents");
  // The status is filtered again here although the query already asks for it, so an entry with
  // another status never reaches the page.
  return it == got->end() ? json::array() : active_only(*it);
}

// PATCHes the workspace id into an intent that has none; failures are only logged.
void backfill_workspace_id_if_missing(state::QuorrelState& s, const std::string& origin, const std::string& intent_id,
                                      const json& intent) {
  if (intent.is_object()) {
    // A missing key, a null and an empty text all count as having no workspace id; any other value
    // is left as it is.
    auto it = intent.find("workspaceId");
    if (it != intent.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
      return;
    }
  }
  const auto identity = compose_outbound_identity(*s.repo, *s.workspaces, origin);
  // With no workspace known for this origin there is nothing to write, and no request is sent.
  if (!identity.workspace_id) return;
  auto segment = types::path_segment(intent_id);
  if (!segment.ok()) return;
  json body = json::object();
  identity.apply(body);
  // Set after apply so that the workspace id is in the body whatever apply wrote under that key.
  body["workspaceId"] = *identity.workspace_id;
  auto sent = cloud_call(*s.api, "PATCH", "/intents/" + *segment, body);
  if (!sent.ok()) {
    spdlog::debug("back-fill workspaceId={} for intent={} failed: {} \u2014 will retry on next read",
                  *identity.workspace_id, intent_id, sent.error().message());
  }
}

}  // namespace

// Answers from two sources: the local pointer says which intent is current, the cloud supplies the
// active set and the details. A failed cloud read becomes fields in the reply and not an error, so
// the page still learns which intent is current.
Result<json> get_active_intent(state::QuorrelState& s, const IpcMessage& msg, const GetActiveIntentRequest& r) {
  spdlog::info("Handling intent:get-active request");
  const std::string session = session_key(msg, r.quv);
  spdlog::info("get-active IPC: origin={} quv={} aid={} (request.quv={} message.aid={})",
               loggable_origin(r.repo_origin), r.quv.value_or(""), session, debug_id(r.quv),
               debug_id(msg.agent_id));

  std::optional<std::string> current;
  // When no slot resolves for the origin, the pointer is looked up by the origin itself together
  // with the session.
  if (auto slot = resolve_slot_key(*s.repo, *s.workspaces, r.repo_origin)) {
    current = s.intents->get_active_id(*slot, session);
  } else {
    current = s.intents->get_active_by_origin_and_quv(r.repo_origin, session);
  }
  // An active set that could not be fetched is not an empty one: the reply says why it is empty.
  auto fetched = fetch_active_set(s, r.repo_origin);
  // Moving the value out is fine because the lambda below only looks at whether the fetch
  // succeeded and at its error.
  json active_set = fetched.ok() ? std::move(*fetched) : json::array();
  auto respond_with_set = [&](json data) {
    if (!fetched.ok()) {
      data["activeIntentsError"] = fetched.error().message();
      add_failure_kind(data, fetched.error(), "activeIntentsErrorKind");
      const std::string set_warning = "Could not fetch the active intents: " + fetched.error().message();
      auto it = data.find("warning");
      // Joins onto a warning the reply already has. If the details failed too, the text reads
      // "Could not fetch intent details: X; Could not fetch the active intents: Y".
      data["warning"] = it != data.end() && it->is_string() ? it->get<std::string>() + "; " + set_warning : set_warning;
    }
    return data;
  };
  if (!current) {
    return respond_with_set(json{{"activeIntents", std::move(active_set)}, {"hasActiveIntent", false}});
  }

  auto segment = types::path_segment(*current);
  // The null is a placeholder until the request below replaces it. An id that cannot form a path
  // segment puts its error here instead and shares the failed-fetch reply.
  Result<json> got = segment.ok() ? Result<json>(json(nullptr)) : segment.error();
  if (segment.ok()) {
    got = cloud_call(*s.api, "GET",
                     fmt::format("/intents/{}?lang=en&origin={}", *segment,
                                 percent_encode_query_value(r.repo_origin)));
  }
  if (!got.ok()) {
    spdlog::warn("Failed to fetch active intent {} from API: {}", *current, got.error().message());
    // The pointer is still set, so hasActiveIntent stays true with a null intent beside it; a
    // reader must not take the null for "no active intent".
    return respond_with_set(json{{"activeIntents", std::move(active_set)},
                                 {"hasActiveIntent", true},
                                 {"intent", nullptr},
                                 {"intentId", *current},
                                 {"warning", "Could not fetch intent details: " + got.error().message()}});
  }
  json intent = nullptr;
  if (got->is_object()) {
    if (auto it = got->find("intent"); it != got->end()) intent = *it;
  }
  // Done before the reply is built, and the reply carries the intent as fetched, without the id
  // written here.
  backfill_workspace_id_if_missing(s, r.repo_origin, *current, intent);
  return respond_with_set(json{{"activeIntents", std::move(active_set)},
                               {"hasActiveIntent", true},
                               {"intent", std::move(intent)},
                               {"intentId", *current}});
}

// ---- get-active-multi --------------------------------------------------------------------

Result<json> get_active_intent_multi(state::QuorrelState& s, const IpcMessage&, const MultiRequest& r) {
  // Reads the active sets of all the chosen projects with one cloud request, then trims each set
  // and adds the local project name. Being signed out or having no matching project gives an empty
  // success.
  auto response = [](json projects) { return json{{"projects", std::move(projects)}, {"success", true}}; };
  spdlog::info("Handling intent:get-active-multi request");
  if (!s.api->is_authenticated()) return response(json::array());
  // Data that does not read as the request (bound with a default record) names no group.
  const auto names = opened_project_names_filtered(*s.api, *s.repo, r.group_id);
  if (names.empty()) return response(json::array());

  json origins = json::array();
  for (const auto& [origin, name] : names) origins.push_back(origin);
  auto got = cloud_call(*s.api, "POST", "/intents/active-multi",
                        json{{"lang", "en"}, {"limit", 100}, {"origins", std::move(origins)}});
  if (!got.ok()) {
    spdlog::warn("get-active-multi: failed to fetch active sets: {}", got.error().message());
    // Not an empty list: the page must be able to tell an outage from a quiet team.
    return got.error();
  }
  json projects = json::array();
  if (got->is_object()) {
    auto it = got->find("projects");
    if (it != got->end() && it->is_array()) {
      // Each project is copied, so the edits below leave the cloud's reply as it was.
      for (json project : *it) {
        if (project.is_object()) {
          if (auto a = project.find("activeIntents"); a != project.end() && a->is_array()) {
            *a = active_only(*a);
          }
          if (auto o = project.find("origin"); o != project.end() && o->is_string()) {
            // Names are looked up by the normalised, lowercased origin, so a reply that differs
            // only in letter case still finds its name. A project without a match keeps its entry
            // and simply gets no name here.
            auto key = support::text::to_lower_unicode(types::normalize_origin(o->get<std::string>()));
            if (auto n = names.find(key); n != names.end()) project["projectName"] = n->second;
          }
        }
        // Entries that are not objects are passed on unchanged, so the list keeps the length and
        // order the cloud gave it.
        projects.push_back(std::move(project));
      }
    }
  }
  return response(std::move(projects));
}

}  // namespace quorrel::handlers::intent
