// What the inference requests start: a guarded run, an estimate, an evolution, a test upload.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/inference/grouping.hpp"
#include "quorrel/services/inference/history.hpp"
#include "quorrel/services/inference/pipeline.hpp"

namespace quorrel::services::inference::pipeline {

using nlohmann::json;
using history::CommitExtractor;
using types::check_range;
using types::InferredDecision;
using types::InferredLesson;

namespace {

// A blocked plan is answered as a successful result, not as an error, so a caller has to read
// "status" before it takes a reply to mean that work has started.
json needs_decision(const GuardDecision& decision) {
  return json{{"status", "needs_decision"}, {"decision", decision.to_json()}};
}

}  // namespace

// The spec is a function-local static, built on the first call and shared by later ones, which
// makes returning a reference to it valid.
const support::record::Spec& TestPersistRequest::record_spec() {
  static const support::record::Spec spec{"TestPersistRequest",
                                          {support::record::field<&TestPersistRequest::repo_path>("repoPath")}};
  return spec;
}

// Checks and planning run on the caller's thread, and their errors come back as the result. The
// pipeline itself runs in a spawned task, so a reply with "started" says nothing about how the run
// ends.
Result<json> start_run(RunRequest request, const ApiPtr& api, const DecisionsPtr& decisions, const ProgressSender& tx,
                       runtime::Runtime& rt, FeatureBuild build_features) {
  // This has to come before the plan's commit count is copied into the options. Tested afterwards,
  // a request with a range could be refused for a count that the caller never gave.
  VELK_TRY(check_range(request.options));
  auto plan = evaluate_inference_plan(request.repo_path, request.options, *api);
  if (!plan.ok()) return plan.error();
  if (plan->blocked) return needs_decision(plan->decision);
  // The plan's count replaces the requested one before the stem is computed, so the stem and the
  // pipeline both see the selection that will really run.
  if (plan->commits) request.options.commits = *plan->commits;

  // Two runs of one stem would write the same checkpoint files.
  const std::string stem = run_stem(request);
  // The claim is taken here rather than inside the task, so a second request that arrives before
  // the task has begun is already refused.
  if (!claim_stem(stem)) {
    return support::make_error("An inference run for {} with this selection is already in progress",
                               request.repo_path);
  }
  const bool advance = plan->advance_cursor;
  // The task outlives this call, so it captures copies and no references to the parameters.
  // Capturing tx or api by reference would leave them dangling once the reply is returned.
  rt.spawn("inference", [request, api, decisions, tx, advance, stem,
                         build_features = std::move(build_features)](std::stop_token) mutable {
    auto outcome = run_full_pipeline(request, api, decisions, tx, advance, build_features);
    if (!outcome.ok()) {
      spdlog::error("Inference pipeline failed: {}", outcome.error().message());
      // The caller already has its reply by now, so the log and this progress event are the ways a
      // failure becomes visible.
      send_progress(tx, "inference", "error", 0, 0, fmt::format("Pipeline failed: {}", outcome.error().message()));
    }
    // This runs after a good and a failed outcome alike. Returning early from the error branch
    // above would leave the stem claimed and block later runs of the same selection.
    release_stem(stem);
  });
  json data = {{"started", true}, {"message", "Inference pipeline started"}};
  if (plan->auto_mode) data["autoMode"] = plan->auto_mode->to_json();
  return data;
}

// Works synchronously and follows the same plan as start_run, so the estimate covers the commits a
// run would pick. It claims no stem, since it starts no pipeline.
Result<json> estimate_run(const std::string& repo_path, InferenceConfig options, const ApiPtr& api,
                          const ProgressSender& tx) {
  send_progress(tx, "estimate", "extracting", 0, 1, "Reading commit history...");
  VELK_TRY(check_range(options));
  auto plan = evaluate_inference_plan(repo_path, options, *api);
  if (!plan.ok()) {
    send_progress(tx, "estimate", "error", 0, 1, plan.error().message());
    return plan.error();
  }
  if (plan->blocked) {
    // A guard that asks for confirmation is a finished estimate and not a failure, so the progress
    // closes with "complete" while the reply carries the decision.
    send_progress(tx, "estimate", "complete", 1, 1, "Re-run guard: confirmation required");
    return needs_decision(plan->decision);
  }
  if (plan->commits) options.commits = *plan->commits;
  CommitExtractor extractor(repo_path, options.context_issues);
  // A range wins over a count: if the plan has supplied a count of 50 next to a given range, the
  // 50 is not used here.
  auto commits = options.commit_range ? extractor.extract_range(*options.commit_range) : extractor.extract(options.commits);
  if (!commits.ok()) {
    send_progress(tx, "estimate", "error", 0, 1, fmt::format("Commit extraction failed: {}", commits.error().message()));
    return commits.error();
  }
  auto estimate = services::inference::grouping::estimate_tokens(*commits, options.model);
  // Detection comes before the CLI check and before forge() is read for the reply, because both
  // depend on the forge that the extractor has found.
  extractor.detect_forge();
  const bool cli = extractor.check_forge_cli();
  send_progress(tx, "estimate", "complete", 1, 1, fmt::format("Estimate ready — {} commits", commits->size()));
  // Going through text turns the estimate into a plain json value, whichever JSON type its own
  // to_json returns.
  json data = {{"estimate", json::parse(estimate.to_json().dump())},
               {"commit_count", commits->size()},
               {"forge", std::string(services::inference::history::forge_name(extractor.forge()))},
               {"forge_cli_available", cli}};
  if (plan->auto_mode) data["autoMode"] = plan->auto_mode->to_json();
  return data;
}

// Nothing is checked before the spawn, so the reply is the same for any request, and results or
// failures show up only through what the task itself reports.
json start_evolve(EvolveRequest request, const ApiPtr& api, const DecisionsPtr& decisions, const ProgressSender& tx,
                  runtime::Runtime& rt) {
  rt.spawn("evolution", [request = std::move(request), api, decisions, tx](std::stop_token) {
    run_evolve_and_persist(request, api, decisions, tx);
  });
  return json{{"started", true}, {"message", "Evolution pipeline started"}};
}

// The two stories differ on purpose in shape: the first has a decision with all its parts and a
// lesson, the second only a decision with no context or alternatives. Together they hold two
// decisions and one lesson.
std::vector<Story> fixed_stories() {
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

// Sends the fixed stories through the same persist_stories call with its optional inputs left
// empty, and waits for the outcome, so the caller gets the real error or the real counts.
support::Result<json> test_persist(const std::string& repo_path, const ApiPtr& api, const DecisionsPtr& decisions) {
  auto stories = fixed_stories();
  spdlog::info("Test persist: attempting {} stories for {}", stories.size(), repo_path);
  auto persisted = persist_stories(repo_path, stories, {}, std::nullopt, api, decisions);
  if (!persisted.ok()) {
    spdlog::error("Test persist FAILED: {}", persisted.error().message());
    return persisted.error();
  }
  auto message = fmt::format("Test persist OK: {} new, {} skipped, {} decisions", persisted->created,
                             persisted->skipped, persisted->decisions);
  spdlog::info("{}", message);
  return json{{"success", true},
                           {"intents", persisted->created},
                           {"decisions", persisted->decisions},
                           {"message", message}};
}

}  // namespace quorrel::services::inference::pipeline
