// Inference: progress records, the re-run guard, the run, evolution and upload pipelines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/channels.hpp"
#include "support/record.hpp"
#include "quorrel/services/api/records.hpp"
#include "quorrel/services/evolution/bucketing.hpp"
#include "quorrel/services/inference/checkpoint.hpp"
#include "quorrel/services/inference/rate_limiter.hpp"
#include "quorrel/services/inference/types.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
enum class LlmProvider;
}
namespace quorrel::services::decisions {
class DecisionService;
}
namespace quorrel::runtime {
class Runtime;
}

// Inference runs, estimates, curated evolution and the upload of inferred stories, with the
// re-run guard that keeps a history from being inferred twice.
namespace quorrel::services::inference::pipeline {

// A count as the progress records carry it, held at the largest 32-bit value.
inline std::uint32_t u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
}

using ApiPtr = std::shared_ptr<services::api::ApiService>;
using DecisionsPtr = std::shared_ptr<services::decisions::DecisionService>;
using ProgressSender = support::Broadcast<channels::InferenceProgressUpdate>;
using services::evolution::bucketing::EvolutionEdge;
using services::inference::types::InferenceConfig;
using services::inference::types::Story;
using support::Result;

// ---- progress ----------------------------------------------------------------------------

struct InferenceProgressUpdate {
  std::string pipeline;
  std::string phase;
  std::uint32_t step = 0;
  std::uint32_t total = 0;
  std::string message;
  std::optional<nlohmann::json> result;

  nlohmann::ordered_json to_json() const;
};

// Never fails: a record nobody listens for is dropped.
void send_progress(const ProgressSender& tx, std::string pipeline, std::string phase, std::uint32_t step,
                   std::uint32_t total, std::string message);

// The engine's standard model limits, adding every wait into `waited` (seconds).
services::inference::rate_limiter::RateLimiter counting_limiter(const std::shared_ptr<double>& waited);

// ---- re-run guard ------------------------------------------------------------------------

inline constexpr std::uint32_t kBoundedScan = 50;

struct AutoModeResolution {
  std::uint32_t commits = 0;
  std::string mode;
  std::optional<std::string> last_sha;
  nlohmann::json to_json() const;
};

struct GuardDecision {
  std::string reason;
  std::uint64_t intent_count = 0;
  std::optional<std::string> last_sha;
  std::string head;
  bool is_default_branch = false;
  nlohmann::json to_json() const;
};

struct InferencePlan {
  bool blocked = false;
  std::optional<std::uint32_t> commits;
  std::optional<AutoModeResolution> auto_mode;
  bool advance_cursor = true;
  GuardDecision decision;  // when blocked
};

Result<InferencePlan> evaluate_inference_plan(const std::string& repo_path, const InferenceConfig& options,
                                              services::api::ApiService& api);
std::optional<std::string> compute_range_cursor_advance(const std::string& repo_path, const std::string& range,
                                                        services::api::ApiService& api);
// A..B and A...B give (A, B); X^! gives (X^, X). Endpoints that read as options give none.
std::optional<std::pair<std::string, std::string>> parse_range_endpoints(std::string_view range);
std::optional<std::string> rev_parse(const std::string& repo_path, const std::string& revision);
bool is_ancestor(const std::string& repo_path, const std::string& a, const std::string& b);

// ---- upload ------------------------------------------------------------------------------

struct PersistResult {
  std::uint64_t created = 0;
  std::uint64_t skipped = 0;
  std::uint64_t decisions = 0;
  std::vector<std::pair<std::size_t, std::string>> story_intents;
};

Result<PersistResult> persist_stories(const std::string& repo_path, const std::vector<Story>& stories,
                                      const std::vector<EvolutionEdge>& edges,
                                      const std::optional<std::string>& last_inferred_sha, const ApiPtr& api,
                                      const DecisionsPtr& decisions);

// ---- evolution ---------------------------------------------------------------------------

struct EvolutionOutcome {
  std::vector<nlohmann::json> curated;
  std::vector<EvolutionEdge> edges;
};

// Says why work begun for the user signed in now must stop: that user signed out (or another
// signed in) since it was made. Work of a signed-out user never goes on under their key.
using StopReason = std::function<std::optional<std::string>()>;
StopReason stop_when_signed_out(const ApiPtr& api);

Result<EvolutionOutcome> run_evolution_pipeline_inner(
    const std::vector<nlohmann::json>& stories, const std::string& model, const std::string& api_key,
    services::api::LlmProvider provider, const std::map<std::string, services::api::PromptEntry>& prompts,
    const std::optional<services::inference::checkpoint::EvolutionCheckpoint>& checkpoint,
    const ProgressSender& tx, StopReason stop = {});

std::pair<std::vector<Story>, std::vector<std::size_t>> deserialize_curated(const std::vector<nlohmann::json>& stories);
std::vector<EvolutionEdge> remap_edges_to_surviving(const std::vector<EvolutionEdge>& edges,
                                                    const std::vector<std::size_t>& surviving);

struct EvolveRequest {
  std::vector<nlohmann::json> stories;
  std::string model = "claude-haiku-4-5-20251001";
  std::optional<std::string> repo_path;
  std::optional<std::string> repo_origin;
  static const support::record::Spec& record_spec();
};

// The request of the test upload.
struct TestPersistRequest {
  std::string repo_path;
  static const support::record::Spec& record_spec();
};

void run_evolve_and_persist(const EvolveRequest& request, const ApiPtr& api, const DecisionsPtr& decisions,
                            const ProgressSender& tx);

// ---- full run ----------------------------------------------------------------------------

struct RunRequest {
  std::string repo_path;
  InferenceConfig options;
};

// Key text and stem naming a run's checkpoint files.
std::string run_key(const RunRequest& request);
std::string run_stem(const RunRequest& request);
// SipHash-1-3 with a zero key over the text followed by 0xFF.
std::uint64_t path_hash(std::string_view text);
std::filesystem::path inference_dir();

// Runs in progress, by stem: a second run of the same stem is refused, and the sweep after a
// successful run leaves their files alone.
bool claim_stem(const std::string& stem);
void release_stem(const std::string& stem);
bool stem_in_progress(const std::string& stem);

// Builds the feature catalog after a run when VELK_FEATURE_EXTRACTION is set: the number of
// features, or an error. `update` when a catalog exists. The engine's state holds the one it
// runs (QuorrelState::feature_build); an empty one reports the catalog as not available.
using FeatureBuild = std::function<Result<std::size_t>(const std::string& origin, const ApiPtr& api, bool update)>;

Result<void> run_full_pipeline(const RunRequest& request, const ApiPtr& api, const DecisionsPtr& decisions,
                               const ProgressSender& tx, bool advance_cursor, const FeatureBuild& build_features);

// ---- requests ----------------------------------------------------------------------------
// What the "inference" actions start, for a request already read. Runs and evolutions go on as
// tasks of the run time; the reply says they started.

// A full run after the re-run guard: {"started", "message", "autoMode"?}, or
// {"status": "needs_decision", "decision"} when the guard stops it. Fails for a range that is
// refused, a plan that could not be made, and a run of the same selection in progress.
Result<nlohmann::json> start_run(RunRequest request, const ApiPtr& api, const DecisionsPtr& decisions,
                                 const ProgressSender& tx, runtime::Runtime& rt, FeatureBuild build_features);

// The token estimate of a run, with progress records; the guard's answer when it would stop the
// run. Fails when the range is refused, no plan could be made or the commits could not be read.
Result<nlohmann::json> estimate_run(const std::string& repo_path, InferenceConfig options, const ApiPtr& api,
                                    const ProgressSender& tx);

// Starts the evolution and upload of curated stories: {"started": true, "message"}.
nlohmann::json start_evolve(EvolveRequest request, const ApiPtr& api, const DecisionsPtr& decisions,
                            const ProgressSender& tx, runtime::Runtime& rt);

// Uploads two fixed stories for the repository: {"success", "intents", "decisions", "message"},
// or why they could not be.
support::Result<nlohmann::json> test_persist(const std::string& repo_path, const ApiPtr& api, const DecisionsPtr& decisions);
std::vector<Story> fixed_stories();

}  // namespace quorrel::services::inference::pipeline
