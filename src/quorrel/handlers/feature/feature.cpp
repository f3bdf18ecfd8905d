// The feature catalog build with its progress, and the "feature" domain's dispatcher.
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
#include "quorrel/state.hpp"

namespace quorrel::handlers::feature {

using nlohmann::json;
using support::Result;

namespace {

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

Result<QuorrelResponse> run_handler(const IpcMessage& msg, const ApiPtr& api, const ProgressTx& progress,
                                    bool extend) {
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
  return QuorrelResponse{"feature", msg.action, std::move(data), msg.quv, msg.agent_id};
}

}  // namespace

Result<std::string> resolve_origin(const json& data) {
  if (data.is_object()) {
    if (auto it = data.find("origin"); it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
    if (auto it = data.find("repoPath"); it != data.end() && it->is_string()) {
      const std::string path = it->get<std::string>();
      auto repo = services::git::git2_repository::Git2Repository::open(std::filesystem::path(path));
      if (repo.ok()) {
        if (auto url = repo->get_raw_remote_url("origin"); url.ok() && !url->empty()) {
          return services::intents::intent_types::normalize_origin(*url);
        }
      }
      return support::make_error("could not resolve git remote for {}", path);
    }
  }
  return support::Error("feature:update requires 'origin' or 'repoPath'");
}

Result<BuildOutcome> run_build(ApiPtr api, const std::string& origin, std::optional<ProgressTx> progress,
                               bool extend) {
  auto credentials = api->resolve_llm_credentials(false, "feature");
  if (!credentials.ok()) return credentials.error();
  const std::string language = api->get_user_language(kFrontEndClient);
  auto prompts = api->fetch_prompts(language);
  if (!prompts.ok()) return prompts.error();
  auto analyzer = services::inference::analyzer::StoryAnalyzer::from_credentials(*credentials, std::move(*prompts));

  services::features::accretion::Progress callback;
  if (progress) {
    callback = [tx = *progress, label = std::string(extend ? "Updating features" : "Rebuilding feature catalog")](
                   std::uint32_t done, std::uint32_t all) {
      send_progress(tx, "progress", done, all, fmt::format("{} \u2014 block {}/{}", label, done, all));
    };
  }
  services::features::service::FeatureService service(api);
  auto outcome = service.build(analyzer, origin, std::move(callback), extend);
  if (outcome.ok() && progress) send_progress(*progress, "complete", 1, 1, fmt::format("{} features", outcome->count));
  return outcome;
}

Result<BuildOutcome> run_extend(ApiPtr api, const std::string& origin) {
  return run_build(std::move(api), origin, std::nullopt, true);
}

Result<QuorrelResponse> RebuildFeaturesHandler::handle(const IpcMessage& msg) {
  return run_handler(msg, api_, progress_, false);
}

Result<QuorrelResponse> UpdateFeaturesHandler::handle(const IpcMessage& msg) {
  return run_handler(msg, api_, progress_, true);
}

Result<sync_timer::FeatureExtendOutcome> EngineFeatureExtender::extend(const std::string& origin) {
  auto outcome = run_extend(api_, origin);
  if (!outcome.ok()) return outcome.error();
  return sync_timer::FeatureExtendOutcome{outcome->count, outcome->drift_spinoffs, outcome->forced_fallback};
}

Result<json> handle_feature(state::QuorrelState& state, const IpcMessage& msg) {
  using Build = std::function<std::unique_ptr<RouteHandler>(state::QuorrelState&)>;
  using S = state::QuorrelState;
  static const std::map<std::string, Build, std::less<>> table = [] {
    std::map<std::string, Build, std::less<>> t;
    t["rebuild"] = [](S& s) { return std::make_unique<RebuildFeaturesHandler>(s.api, s.inference_progress_tx); };
    t["update"] = [](S& s) { return std::make_unique<UpdateFeaturesHandler>(s.api, s.inference_progress_tx); };
    t["extend"] = t["update"];
    for (const auto& action : crud_actions()) {
      t[action] = [action](S& s) { return make_crud_handler(action, s.api); };
    }
    return t;
  }();
  auto it = table.find(msg.action);
  if (it == table.end()) return support::make_error("Unknown feature action: {}", msg.action);
  auto handler = it->second(state);
  return reply_data(handler->handle(msg));
}

}  // namespace quorrel::handlers::feature
