// The feature catalog build with its progress, and the "feature" domain's actions.
#include "quorrel/handlers/feature/feature.hpp"

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/feature/crud.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/features/service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::feature {

using nlohmann::json;
using support::Result;

namespace {

// Builds the feature catalog for one origin and reports how it went. The rebuild, update and
// extend actions go through run_handler, which finds the origin and passes the progress broadcast
// to run_build. EngineFeatureExtender reaches the same build through run_extend, without a
// broadcast, so it sends no progress records. The extend flag travels unchanged from the caller
// down to the service, and the remaining actions are bound from the route table.
constexpr const char* kFrontEndClient = "0";

void send_progress(const ProgressTx& tx, std::string_view phase, std::uint32_t step, std::uint32_t total,
                   std::string message) {
  nlohmann::ordered_json record;
  record["pipeline"] = "features";
  record["phase"] = std::string(phase);
  record["step"] = step;
  record["total"] = total;
  record["message"] = std::move(message);
  tx.send(channels::InferenceProgressUpdate{std::move(record)});  // nobody listening is fine
}

Result<json> run_handler(const IpcMessage& msg, const ApiPtr& api, const ProgressTx& progress, bool extend) {
  auto origin = resolve_origin(msg.data);
  if (!origin.ok()) return origin.error();
  auto outcome = run_build(api, *origin, progress, extend);
  if (!outcome.ok()) return outcome.error();
  json data = {{"categorized", outcome->categorized},
               {"count", outcome->count},
               {"driftSpinoffs", outcome->drift_spinoffs},
               {"forcedFallback", outcome->forced_fallback},
               {"origin", *origin},
               {"success", true}};
  return data;
}

}  // namespace

// A non-empty "origin" wins and is returned as given, without normalizing. Otherwise "repoPath" is
// opened as a git repository and its remote URL is normalized. So an empty "origin" beside a
// "repoPath" of "/r" leads to the repository at "/r".
Result<std::string> resolve_origin(const json& data) {
  if (data.is_object()) {
    if (auto it = data.find("origin"); it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
    if (auto it = data.find("repoPath"); it != data.end() && it->is_string()) {
      const std::string path = it->get<std::string>();
      auto repo = services::git::git2_repository::Git2Repository::open(std::filesystem::path(path));
      if (repo.ok()) {
        // Here "origin" is the name of the git remote, not the message field. A repository that
        // does not open, a missing remote and an empty URL all end in the same error below, which
        // names the path.
        if (auto url = repo->get_raw_remote_url("origin"); url.ok() && !url->empty()) {
          return services::intents::intent_types::normalize_origin(*url);
        }
      }
      return support::make_error("could not resolve git remote for {}", path);
    }
  }
  return support::Error("feature:update requires 'origin' or 'repoPath'");
}

// Credentials and prompts must both be there before the analyzer can be made, and the lack of
// either ends the build. The prompts are moved into the analyzer, so they must not be used
// afterwards.
Result<BuildOutcome> run_build(ApiPtr api, const std::string& origin, std::optional<ProgressTx> progress,
                               bool extend) {
  auto credentials = api->resolve_llm_credentials(false, "feature");
  if (!credentials.ok()) return credentials.error();
  const std::string language = api->get_user_language(kFrontEndClient);
  auto prompts = api->fetch_prompts(language);
  if (!prompts.ok()) return prompts.error();
  auto analyzer = services::inference::analyzer::StoryAnalyzer::from_credentials(*credentials, std::move(*prompts));

  // Left empty when there is no broadcast, and handed to the build in that state.
  services::features::accretion::Progress callback;
  if (progress) {
    // Holds copies of the broadcast handle and the label, so it does not depend on this function's
    // locals once it is moved into the build.
    callback = [tx = *progress, label = std::string(extend ? "Updating features" : "Rebuilding feature catalog")](
                   std::uint32_t done, std::uint32_t all) {
      send_progress(tx, "progress", done, all, fmt::format("{} \u2014 block {}/{}", label, done, all));
    };
  }
  services::features::service::FeatureService service(api);
  auto outcome = service.build(analyzer, origin, std::move(callback), extend);
  // The closing record goes out only for a successful build with a broadcast; the outcome, good or
  // failed, is returned either way.
  if (outcome.ok() && progress) send_progress(*progress, "complete", 1, 1, fmt::format("{} features", outcome->count));
  return outcome;
}

Result<BuildOutcome> run_extend(ApiPtr api, const std::string& origin) {
  return run_build(std::move(api), origin, std::nullopt, true);
}

// Narrows the build's outcome to the three values the sync timer takes; the categorized count is
// left behind.
Result<sync_timer::FeatureExtendOutcome> EngineFeatureExtender::extend(const std::string& origin) {
  auto outcome = run_extend(api_, origin);
  if (!outcome.ok()) return outcome.error();
  return sync_timer::FeatureExtendOutcome{outcome->count, outcome->drift_spinoffs, outcome->forced_fallback};
}

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // Only rebuild passes false; update and extend are two names for the same call with true.
  binder.bind("feature", "rebuild", [](S& s, const M& m) { return run_handler(m, s.api, s.inference_progress_tx, false); });
  binder.bind("feature", "update", [](S& s, const M& m) { return run_handler(m, s.api, s.inference_progress_tx, true); });
  binder.bind("feature", "extend", [](S& s, const M& m) { return run_handler(m, s.api, s.inference_progress_tx, true); });
  bind_crud_actions(binder);
}

}  // namespace quorrel::handlers::feature
