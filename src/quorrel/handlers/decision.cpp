// Recording, editing, listing and checking decisions, and the table of "decision" actions.
#include "quorrel/handlers/decision.hpp"

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/intent.hpp"
#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/decisions/constraints.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::decision {

using nlohmann::json;
using services::references::label_resolver::CachedDecision;
using services::references::label_resolver::IntentLabel;
using services::references::label_resolver::LabelResolver;
using services::references::label_resolver::SupersessionChain;
using support::Result;
namespace record = support::record;

namespace {

std::string encoded(const std::string& value) { return support::text::percent_encode_query_value(value); }

// The reply's "decisions" as it came, or an empty list; the count of an array.
std::pair<json, std::size_t> decisions_of(const json& reply) {
  json list = json::array();
  if (reply.is_object()) {
    if (auto it = reply.find("decisions"); it != reply.end()) list = *it;
  }
  return {list, list.is_array() ? list.size() : 0};
}

Result<json> fetch_project_decisions(services::api::ApiService& api, const std::string& origin) {
  return intent::cloud_call(api, "GET", "/decisions?origin=" + encoded(origin));
}

}  // namespace

// ---- request records ---------------------------------------------------------------------

const record::Spec& ConstraintViolationRequest::record_spec() {
  using R = ConstraintViolationRequest;
  static const record::Spec spec{"ConstraintViolationRequest",
                                 {record::field<&R::alternative>("alternative"),
                                  record::field<&R::constraint>("constraint"), record::field<&R::reason>("reason")}};
  return spec;
}

const record::Spec& RecordDecisionRequest::record_spec() {
  using R = RecordDecisionRequest;
  static const record::Spec spec{"RecordDecisionRequest",
                                 {
                                     record::field<&R::repo_origin>("repoOrigin"),
                                     record::field<&R::repo_path>("repoPath"),
                                     record::field<&R::intent_id>("intentId"),
                                     record::field<&R::type>("type"),
                                     record::field<&R::summary>("summary"),
                                     record::field<&R::rationale>("rationale"),
                                     record::field<&R::context>("context"),
                                     record::field<&R::alternatives>("alternatives", record::defaulted),
                                     record::field<&R::consequences>("consequences"),
                                     record::field<&R::symptom>("symptom"),
                                     record::field<&R::related_files>("relatedFiles", record::defaulted),
                                     record::field<&R::supersedes>("supersedes", record::defaulted),
                                     record::field<&R::constraints_checked>("constraintsChecked", record::defaulted),
                                     record::field<&R::constraint_violations>("constraintViolations",
                                                                              record::defaulted),
                                     record::field<&R::source>("source"),
                                     record::field<&R::confidence>("confidence"),
                                     record::field<&R::source_thought_ids>("sourceThoughtIds", record::defaulted),
                                     record::field<&R::applies_when>("appliesWhen"),
                                     record::field<&R::surface>("surface"),
                                     record::field<&R::resolved_collision>("resolvedCollision"),
                                     record::field<&R::references>("references", record::defaulted),
                                 }};
  return spec;
}

Result<RecordDecisionRequest> read_record_request(const json& data) {
  return record::read_leading<RecordDecisionRequest>(data, 6);
}

const record::Spec& DetectConflictsRequest::record_spec() {
  using R = DetectConflictsRequest;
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
  static const record::Spec spec{"EditDecisionRequest",
                                 {record::field<&R::repo_origin>("repoOrigin"), record::field<&R::intent_id>("intentId"),
                                  record::field<&R::decision_id>("decisionId"), record::field<&R::action>("action"),
                                  record::field<&R::updates>("updates")}};
  return spec;
}

// ---- record ------------------------------------------------------------------------------

Result<json> record_decision(const ApiPtr& api, const RepoPtr& repo, const WorkspacesPtr& workspaces,
                             const RecordDecisionRequest& req) {
  spdlog::info("Handling decision:record request");
  if (!api->is_authenticated()) {
    return json{{"error", "Not authenticated"}, {"recorded", false}};
  }
  const std::string id = support::ids::uuid_v4();
  const std::string timestamp = services::decisions::format_utc(std::chrono::system_clock::now(), false);
  json violations = json::array();
  for (const auto& v : req.constraint_violations) {
    violations.push_back(json{{"alternative", v.alternative}, {"constraint", v.constraint}, {"reason", v.reason}});
  }
  json decision{{"decisionId", id},
                {"timestamp", timestamp},
                {"decisionType", req.type},
                {"summary", req.summary},
                {"rationale", req.rationale},
                {"context", req.context.value_or("")},
                {"alternatives", req.alternatives},
                {"consequences", req.consequences.value_or("")},
                {"symptom", req.symptom.value_or("")},
                {"relatedFiles", req.related_files},
                {"supersedes", req.supersedes},
                {"constraintsChecked", req.constraints_checked},
                {"constraintViolations", std::move(violations)},
                {"sourceThoughtIds", req.source_thought_ids}};
  if (req.source && !req.source->empty()) decision["source"] = *req.source;
  if (req.confidence && !req.confidence->empty()) decision["confidence"] = *req.confidence;
  if (req.applies_when && !req.applies_when->empty()) decision["appliesWhen"] = *req.applies_when;
  if (req.surface && !req.surface->empty()) decision["surface"] = *req.surface;
  if (req.resolved_collision && !req.resolved_collision->is_null()) decision["resolvedCollision"] = *req.resolved_collision;

  json body{{"intentId", req.intent_id}, {"decisions", json::array({std::move(decision)})}};
  intent::compose_outbound_identity(*repo, *workspaces, req.repo_origin).apply(body);
  body["intentIds"] = req.intent_id.empty() ? json::array() : json::array({req.intent_id});

  auto sent = intent::cloud_call(*api, "POST", "/decisions/sync", body);
  if (!sent.ok()) {
    spdlog::warn("Failed to record decision: {}", sent.error().message());
    return json{{"error", "API call failed: " + sent.error().message()}, {"recorded", false}};
  }
  spdlog::info("Recorded decision {} for intent {}", id, req.intent_id);
  return json{{"decisionId", id}, {"recorded", true}, {"summary", req.summary}, {"type", req.type}};
}

// ---- detect-conflicts --------------------------------------------------------------------

Result<json> detect_conflicts(state::QuorrelState& state, const IpcMessage&, const DetectConflictsRequest& request) {
  if (request.intent_id.empty()) {
    return json{{"conflicts", json::array()}, {"count", 0}, {"error", "Intent ID required"},
                {"success", false}};
  }
  json body{{"origin", request.repo_origin}, {"intentId", request.intent_id}};
  if (request.min_score) body["minScore"] = static_cast<double>(*request.min_score);
  auto reply = intent::cloud_call(*state.api, "POST", "/intents/conflicts", body);
  if (!reply.ok()) return reply.error();
  return *reply;
}

// ---- constraints -------------------------------------------------------------------------

Result<json> constraints(state::QuorrelState&, const IpcMessage&, const GetConstraintsRequest& request) {
  std::vector<services::decisions::ProjectConstraint> list;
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
  const std::size_t count = items.size();
  return json{{"constraints", std::move(items)}, {"count", count}, {"usingDefaults", defaults}};
}

// ---- listings ----------------------------------------------------------------------------

Result<json> list(state::QuorrelState& state, const IpcMessage&, const ListDecisionsRequest& request) {
  spdlog::info("Handling decision:list request");
  const std::string intent_id = request.intent_id.value_or("");
  if (intent_id.empty()) {
    return json{{"count", 0}, {"decisions", json::array()}, {"intentId", ""}};
  }
  auto segment = services::intents::intent_types::path_segment(intent_id);
  auto reply = segment.ok() ? intent::cloud_call(*state.api, "GET",
                                                 fmt::format("/decisions/intent/{}?origin={}", *segment,
                                                             encoded(request.repo_origin)))
                            : Result<json>(segment.error());
  if (!reply.ok()) {
    return json{{"count", 0}, {"decisions", json::array()}, {"error", reply.error().message()},
                {"intentId", intent_id}};
  }
  auto [list, count] = decisions_of(*reply);
  json label = nullptr;
  if (state.labels) {
    if (auto l = state.labels->peek_intent(request.repo_origin, intent_id)) label = l->to_json();
  }
  return json{{"count", count}, {"decisions", std::move(list)}, {"intent", std::move(label)},
              {"intentId", intent_id}};
}

Result<json> project_list(const ApiPtr& api, const ListProjectDecisionsRequest& request) {
  spdlog::info("Handling decision:project-list request");
  auto reply = fetch_project_decisions(*api, request.repo_origin);
  if (!reply.ok()) {
    return json{{"count", 0}, {"decisions", json::array()}, {"error", reply.error().message()}};
  }
  auto [list, count] = decisions_of(*reply);
  return json{{"count", count}, {"decisions", std::move(list)}};
}

Result<json> by_file(const ApiPtr& api, const GetDecisionsByFileRequest& request) {
  spdlog::info("Handling decision:by-file request");
  const std::string& file = request.file_path;
  auto reply = fetch_project_decisions(*api, request.repo_origin);
  if (!reply.ok()) {
    spdlog::warn("decision:by-file API call failed: {}", reply.error().message());
    return json{{"count", 0}, {"decisions", json::array()}, {"error", reply.error().message()},
                {"filePath", file}};
  }
  json kept = json::array();
  if (reply->is_object()) {
    if (auto list = reply->find("decisions"); list != reply->end() && list->is_array()) {
      for (const auto& d : *list) {
        if (!d.is_object()) continue;
        auto files = d.find("related_files");
        if (files == d.end()) files = d.find("relatedFiles");
        if (files == d.end() || !files->is_array()) continue;
        bool names = false;
        for (const auto& f : *files) {
          if (f.is_string() && f.get_ref<const std::string&>() == file) names = true;
        }
        if (names) kept.push_back(d);
      }
    }
  }
  const std::size_t count = kept.size();
  return json{{"count", count}, {"decisions", std::move(kept)}, {"filePath", file}};
}

// ---- detail and edit ---------------------------------------------------------------------

SupersessionChain resolve_chain(LabelResolver& labels, const std::string& origin,
                                const std::vector<std::string>& roots) {
  if (roots.empty()) return {};
  std::set<std::string> visited;
  std::set<std::string> tried;
  std::map<std::string, CachedDecision> fetched;
  std::vector<std::string> frontier;
  for (const auto& id : roots) {
    if (visited.insert(id).second) frontier.push_back(id);
  }
  for (std::size_t pass = 0; pass < kChainPasses; ++pass) {
    if (frontier.empty() || fetched.size() >= kChainFetches) break;
    std::vector<std::string> current = std::move(frontier);
    frontier.clear();
    for (const auto& id : current) {
      if (fetched.size() >= kChainFetches) break;
      tried.insert(id);
      auto found = labels.decision(origin, id);
      if (!found) {
        spdlog::debug("label: decision {} did not resolve on {}", id,
                      services::intents::intent_types::strip_url_credentials(origin));
        continue;
      }
      for (const auto& older : found->supersedes) {
        if (visited.insert(older).second) frontier.push_back(older);
      }
      fetched.insert_or_assign(id, std::move(*found));
    }
  }
  return services::references::label_resolver::assemble_chain(roots, fetched, tried);
}

std::vector<IntentLabel> resolve_intents(LabelResolver& labels, const std::string& origin,
                                         const std::vector<std::string>& ids) {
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
  if (auto it = decision.find("intentIds"); it != decision.end() && it->is_array()) {
    auto ids = services::decisions::ephemeral_store::text_elements(*it);
    if (!ids.empty()) return ids;
  }
  if (auto it = decision.find("intentId"); it != decision.end() && it->is_string() &&
                                           !it->get_ref<const std::string&>().empty()) {
    return {it->get<std::string>()};
  }
  return {};
}

Result<json> detail(state::QuorrelState& state, const IpcMessage&, const GetDecisionDetailRequest& request) {
  spdlog::info("Handling decision:detail request");
  const std::string& origin = request.repo_origin;
  auto segment = services::intents::intent_types::path_segment(request.decision_id, "decision");
  auto reply = segment.ok()
                   ? intent::cloud_call(*state.api, "GET", fmt::format("/decisions/{}?origin={}", *segment, encoded(origin)))
                   : Result<json>(segment.error());
  if (!reply.ok()) {
    spdlog::warn("decision:detail API call failed: {}", reply.error().message());
    return json{{"decision", nullptr}, {"error", reply.error().message()}};
  }
  json decision = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("decision"); it != reply->end()) decision = *it;
  }
  std::vector<std::string> roots;
  if (decision.is_object()) {
    if (auto it = decision.find("supersedes"); it != decision.end() && it->is_array()) {
      roots = services::decisions::ephemeral_store::text_elements(*it);
    }
  }
  SupersessionChain chain;
  std::vector<IntentLabel> intents;
  if (state.labels) {
    chain = resolve_chain(*state.labels, origin, roots);
    intents = resolve_intents(*state.labels, origin, parent_intent_ids(decision));
  }
  return json{{"decision", std::move(decision)},
              {"intents", IntentLabel::serialize_list(intents)},
              {"supersededDecisions", services::references::label_resolver::DecisionLabel::serialize_list(chain.links)},
              {"supersededOlderCount", chain.older_count}};
}

Result<json> edit(state::QuorrelState& state, const IpcMessage&, const EditDecisionRequest& req) {
  spdlog::info("Handling decision:edit request");
  if (req.action == "delete") {
    auto segment = services::intents::intent_types::path_segment(req.decision_id, "decision");
    auto reply = segment.ok() ? intent::cloud_call(*state.api, "DELETE",
                                                   fmt::format("/decisions/{}?origin={}", *segment,
                                                               encoded(req.repo_origin)))
                              : Result<json>(segment.error());
    if (!reply.ok()) {
      return json{{"error", "API DELETE failed: " + reply.error().message()}, {"success", false}};
    }
    return json{{"success", true}};
  }
  if (req.action == "update") {
    const json updates = req.updates && !req.updates->is_null() ? *req.updates : json::object();
    if (state.ephemeral && state.ephemeral->update_in_bucket(req.intent_id, req.decision_id, updates)) {
      return json{{"scope", "ephemeral"}, {"success", true}};
    }
    return json{{"error",
                "Cannot update synced decisions; only ephemeral session decisions are editable. Use "
                "record_decision(supersedes=...) to refine a synced decision."},
               {"success", false}};
  }
  return json{{"error", "Unknown edit action: " + req.action}, {"success", false}};
}

// ---- in-process callers -------------------------------------------------------------------

namespace {

template <class Request>
Result<QuorrelResponse> answer(const IpcMessage& msg, const Result<Request>& request,
                               const std::function<Result<json>(const Request&)>& run) {
  if (!request.ok()) return request.error();
  auto data = run(*request);
  if (!data.ok()) return data.error();
  return QuorrelResponse{"decision", msg.action, std::move(data).value(), msg.quv, msg.agent_id};
}

}  // namespace

Result<QuorrelResponse> RecordDecisionHandler::handle(const IpcMessage& msg) {
  return answer<RecordDecisionRequest>(msg, read_record_request(msg.data), [&](const RecordDecisionRequest& r) {
    return record_decision(api_, repo_, workspaces_, r);
  });
}

Result<QuorrelResponse> ListProjectDecisionsHandler::handle(const IpcMessage& msg) {
  return answer<ListProjectDecisionsRequest>(msg, record::read<ListProjectDecisionsRequest>(msg.data),
                                             [&](const ListProjectDecisionsRequest& r) { return project_list(api_, r); });
}

Result<QuorrelResponse> GetDecisionsByFileHandler::handle(const IpcMessage& msg) {
  return answer<GetDecisionsByFileRequest>(msg, record::read<GetDecisionsByFileRequest>(msg.data),
                                           [&](const GetDecisionsByFileRequest& r) { return by_file(api_, r); });
}

// ---- bindings ----------------------------------------------------------------------------

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // Every decision request counts as activity of the asking session's current intent.
  binder.prelude("decision", [](S& s, const M& msg) {
    if (s.intents && s.ephemeral) intent::touch_active_bucket(*s.intents, *s.ephemeral, msg.data, msg.quv);
  });
  binder.bind<ListDecisionsRequest>("decision", "list", list);
  binder.bind<EditDecisionRequest>("decision", "edit", edit);
  binder.bind_read("decision", "record", read_record_request, [](S& s, const M&, const RecordDecisionRequest& r) {
    return record_decision(s.api, s.repo, s.workspaces, r);
  });
  binder.bind<GetDecisionDetailRequest>("decision", "detail", detail);
  binder.bind<GetDecisionsByFileRequest>("decision", "by-file", [](S& s, const M&, const GetDecisionsByFileRequest& r) {
    return by_file(s.api, r);
  });
  binder.bind<GetConstraintsRequest>("decision", "constraints", constraints);
  binder.bind<ListProjectDecisionsRequest>(
      "decision", "project-list", [](S& s, const M&, const ListProjectDecisionsRequest& r) { return project_list(s.api, r); });
  binder.bind<DetectConflictsRequest>("decision", "detect-conflicts", detect_conflicts);
}

}  // namespace quorrel::handlers::decision
