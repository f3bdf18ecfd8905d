// The curated evolution pipeline over inferred stories, and storing its stories and edges.
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/inference/pipeline.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/evolution/classifier.hpp"
#include "quorrel/services/inference/analyzer.hpp"

namespace quorrel::services::inference::pipeline {

using nlohmann::json;
using services::evolution::bucketing::annotate_decisions;
using services::evolution::bucketing::bucket_stories;
using services::evolution::bucketing::decision_count;
using services::evolution::bucketing::DecisionStatus;
using services::evolution::bucketing::parse_decision_id;
using services::evolution::classifier::build_curated_stories;
using services::evolution::classifier::EdgeClassifier;
using services::inference::analyzer::StoryAnalyzer;
namespace rate_limiter = services::inference::rate_limiter;
namespace record = support::record;

nlohmann::ordered_json InferenceProgressUpdate::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pipeline"] = pipeline;
  out["phase"] = phase;
  out["step"] = step;
  out["total"] = total;
  out["message"] = message;
  // Left out when unset, so a receiver sees no "result" key instead of a null. The trip through
  // text turns plain json into the ordered type.
  if (result) out["result"] = nlohmann::ordered_json::parse(result->dump());
  return out;
}

void send_progress(const ProgressSender& tx, std::string pipeline, std::string phase, std::uint32_t step,
                   std::uint32_t total, std::string message) {
  InferenceProgressUpdate update{std::move(pipeline), std::move(phase), step, total, std::move(message), {}};
  tx.send(channels::InferenceProgressUpdate{update.to_json()});
}

rate_limiter::RateLimiter counting_limiter(const std::shared_ptr<double>& waited) {
  auto real = rate_limiter::Timing::real();
  rate_limiter::Timing timing{real.now, [waited, sleep = real.sleep](rate_limiter::Seconds d) {
                                *waited += d.count();
                                sleep(d);
                              }};
  return rate_limiter::RateLimiter(rate_limiter::REQUEST_LIMIT, rate_limiter::INPUT_TOKEN_LIMIT,
                                   rate_limiter::OUTPUT_TOKEN_LIMIT, std::move(timing));
}

// Remembers the sign-in generation at the moment of this call, so it must be made before the work
// it guards. If the number was 4 then, any other value later gives a reason to stop.
StopReason stop_when_signed_out(const ApiPtr& api) {
  const std::uint64_t generation = api->sign_in_generation();
  // The weak pointer keeps the callback from prolonging the service's life. A service that is
  // already gone counts as signed out.
  return [weak = std::weak_ptr<services::api::ApiService>(api), generation]() -> std::optional<std::string> {
    auto held = weak.lock();
    if (held && held->sign_in_generation() == generation) return std::nullopt;
    return std::string("Stopped: the user who started this signed out");
  };
}

// Stories are bucketed, buckets of two or more go to the model one at a time, and the edges found
// decide the status of each decision, from which the curated stories are built. A failing bucket
// ends the run with an error, but buckets already appended to the checkpoint stay there for the
// next attempt.
Result<EvolutionOutcome> run_evolution_pipeline_inner(
    const std::vector<json>& stories, const std::string& model, const std::string& api_key,
    services::api::LlmProvider provider, const std::map<std::string, services::api::PromptEntry>& prompts,
    const std::optional<services::inference::checkpoint::EvolutionCheckpoint>& checkpoint, const ProgressSender& tx,
    StopReason stop) {
  std::size_t decisions = 0;
  for (const auto& s : stories) decisions += decision_count(s);
  spdlog::info("Evolution: {} stories, {} decisions", stories.size(), decisions);
  send_progress(tx, "evolution", "bucketing", 0, 1, "Bucketing stories by file/keyword overlap...");
  auto buckets = bucket_stories(stories);
  std::vector<std::vector<std::size_t>> multi;
  for (auto& b : buckets) {
    // A story alone in its bucket has nothing to be linked to, so it needs no model call. Bucket
    // sizes 3, 1, 2 leave two entries in `multi`, and their positions there, 0 and 1, are the
    // bucket numbers used in the checkpoint.
    if (b.size() >= 2) multi.push_back(b);
  }
  spdlog::info("Bucketed into {} groups ({} multi-story)", buckets.size(), multi.size());
  // Returns before the prompt is looked up, so a run without related stories succeeds even when
  // the catalogue lacks that prompt, and makes no model request.
  if (multi.empty()) {
    auto statuses = annotate_decisions(stories, {});
    spdlog::info("Evolution complete: all {} decisions are orphan (no multi-story buckets)", decisions);
    return EvolutionOutcome{build_curated_stories(stories, statuses), {}};
  }
  auto prompt = prompts.find("evolve-edges");
  if (prompt == prompts.end()) return support::make_error("Missing evolve-edges prompt from API");
  auto waited = std::make_shared<double>(0.0);
  StoryAnalyzer analyzer(model, provider, api_key, prompts, counting_limiter(waited));
  // Set before the first bucket is classified, since the analyzer asks it ahead of each request.
  analyzer.stop_reason = std::move(stop);
  EdgeClassifier classifier(prompt->second.system, analyzer);

  services::inference::checkpoint::LoadedEdges loaded;
  if (checkpoint) {
    // A checkpoint that cannot be loaded does not stop the run; `loaded` stays empty and all
    // buckets are classified afresh.
    if (auto l = checkpoint->load(); l.ok()) loaded = std::move(*l);
  }
  const auto total = u32(multi.size());
  if (!loaded.buckets.empty()) {
    spdlog::info("Resumed evolution from checkpoint: {}/{} buckets already classified ({} edges)",
                 loaded.buckets.size(), multi.size(), loaded.edges.size());
    send_progress(tx, "evolution", "classifying", u32(loaded.buckets.size()), total,
                  fmt::format("Resumed {}/{} buckets from checkpoint", loaded.buckets.size(), multi.size()));
  }
  std::vector<EvolutionEdge> collected;
  for (const auto& v : loaded.edges) {
    if (auto e = EvolutionEdge::from_json(v)) collected.push_back(std::move(*e));
  }
  for (std::size_t m = 0; m < multi.size(); ++m) {
    // m is the number the bucket was saved under below. With four buckets and 0 and 2 loaded, only
    // 1 and 3 are sent to the model; the edges of the others are already in `collected`.
    if (loaded.buckets.count(m)) continue;
    std::size_t bucket_decisions = 0;
    for (auto s : multi[m]) bucket_decisions += decision_count(stories[s]);
    send_progress(tx, "evolution", "classifying", u32(m + 1), total,
                  fmt::format("Bucket {}/{}: {} stories, {} decisions", m + 1, multi.size(), multi[m].size(),
                              bucket_decisions));
    auto edges = classifier.classify_bucket(multi[m], stories);
    if (!edges.ok()) return edges.error();
    spdlog::info("  Bucket {}: {} edges", m + 1, edges->size());
    // Saved after each bucket, including one without edges, so a later crash loses at most the
    // bucket in progress. A failed append is only logged: the edges are still in memory for this
    // run, and a resumed run would just classify the bucket again.
    if (checkpoint) {
      std::vector<json> values;
      for (const auto& e : *edges) values.push_back(e.to_json());
      if (auto st = checkpoint->append(m, values); !st.ok()) {
        spdlog::warn("Failed to append evolve checkpoint for bucket {}: {}", m, st.error().message());
      }
    }
    // Moves the edges out, so it has to follow the checkpoint block, which still reads them.
    for (auto& e : *edges) collected.push_back(std::move(e));
  }
  send_progress(tx, "evolution", "annotating", 0, 1, "Annotating decisions...");
  // Waits for the full list, resumed and new edges together, because the statuses are worked out
  // in one pass over all stories.
  auto statuses = annotate_decisions(stories, collected);
  std::size_t kept = 0, changed = 0;
  for (const auto& [id, status] : statuses) {
    if (status == DecisionStatus::Stable || status == DecisionStatus::Orphan) {
      ++kept;
    } else {
      ++changed;
    }
  }
  spdlog::info("Evolution complete: {} stable/orphan, {} evolved/abandoned (kept + annotated), {} edges, wait: {:.0f}s",
               kept, changed, collected.size(), *waited);
  return EvolutionOutcome{build_curated_stories(stories, statuses), std::move(collected)};
}

// Returns the stories that could be read, along with their original positions. If the second of
// three fails, two stories come back with positions {0, 2}. Callers need the positions because
// edges name stories by index.
std::pair<std::vector<Story>, std::vector<std::size_t>> deserialize_curated(const std::vector<json>& stories) {
  std::vector<Story> out;
  std::vector<std::size_t> surviving;
  bool logged = false;
  for (std::size_t i = 0; i < stories.size(); ++i) {
    auto story = services::inference::types::story_from_json(stories[i]);
    if (story.ok()) {
      out.push_back(std::move(*story));
      surviving.push_back(i);
      continue;
    }
    // Only the first failure is logged, with its JSON keys to show which shape was met; later
    // unreadable stories are left out without a message.
    if (!logged) {
      logged = true;
      std::string keys = "None";
      if (stories[i].is_object()) {
        std::vector<std::string> names;
        for (auto it = stories[i].begin(); it != stories[i].end(); ++it) names.push_back(fmt::format("\"{}\"", it.key()));
        keys = fmt::format("Some([{}])", fmt::join(names, ", "));
      }
      spdlog::warn("Failed to deserialize curated story {}: {}. JSON keys: {}", i, story.error().message(), keys);
    }
  }
  return {std::move(out), std::move(surviving)};
}

// Rewrites edge ids after stories were dropped. With surviving {0, 2}, story 2 is now at position
// 1, so "s2:d1" becomes "s1:d1"; the decision number does not change.
std::vector<EvolutionEdge> remap_edges_to_surviving(const std::vector<EvolutionEdge>& edges,
                                                    const std::vector<std::size_t>& surviving) {
  std::map<std::size_t, std::size_t> renumber;
  // Inverts the list: `surviving` maps new position to old, while the edges need old to new.
  for (std::size_t j = 0; j < surviving.size(); ++j) renumber[surviving[j]] = j;
  std::vector<EvolutionEdge> out;
  for (const auto& e : edges) {
    auto earlier = parse_decision_id(e.earlier);
    auto later = parse_decision_id(e.later);
    if (!earlier || !later) continue;
    auto a = renumber.find(earlier->first);
    auto b = renumber.find(later->first);
    // An edge with either end in a dropped story goes too, as its id would otherwise point at a
    // different story or past the end.
    if (a == renumber.end() || b == renumber.end()) continue;
    out.push_back({fmt::format("s{}:d{}", a->second, earlier->second), fmt::format("s{}:d{}", b->second, later->second),
                   e.type, e.reason});
  }
  return out;
}

const record::Spec& EvolveRequest::record_spec() {
  using R = EvolveRequest;
  static const record::Spec spec{"EvolveRequest",
                                 {record::field<&R::stories>("stories"), record::field<&R::model>("model", record::defaulted),
                                  record::field<&R::repo_path>("repoPath"), record::field<&R::repo_origin>("repoOrigin")}};
  return spec;
}

// Returns nothing: the outcome reaches the caller's side only through progress messages, with
// phase "error" for a failure and "complete" once the stories are stored.
void run_evolve_and_persist(const EvolveRequest& request, const ApiPtr& api, const DecisionsPtr& decisions,
                            const ProgressSender& tx) {
  auto fail = [&](const support::Error& e) {
    spdlog::error("Evolution pipeline failed: {}", e.message());
    send_progress(tx, "evolution", "error", 0, 0, fmt::format("Pipeline failed: {}", e.message()));
  };
  auto prompts = api->fetch_prompts();
  if (!prompts.ok()) return fail(prompts.error());
  auto credentials = api->resolve_llm_credentials(false, "evolution");
  if (!credentials.ok()) return fail(credentials.error());
  // One callback serves both the analyzer and the check before storing, so both compare against
  // the same sign-in.
  const StopReason stop = stop_when_signed_out(api);
  // No checkpoint is passed, so this route does not resume; running it again classifies all
  // multi-story buckets again.
  auto outcome = run_evolution_pipeline_inner(request.stories, credentials->model, credentials->api_key,
                                              credentials->provider, *prompts, std::nullopt, tx, stop);
  if (!outcome.ok()) return fail(outcome.error());
  if (!request.repo_path) return;
  // Asked once more here because the user may have signed out since the last reply, and a run
  // without multi-story buckets never reached the analyzer's own checks.
  if (auto why = stop()) return fail(support::Error(*why));
  send_progress(tx, "evolution", "persisting", 0, 1, "Persisting curated stories...");
  // Stories come first: the edges must be renumbered to the positions in the very list handed to
  // persist_stories, or they would link the wrong decisions.
  auto [stories, surviving] = deserialize_curated(outcome->curated);
  auto edges = remap_edges_to_surviving(outcome->edges, surviving);
  auto persisted = persist_stories(*request.repo_path, stories, edges, std::nullopt, api, decisions);
  if (!persisted.ok()) {
    spdlog::error("Failed to persist stories: {}", persisted.error().message());
    send_progress(tx, "evolution", "error", 0, 1, fmt::format("Persist failed: {}", persisted.error().message()));
    return;
  }
  spdlog::info("Persisted: {} new, {} skipped, {} decisions", persisted->created, persisted->skipped,
               persisted->decisions);
  send_progress(tx, "evolution", "complete", 1, 1,
                fmt::format("Complete: {} new intents, {} skipped, {} decisions", persisted->created,
                            persisted->skipped, persisted->decisions));
}

}  // namespace quorrel::services::inference::pipeline
