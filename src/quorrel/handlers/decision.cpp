// Recording, editing, listing and checking decisions, and the table of "decision" actions.
#include "quorrel/handlers/decision.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/intent.hpp"
#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/decisions/constraints.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::decision {

using nlohmann::json;
using services::references::label_resolver::CachedDecision;
using services::references::label_resolver::IntentLabel;
using services::references::label_resolver::LabelResolver;
using services::references::label_resolver::SupersessionChain;
using support::Result;
namespace record = support::record;

using services::decisions::calls::decisions_of;

namespace {

// Repository origins go into the query string of cloud paths, where a raw "&" or "#" would end the
// parameter early.
std::string encoded(const std::string& value) { return support::text::percent_encode_query_value(value); }

}  // namespace

// ---- request records ---------------------------------------------------------------------

const record::Spec& DetectConflictsRequest::record_spec() {
  using R = DetectConflictsRequest;
  // As with each record spec below, a function-local static: built once on first use, then shared
  // by reference.
  static const record::Spec spec{"DetectConflictsRequest",
                                 {record::field<&R::repo_origin>("repoOrigin"), record::field<&R::intent_id>("intentId"),
                                  record::field<&R::min_score>("minScore")}};
  return spec;
}

const record::Spec& GetConstraintsRequest::record_spec() {
  using R = GetConstraintsRequest;
  static const record::Spec spec{"GetConstraintsRequest",
                                 {record::field<&R::repo_origin>("repoOrigin"), record::field<&R::repo_path>("repoPath")}};
  return spec;
}

const record::Spec& ListDecisionsRequest::record_spec() {
  using R = ListDecisionsRequest;
  static const record::Spec spec{"ListDecisionsRequest",
                                 {record::field<&R::repo_origin>("repoOrigin"), record::field<&R::intent_id>("intentId")}};
  return spec;
}

const record::Spec& ListProjectDecisionsRequest::record_spec() {
  using R = ListProjectDecisionsRequest;
  static const record::Spec spec{"ListProjectDecisionsRequest", {record::field<&R::repo_origin>("repoOrigin")}};
  return spec;
}

const record::Spec& GetDecisionsByFileRequest::record_spec() {
  using R = GetDecisionsByFileRequest;
  static const record::Spec spec{"GetDecisionsByFileRequest",
                                 {record::field<&R::repo_origin>("repoOrigin"), record::field<&R::file_path>("filePath")}};
  return spec;
}

const record::Spec& GetDecisionDetailRequest::record_spec() {
  using R = GetDecisionDetailRequest;
  static const record::Spec spec{
      "GetDecisionDetailRequest",
      {record::field<&R::repo_origin>("repoOrigin"), record::field<&R::decision_id>("decisionId")}};
  return spec;
}

const record::Spec& EditDecisionRequest::record_spec() {
  using R = EditDecisionRequest;
  // `action` is plain text at this point; edit() decides which values it accepts, so an unknown
  // action still decodes and gets its own error.
  static const record::Spec spec{"EditDecisionRequest",
                                 {record::field<&R::repo_origin>("repoOrigin"), record::field<&R::intent_id>("intentId"),
                                  record::field<&R::decision_id>("decisionId"), record::field<&R::action>("action"),
                                  record::field<&R::updates>("updates")}};
  return spec;
}

// ---- detect-conflicts --------------------------------------------------------------------

Result<json> detect_conflicts(state::QuorrelState& state, const IpcMessage&, const DetectConflictsRequest& request) {
  // Refused before any cloud call is made; the kind marks it as the caller's mistake rather than a
  // failure of the service.
  if (request.intent_id.empty()) {
    return support::Error(support::ErrorKind::invalid_input, "Intent ID required");
  }
  json body{{"origin", request.repo_origin}, {"intentId", request.intent_id}};
  // Left out of the body when the caller gave none, so that the choice of a threshold stays with
  // the cloud service.
  if (request.min_score) body["minScore"] = static_cast<double>(*request.min_score);
  auto reply = services::intents::cloud::cloud_call(*state.api, "POST", "/intents/conflicts", body);
  if (!reply.ok()) return reply.error();
  return *reply;
}

// ---- constraints -------------------------------------------------------------------------

Result<json> constraints(state::QuorrelState&, const IpcMessage&, const GetConstraintsRequest& request) {
  std::vector<services::decisions::ProjectConstraint> list;
  // Cleared only when the repository yields at least one constraint. No path, a failed load and an
  // empty list all fall back to the defaults, and `usingDefaults` is how the caller can tell.
  bool defaults = true;
  if (request.repo_path) {
    auto loaded = services::decisions::load_constraints_from_repo(*request.repo_path);
    if (loaded.ok() && !loaded->empty()) {
      list = std::move(*loaded);
      defaults = false;
    }
  }
  if (defaults) list = services::decisions::get_default_constraints();
  json items = json::array();
  for (const auto& c : list) items.push_back(json{{"id", c.id}, {"category", c.category}, {"description", c.description}});
  // Taken before the list is moved into the reply. The members are evaluated left to right, so
  // asking for the size there would count a moved-from value.
  const std::size_t count = items.size();
  return json{{"constraints", std::move(items)}, {"count", count}, {"usingDefaults", defaults}};
}

// ---- listings ----------------------------------------------------------------------------

Result<json> list(state::QuorrelState& state, const IpcMessage&, const ListDecisionsRequest& request) {
  spdlog::info("Handling decision:list request");
  const std::string intent_id = request.intent_id.value_or("");
  // A listing without an intent is a success with nothing in it, and the cloud is not asked.
  if (intent_id.empty()) {
    return json{{"count", 0}, {"decisions", json::array()}, {"intentId", ""}};
  }
  // The id becomes part of the URL path, so it must pass as a single segment first. An id that
  // does not pass is turned into a failed reply, so both kinds of failure leave through the one
  // check below.
  auto segment = services::intents::intent_types::path_segment(intent_id);
  auto reply = segment.ok() ? services::intents::cloud::cloud_call(*state.api, "GET",
                                                 fmt::format("/decisions/intent/{}?origin={}", *segment,
                                                             encoded(request.repo_origin)))
                            : Result<json>(segment.error());
  if (!reply.ok()) return reply.error();
  auto [list, count] = decisions_of(*reply);
  // The label is an extra: without a resolver, or when it has none for this intent, `intent` is
  // null and the listing still succeeds.
  json label = nullptr;
  if (state.labels) {
    if (auto l = state.labels->peek_intent(request.repo_origin, intent_id)) label = l->to_json();
  }
  return json{{"count", count}, {"decisions", std::move(list)}, {"intent", std::move(label)},
              {"intentId", intent_id}};
}

// ---- detail and edit ---------------------------------------------------------------------

SupersessionChain resolve_chain(LabelResolver& labels, const std::string& origin,
                                const std::vector<std::string>& roots) {
  // Walks from the given decisions to the ones they supersede, breadth first, one generation per
  // pass. No roots means an empty chain and no lookups.
  if (roots.empty()) return {};
  // `visited` holds ids that were ever queued, `tried` those that were looked up, and `fetched`
  // those that resolved. Keeping them apart lets the final step tell an id that failed from one
  // that was never reached.
  std::set<std::string> visited;
  std::set<std::string> tried;
  std::map<std::string, CachedDecision> fetched;
  std::vector<std::string> frontier;
  // Duplicate roots are queued once, in the order of their first appearance.
  for (const auto& id : roots) {
    if (visited.insert(id).second) frontier.push_back(id);
  }
  // If A supersedes B and C, and B supersedes C, the first pass looks up A and queues B and C; the
  // second looks up both, and B does not queue C again. The same check stops a cycle. kChainPasses
  // limits how many generations are followed.
  for (std::size_t pass = 0; pass < kChainPasses; ++pass) {
    if (frontier.empty() || fetched.size() >= kChainFetches) break;
    // A moved-from vector is valid but its content is unspecified, so `frontier` is cleared before
    // this pass fills it with the next generation.
    std::vector<std::string> current = std::move(frontier);
    frontier.clear();
    for (const auto& id : current) {
      // The limit is tested again inside a pass because one generation can be wide. Only decisions
      // that resolved count towards it; the ids left over stay out of `tried`.
      if (fetched.size() >= kChainFetches) break;
      // Recorded before the lookup, so that a failed one is remembered as well.
      tried.insert(id);
      auto found = labels.decision(origin, id);
      if (!found) {
        // An origin can be a URL with a user name and password in it, which must not reach the
        // log. A decision that does not resolve is skipped and the walk goes on with the rest.
        spdlog::debug("label: decision {} did not resolve on {}", id,
                      services::intents::intent_types::strip_url_credentials(origin));
        continue;
      }
      for (const auto& older : found->supersedes) {
        if (visited.insert(older).second) frontier.push_back(older);
      }
      // Must follow the loop above, which still reads `supersedes` from the object moved here.
      fetched.insert_or_assign(id, std::move(*found));
    }
  }
  // The roots go along in their original form, duplicates included, next to what was found for
  // them.
  return services::references::label_resolver::assemble_chain(roots, fetched, tried);
}

std::vector<IntentLabel> resolve_intents(LabelResolver& labels, const std::string& origin,
                                         const std::vector<std::string>& ids) {
  // Labels come out in the order of the ids. Repeated ids are looked up once and those that do not
  // resolve are dropped, so the result can be shorter than the input and must not be matched to it
  // by position.
  std::vector<IntentLabel> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    if (auto label = labels.resolve_intent(origin, id)) out.push_back(std::move(*label));
  }
  return out;
}

std::vector<std::string> parent_intent_ids(const json& decision) {
  if (!decision.is_object()) return {};
  // The list `intentIds` is preferred, and the single `intentId` is the fallback. {"intentIds":
  // [], "intentId": "i1"} gives "i1", because an empty list does not count as an answer.
  if (auto it = decision.find("intentIds"); it != decision.end() && it->is_array()) {
    auto ids = services::decisions::ephemeral_store::text_elements(*it);
    if (!ids.empty()) return ids;
  }
  // The order of the tests matters: get_ref throws on a value that is not a string, so is_string()
  // has to come first. An empty id is treated as absent.
  if (auto it = decision.find("intentId"); it != decision.end() && it->is_string() &&
                                           !it->get_ref<const std::string&>().empty()) {
    return {it->get<std::string>()};
  }
  return {};
}

Result<json> detail(state::QuorrelState& state, const IpcMessage&, const GetDecisionDetailRequest& request) {
  spdlog::info("Handling decision:detail request");
  const std::string& origin = request.repo_origin;
  // As in list(), an id that cannot stand as one path segment becomes a failed reply, and no
  // request is sent.
  auto segment = services::intents::intent_types::path_segment(request.decision_id, "decision");
  auto reply = segment.ok()
                   ? services::intents::cloud::cloud_call(*state.api, "GET", fmt::format("/decisions/{}?origin={}", *segment, encoded(origin)))
                   : Result<json>(segment.error());
  if (!reply.ok()) {
    spdlog::warn("decision:detail API call failed: {}", reply.error().message());
    return reply.error();
  }
  // Stays null when the reply is not an object or has no `decision`. That is still answered as a
  // success, with empty lists beside it.
  json decision = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("decision"); it != reply->end()) decision = *it;
  }
  // The walk starts from what this decision supersedes, not from the decision itself, which is
  // already in hand.
  std::vector<std::string> roots;
  if (decision.is_object()) {
    if (auto it = decision.find("supersedes"); it != decision.end() && it->is_array()) {
      roots = services::decisions::ephemeral_store::text_elements(*it);
    }
  }
  SupersessionChain chain;
  std::vector<IntentLabel> intents;
  // Labels are optional: without a resolver the decision is returned with no intents, an empty
  // chain and that chain's initial count.
  if (state.labels) {
    chain = resolve_chain(*state.labels, origin, roots);
    intents = resolve_intents(*state.labels, origin, parent_intent_ids(decision));
  }
  // `decision` is moved only here, after the roots and parent intents have been read from it.
  return json{{"decision", std::move(decision)},
              {"intents", IntentLabel::serialize_list(intents)},
              {"supersededDecisions", services::references::label_resolver::DecisionLabel::serialize_list(chain.links)},
              {"supersededOlderCount", chain.older_count}};
}

Result<json> edit(state::QuorrelState& state, const IpcMessage&, const EditDecisionRequest& req) {
  spdlog::info("Handling decision:edit request");
  // Deleting goes to the cloud service and uses only the decision id and origin; the request's
  // intent id plays no part.
  if (req.action == "delete") {
    auto segment = services::intents::intent_types::path_segment(req.decision_id, "decision");
    auto reply = segment.ok() ? services::intents::cloud::cloud_call(*state.api, "DELETE",
                                                   fmt::format("/decisions/{}?origin={}", *segment,
                                                               encoded(req.repo_origin)))
                              : Result<json>(segment.error());
    // The prefix says which step failed, and the original error is handed on with it so that its
    // details are kept.
    if (!reply.ok()) return support::Error("API DELETE failed: " + reply.error().message(), reply.error());
    return json{{"success", true}};
  }
  if (req.action == "update") {
    // Missing and null `updates` both become an empty object, so the store is handed an object in
    // either case.
    const json updates = req.updates && !req.updates->is_null() ? *req.updates : json::object();
    // Updates reach only decisions held in the session's own store, in the bucket of the given
    // intent. No store and a store that reports no update end in the same error, and the cloud is
    // not contacted.
    if (state.ephemeral && state.ephemeral->update_in_bucket(req.intent_id, req.decision_id, updates)) {
      return json{{"scope", "ephemeral"}, {"success", true}};
    }
    return support::Error(
        "Cannot update synced decisions; only ephemeral session decisions are editable. Use "
        "record_decision(supersedes=...) to refine a synced decision.");
  }
  // Actions are compared exactly, so "Delete" ends up here too, with the name echoed back.
  return support::Error("Unknown edit action: " + req.action);
}

// ---- bindings ----------------------------------------------------------------------------

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // Every decision request counts as activity of the asking session's current intent.
  binder.prelude("decision", [](S& s, const M& msg) {
    // Runs ahead of the handlers and needs both stores; with either missing the request goes on
    // without marking any activity.
    if (s.intents && s.ephemeral) intent::touch_active_bucket(*s.intents, *s.ephemeral, msg.data, msg.quv);
  });
  using state::Failure;
  // A failed listing still carries the empty list, for callers that go on without it.
  const json no_decisions = {{"count", 0}, {"decisions", json::array()}};
  // The failure carries `count`, `decisions` and `intentId` as a success does, but not the
  // `intent` label.
  binder.bind<ListDecisionsRequest>("decision", "list", list)
      .fails_as(Failure::ErrorData, no_decisions)
      .with_failure_keys("intentId", [](json& data, const M& msg, const support::Error&) {
        // Read again from the message because the request may have failed to decode. `intentId` is
        // then empty, as it is when the caller sent none.
        auto request = record::read<ListDecisionsRequest>(msg.data);
        data["intentId"] = request.ok() ? request->intent_id.value_or("") : "";
      });
  binder.bind<EditDecisionRequest>("decision", "edit", edit).fails_as(Failure::Unsuccessful);
  namespace calls = services::decisions::calls;
  // Uses a reader function of its own instead of a record spec, so what counts as a valid request
  // is decided in read_record_request().
  binder.bind_read("decision", "record", calls::read_record_request,
                   [](S& s, const M&, const calls::RecordDecisionRequest& r) -> Result<json> {
                     // The API, repository and workspace services are dereferenced without a test,
                     // unlike `labels` and `ephemeral`, so they must be set before requests are
                     // served.
                     return calls::record_decision(*s.api, *s.repo, *s.workspaces, r);
                   }).fails_as(Failure::ErrorData, {{"recorded", false}});
  // On failure `decision` is null, the same value a success has when the cloud's reply holds none.
  binder.bind<GetDecisionDetailRequest>("decision", "detail", detail).fails_as(Failure::ErrorData, {{"decision", nullptr}});
  binder.bind<GetDecisionsByFileRequest>("decision", "by-file",
                                         [](S& s, const M&, const GetDecisionsByFileRequest& r) -> Result<json> {
                                           return calls::decisions_by_file(*s.api, r.repo_origin, r.file_path);
                                         })
      .fails_as(Failure::ErrorData, no_decisions)
      .with_failure_keys("filePath", [](json& data, const M& msg, const support::Error&) {
        // Same approach as for "list": the path is recovered from the raw message, and is empty
        // when that does not decode.
        auto request = record::read<GetDecisionsByFileRequest>(msg.data);
        data["filePath"] = request.ok() ? request->file_path : "";
      });
  // No failure shape is given, since the handler falls back to the defaults instead of returning
  // an error.
  binder.bind<GetConstraintsRequest>("decision", "constraints", constraints);
  binder.bind<ListProjectDecisionsRequest>("decision", "project-list",
                                           [](S& s, const M&, const ListProjectDecisionsRequest& r) -> Result<json> {
                                             return calls::project_decisions(*s.api, r.repo_origin);
                                           })
      .fails_as(Failure::ErrorData, no_decisions);
  // The one action here bound with refuses_as; a refusal carries an empty `conflicts` list and a
  // count of 0.
  binder.bind<DetectConflictsRequest>("decision", "detect-conflicts", detect_conflicts)
      .refuses_as(state::Failure::Unsuccessful, {{"conflicts", json::array()}, {"count", 0}});
}

}  // namespace quorrel::handlers::decision
