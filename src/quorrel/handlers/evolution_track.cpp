// Reading stored evolution tracks and building them, and the table of "evolutionTrack" actions.
#include "quorrel/handlers/evolution_track.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/api_passthrough.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/evolution/tracks/service.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "quorrel/state.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::evolution_track {

using nlohmann::json;
using support::Result;
namespace pt = api_passthrough;

namespace {

constexpr const char* kPrompt = "evolution-tracks";
constexpr const char* kFrontEndClient = "0";

std::string enc(const std::string& v) { return support::text::percent_encode_query_value(v); }

void send_progress(const ProgressTx& tx, std::string_view phase, std::uint32_t step, std::uint32_t total,
                   std::string message) {
  nlohmann::ordered_json record;
  record["pipeline"] = "tracks";
  record["phase"] = std::string(phase);
  record["step"] = step;
  record["total"] = total;
  record["message"] = std::move(message);
  tx.send(channels::InferenceProgressUpdate{std::move(record)});
}

}  // namespace

Result<QuorrelResponse> ListTracksHandler::handle(const IpcMessage& msg) {
  spdlog::info("Handling evolutionTrack:list request");
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return pt::err_response(msg, origin.error().message());
  return pt::passthrough(msg, *api_, "GET", "/evolution-tracks?origin=" + enc(*origin));
}

Result<QuorrelResponse> CountTracksHandler::handle(const IpcMessage& msg) {
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return pt::err_response(msg, origin.error().message());
  return pt::passthrough(msg, *api_, "GET", "/evolution-tracks/count?origin=" + enc(*origin));
}

Result<QuorrelResponse> GetTrackHandler::handle(const IpcMessage& msg) {
  spdlog::info("Handling evolutionTrack:get request");
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return pt::err_response(msg, origin.error().message());
  auto id = pt::require_str(msg.data, "id");
  if (!id.ok()) return pt::err_response(msg, id.error().message());
  std::string lang = "en";
  if (msg.data.is_object()) {
    if (auto it = msg.data.find("lang"); it != msg.data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      lang = it->get<std::string>();
    }
  }
  auto segment = support::text::path_segment(*id, "evolution track");
  if (!segment.ok()) return pt::err_response(msg, segment.error().message());
  return pt::passthrough(msg, *api_, "GET",
                         fmt::format("/evolution-tracks/{}?origin={}&lang={}", *segment, enc(*origin), enc(lang)));
}

Result<services::evolution::tracks::types::BuildOutcome> run_build(const ApiPtr& api, const ProgressTx& progress,
                                                                  const std::string& origin, bool incremental) {
  auto credentials = api->resolve_llm_credentials(false, "evolutionTracks");
  if (!credentials.ok()) return credentials.error();
  const std::string language = api->get_user_language(kFrontEndClient);
  auto prompts = api->fetch_prompts(language);
  if (!prompts.ok()) return prompts.error();
  auto entry = prompts->find(kPrompt);
  if (entry == prompts->end()) return support::make_error("Missing prompt: {}. Update the Velk Code API.", kPrompt);
  const std::string model_version = fmt::format("{}|{}@v{}", credentials->model, kPrompt, entry->second.version);
  auto analyzer = services::inference::analyzer::StoryAnalyzer::from_credentials(*credentials, std::move(*prompts));

  const std::string label = incremental ? "Updating evolution tracks" : "Rebuilding evolution tracks";
  auto callback = [&](std::uint32_t step, std::uint32_t total) {
    send_progress(progress, "progress", step, total, fmt::format("{} \u2014 block {}/{}", label, step, total));
  };
  services::evolution::tracks::service::EvolutionTrackService service(*api, analyzer);
  auto outcome = service.build(origin, incremental, language, model_version, callback);
  if (!outcome.ok()) return outcome.error();
  send_progress(progress, "complete", 1, 1, fmt::format("{} evolution tracks", outcome->written));
  return outcome;
}

Result<QuorrelResponse> BuildTracksHandler::handle(const IpcMessage& msg) {
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return origin.error();
  auto outcome = run_build(api_, progress_, *origin, incremental_);
  if (!outcome.ok()) return outcome.error();
  json data = {{"droppedEvidence", outcome->dropped_evidence},
               {"droppedTracks", outcome->dropped_tracks},
               {"extendedTracks", outcome->extended},
               {"newTracks", outcome->new_tracks},
               {"origin", *origin},
               {"success", true},
               {"written", outcome->written}};
  return QuorrelResponse{"evolutionTrack", msg.action, std::move(data), msg.quv, msg.agent_id};
}

namespace {

using Build = std::function<std::unique_ptr<RouteHandler>(state::QuorrelState&)>;

const std::map<std::string, Build, std::less<>>& action_table() {
  using S = state::QuorrelState;
  static const std::map<std::string, Build, std::less<>> table = {
      {"list", [](S& s) { return std::make_unique<ListTracksHandler>(s.api); }},
      {"count", [](S& s) { return std::make_unique<CountTracksHandler>(s.api); }},
      {"get", [](S& s) { return std::make_unique<GetTrackHandler>(s.api); }},
      {"extend", [](S& s) { return std::make_unique<BuildTracksHandler>(s.api, s.inference_progress_tx, true); }},
      {"rebuild", [](S& s) { return std::make_unique<BuildTracksHandler>(s.api, s.inference_progress_tx, false); }},
  };
  return table;
}

}  // namespace

Result<json> handle_evolution_track(state::QuorrelState& state, const IpcMessage& msg) {
  const auto& table = action_table();
  auto it = table.find(msg.action);
  if (it == table.end()) return support::make_error("Unknown evolutionTrack action: {}", msg.action);
  auto handler = it->second(state);
  return reply_data(handler->handle(msg));
}

}  // namespace quorrel::handlers::evolution_track
