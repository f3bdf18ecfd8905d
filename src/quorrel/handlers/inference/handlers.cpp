// The inference run, evolve, estimate and test handlers, and the table of "inference" actions.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/inference/inference.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/inference/history.hpp"
#include "quorrel/services/inference/grouping.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::inference {

using nlohmann::json;
using services::inference::history::CommitExtractor;
using services::inference::types::check_range;
using services::inference::types::InferredDecision;
using services::inference::types::InferredLesson;
using services::inference::types::read_run_request;
namespace record = support::record;

namespace {

QuorrelResponse respond(const IpcMessage& msg, json data) {
  return QuorrelResponse{"inference", msg.action, std::move(data), msg.quv, msg.agent_id};
}

json needs_decision(const GuardDecision& decision) {
  return json{{"status", "needs_decision"}, {"decision", decision.to_json()}};
}

struct TestPersistRequest {
  std::string repo_path;
  static const record::Spec& record_spec() {
    static const record::Spec spec{"TestPersistRequest", {record::field<&TestPersistRequest::repo_path>("repoPath")}};
    return spec;
  }
};

}  // namespace

Result<QuorrelResponse> RunInferenceHandler::handle(const IpcMessage& msg) {
  auto read = read_run_request(msg.data, "RunInferenceRequest");
  if (!read.ok()) return read.error();
  RunRequest request{std::move(read->first), std::move(read->second)};
  VELK_TRY(check_range(request.options));
  auto plan = evaluate_inference_plan(request.repo_path, request.options, *api_);
  if (!plan.ok()) return plan.error();
  if (plan->blocked) return respond(msg, needs_decision(plan->decision));
  if (plan->commits) request.options.commits = *plan->commits;

  // Two runs of one stem would write the same checkpoint files.
  const std::string stem = run_stem(request);
  if (!claim_stem(stem)) {
    return support::make_error("An inference run for {} with this selection is already in progress",
                               request.repo_path);
  }
  auto api = api_;
  auto decisions = decisions_;
  auto tx = tx_;
  const bool advance = plan->advance_cursor;
  rt_->spawn("inference", [request, api, decisions, tx, advance, stem](std::stop_token) mutable {
    auto outcome = run_full_pipeline(request, api, decisions, tx, advance);
    if (!outcome.ok()) {
      spdlog::error("Inference pipeline failed: {}", outcome.error().message());
      send_progress(tx, "inference", "error", 0, 0, fmt::format("Pipeline failed: {}", outcome.error().message()));
    }
    release_stem(stem);
  });
  json data = {{"started", true}, {"message", "Inference pipeline started"}};
  if (plan->auto_mode) data["autoMode"] = plan->auto_mode->to_json();
  return respond(msg, std::move(data));
}

Result<QuorrelResponse> EstimateHandler::handle(const IpcMessage& msg) {
  auto read = read_run_request(msg.data, "EstimateRequest");
  if (!read.ok()) return read.error();
  const std::string repo_path = std::move(read->first);
  InferenceConfig options = std::move(read->second);
  send_progress(tx_, "estimate", "extracting", 0, 1, "Reading commit history...");
  VELK_TRY(check_range(options));
  auto plan = evaluate_inference_plan(repo_path, options, *api_);
  if (!plan.ok()) {
    send_progress(tx_, "estimate", "error", 0, 1, plan.error().message());
    return plan.error();
  }
  if (plan->blocked) {
    send_progress(tx_, "estimate", "complete", 1, 1, "Re-run guard: confirmation required");
    return respond(msg, needs_decision(plan->decision));
  }
  if (plan->commits) options.commits = *plan->commits;
  CommitExtractor extractor(repo_path, options.context_issues);
  auto commits = options.commit_range ? extractor.extract_range(*options.commit_range) : extractor.extract(options.commits);
  if (!commits.ok()) {
    send_progress(tx_, "estimate", "error", 0, 1, fmt::format("Commit extraction failed: {}", commits.error().message()));
    return commits.error();
  }
  auto estimate = services::inference::grouping::estimate_tokens(*commits, options.model);
  extractor.detect_forge();
  const bool cli = extractor.check_forge_cli();
  send_progress(tx_, "estimate", "complete", 1, 1, fmt::format("Estimate ready — {} commits", commits->size()));
  json data = {{"estimate", json::parse(estimate.to_json().dump())},
               {"commit_count", commits->size()},
               {"forge", std::string(services::inference::history::forge_name(extractor.forge()))},
               {"forge_cli_available", cli}};
  if (plan->auto_mode) data["autoMode"] = plan->auto_mode->to_json();
  return respond(msg, std::move(data));
}

Result<QuorrelResponse> EvolveHandler::handle(const IpcMessage& msg) {
  auto request = record::read<EvolveRequest>(msg.data);
  if (!request.ok()) return request.error();
  auto api = api_;
  auto decisions = decisions_;
  auto tx = tx_;
  rt_->spawn("evolution", [request = std::move(*request), api, decisions, tx](std::stop_token) {
    run_evolve_and_persist(request, api, decisions, tx);
  });
  return respond(msg, json{{"started", true}, {"message", "Evolution pipeline started"}});
}

std::vector<Story> TestPersistHandler::fixed_stories() {
  Story auth;
  auth.title = "TEST: Auth token refresh";
  auth.summary = "Added automatic token refresh on 401 responses";
  auth.template_type = "feature";
  auth.commit_shas = {"abc123"};
  auth.decisions.push_back(InferredDecision{"fork", "Use interceptor pattern for token refresh", "Centralizes auth logic",
                                            "Needed automatic retry on expired tokens",
                                            {"Manual refresh in each API call"}, {"src/auth/interceptor.ts"}});
  auth.lessons.push_back(InferredLesson{"Token refresh race condition",
                                        {"concurrent-requests"},
                                        "Multiple simultaneous 401s trigger multiple refreshes",
                                        "Queue refresh requests, deduplicate",
                                        "High-traffic API usage",
                                        {"src/auth/interceptor.ts"},
                                        ""});
  Story db;
  db.title = "TEST: Database migration framework";
  db.summary = "Set up migration runner for schema changes";
  db.template_type = "feature";
  db.commit_shas = {"def456"};
  db.decisions.push_back(InferredDecision{"constraint", "Migrations must be idempotent",
                                          "Safe to re-run on deployment failures", "", {}, {"src/db/migrate.ts"}});
  return {auth, db};
}

Result<QuorrelResponse> TestPersistHandler::handle(const IpcMessage& msg) {
  auto request = record::read<TestPersistRequest>(msg.data);
  if (!request.ok()) return request.error();
  auto stories = fixed_stories();
  spdlog::info("Test persist: attempting {} stories for {}", stories.size(), request->repo_path);
  auto persisted = persist_stories(request->repo_path, stories, {}, std::nullopt, api_, decisions_);
  if (!persisted.ok()) {
    spdlog::error("Test persist FAILED: {}", persisted.error().message());
    return respond(msg, json{{"success", false}, {"error", persisted.error().message()}});
  }
  auto message = fmt::format("Test persist OK: {} new, {} skipped, {} decisions", persisted->created,
                             persisted->skipped, persisted->decisions);
  spdlog::info("{}", message);
  return respond(msg, json{{"success", true},
                           {"intents", persisted->created},
                           {"decisions", persisted->decisions},
                           {"message", message}});
}

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // The pipelines keep their handler objects: tests run them on services of their own.
  binder.bind("inference", "run", [](S& s, const M& m) {
    return reply_data(RunInferenceHandler(s.api, s.decisions, s.inference_progress_tx, s.runtime).handle(m));
  });
  binder.bind("inference", "evolve", [](S& s, const M& m) {
    return reply_data(EvolveHandler(s.api, s.decisions, s.inference_progress_tx, s.runtime).handle(m));
  });
  binder.bind("inference", "estimate", [](S& s, const M& m) {
    return reply_data(EstimateHandler(s.api, s.inference_progress_tx).handle(m));
  });
  binder.bind("inference", "test-persist", [](S& s, const M& m) {
    return reply_data(TestPersistHandler(s.api, s.decisions).handle(m));
  });
}

}  // namespace quorrel::handlers::inference
