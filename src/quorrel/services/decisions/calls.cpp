// Decisions written to and read from the cloud service on behalf of a request or the engine.
#include "quorrel/services/decisions/calls.hpp"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/decisions/types.hpp"
#include "quorrel/services/intents/cloud.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"

namespace quorrel::services::decisions::calls {

using nlohmann::json;
using support::Result;
namespace record = support::record;

namespace {

// Turns decision requests into calls through cloud_call and shapes the replies into small JSON
// objects. Recording runs from the parsed request through a sign-in check to one decision object,
// wrapped in a body with the caller's identity and posted to the sync path. Both reads share one
// fetch of an origin's decisions, whose origin is percent-encoded because it travels in the query
// string. The per-file read takes that same full list and filters it locally. Failures come back
// as error results, and nothing is kept between calls.
std::string encoded(const std::string& value) { return support::text::percent_encode_query_value(value); }

Result<json> fetch_project_decisions(api::ApiService& api, const std::string& origin) {
  return intents::cloud::cloud_call(api, "GET", "/decisions?origin=" + encoded(origin));
}

}  // namespace

// A "decisions" value that is not an array is passed through with a count of 0: {"decisions":
// {"a": 1}} gives that object and 0, while a list of three gives the list and 3. A reply that is
// itself an array counts as having no decisions.
std::pair<json, std::size_t> decisions_of(const json& reply) {
  json list = json::array();
  if (reply.is_object()) {
    if (auto it = reply.find("decisions"); it != reply.end()) list = *it;
  }
  return {list, list.is_array() ? list.size() : 0};
}

const record::Spec& ConstraintViolationRequest::record_spec() {
  using R = ConstraintViolationRequest;
  // Being a function-local static, the spec is built on the first call, under the language's
  // thread-safe initialization, and the returned reference stays valid afterwards.
  static const record::Spec spec{"ConstraintViolationRequest",
                                 {record::field<&R::alternative>("alternative"),
                                  record::field<&R::constraint>("constraint"), record::field<&R::reason>("reason")}};
  return spec;
}

const record::Spec& RecordDecisionRequest::record_spec() {
  using R = RecordDecisionRequest;
  // Order matters here: the first six entries, repoOrigin to rationale, are the ones
  // read_record_request counts on. The list fields carry record::defaulted; the std::optional ones
  // do not.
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
  // The 6 covers repoOrigin, repoPath, intentId, type, summary and rationale in the spec above.
  // Inserting or moving a field among them means revisiting this number.
  return record::read_leading<RecordDecisionRequest>(data, 6);
}

Result<json> record_decision(api::ApiService& api, const repo::RepoService& repo,
                     const git::workspace::WorkspaceRegistry& workspaces, const RecordDecisionRequest& req) {
  spdlog::info("Handling decision:record request");
  // Checked before an id is made or a body built, so a signed-out caller gets its error without a
  // request.
  if (!api.is_authenticated()) {
    return support::Error("Not authenticated");
  }
  // The id is made on this side so that the same value goes into the body, the log and the answer.
  // Recording an identical request twice therefore sends two decisions with different ids.
  const std::string id = support::ids::uuid_v4();
  const std::string timestamp = format_utc(std::chrono::system_clock::now(), false);
  json violations = json::array();
  for (const auto& v : req.constraint_violations) {
    violations.push_back(json{{"alternative", v.alternative}, {"constraint", v.constraint}, {"reason", v.reason}});
  }
  // Context, consequences and symptom are sent as "" when absent, so their keys are present in
  // every decision.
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
  // From here on, an absent or empty value leaves its key out altogether. An empty surface list is
  // dropped the same way as an empty text.
  if (req.source && !req.source->empty()) decision["source"] = *req.source;
  if (req.confidence && !req.confidence->empty()) decision["confidence"] = *req.confidence;
  if (req.applies_when && !req.applies_when->empty()) decision["appliesWhen"] = *req.applies_when;
  if (req.surface && !req.surface->empty()) decision["surface"] = *req.surface;
  // The optional can be engaged and still hold a JSON null, so both states are tested before the
  // key is written.
  if (req.resolved_collision && !req.resolved_collision->is_null()) decision["resolvedCollision"] = *req.resolved_collision;

  // json::array is spelled out so that the single decision stays a one-element list instead of
  // depending on how nested braces are interpreted.
  json body{{"intentId", req.intent_id}, {"decisions", json::array({std::move(decision)})}};
  intents::cloud::compose_outbound_identity(repo, workspaces, req.repo_origin).apply(body);
  // Set after apply, so this value stands whatever apply wrote to the body. An intent id "i1"
  // gives ["i1"]; an empty one gives [] rather than a list holding an empty text.
  body["intentIds"] = req.intent_id.empty() ? json::array() : json::array({req.intent_id});

  auto sent = intents::cloud::cloud_call(api, "POST", "/decisions/sync", body);
  if (!sent.ok()) {
    spdlog::warn("Failed to record decision: {}", sent.error().message());
    // The prefixed message is for the caller; the original error is handed over with it.
    return support::Error("API call failed: " + sent.error().message(), sent.error());
  }
  spdlog::info("Recorded decision {} for intent {}", id, req.intent_id);
  return json{{"decisionId", id}, {"recorded", true}, {"summary", req.summary}, {"type", req.type}};
}

Result<json> project_decisions(api::ApiService& api, const std::string& origin) {
  spdlog::info("Handling decision:project-list request");
  auto reply = fetch_project_decisions(api, origin);
  if (!reply.ok()) return reply.error();
  // A reply without "decisions" still succeeds here, with a count of 0 and an empty list.
  auto [list, count] = decisions_of(*reply);
  return json{{"count", count}, {"decisions", std::move(list)}};
}

// Fetches all of the origin's decisions and filters them here, so the cost follows the size of the
// origin's list, not the number of matches.
Result<json> decisions_by_file(api::ApiService& api, const std::string& origin, const std::string& file) {
  spdlog::info("Handling decision:by-file request");
  auto reply = fetch_project_decisions(api, origin);
  if (!reply.ok()) {
    spdlog::warn("decision:by-file API call failed: {}", reply.error().message());
    return reply.error();
  }
  json kept = json::array();
  if (reply->is_object()) {
    // Unlike project_decisions, a "decisions" value that is not an array is not passed on; the
    // result is then an empty list.
    if (auto list = reply->find("decisions"); list != reply->end() && list->is_array()) {
      for (const auto& d : *list) {
        if (!d.is_object()) continue;
        auto files = d.find("related_files");
        // The camelCase spelling is consulted only when the snake_case key is missing. A present
        // "related_files" that is not an array makes the decision be skipped, even if
        // "relatedFiles" holds a list.
        if (files == d.end()) files = d.find("relatedFiles");
        if (files == d.end() || !files->is_array()) continue;
        bool names = false;
        for (const auto& f : *files) {
          // The match is exact text: "src/a.cpp" does not match "./src/a.cpp". Using a flag keeps
          // a decision once even if it lists the file twice.
          if (f.is_string() && f.get_ref<const std::string&>() == file) names = true;
        }
        if (names) kept.push_back(d);
      }
    }
  }
  // Taken before kept is moved into the answer, after which its size could no longer be relied on.
  const std::size_t count = kept.size();
  return json{{"count", count}, {"decisions", std::move(kept)}, {"filePath", file}};
}

}  // namespace quorrel::services::decisions::calls
