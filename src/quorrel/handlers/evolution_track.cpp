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
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::evolution_track {

using nlohmann::json;
using support::Result;
namespace pt = api_passthrough;

namespace {

// Serves the stored tracks and their builds in two ways. The three reads check their fields and
// send one GET to the cloud service, whose answer becomes the result. The extend and rebuild
// actions share build_tracks, which hands the origin to run_build. There the credentials come
// first, then the prompts, then the analyzer made from both, and last the service that does the
// work. A step that fails returns its error at once, so nothing after it starts.
constexpr const char* kPrompt = "evolution-tracks";
constexpr const char* kFrontEndClient = "0";

// Origins and languages pass through here before they join a query, so that an ampersand inside a
// value cannot start another parameter.
std::string enc(const std::string& v) { return support::text::percent_encode_query_value(v); }

void send_progress(const ProgressTx& tx, std::string_view phase, std::uint32_t step, std::uint32_t total,
                   std::string message) {
  // An ordered_json keeps its keys in the order they are set here, where plain json would sort
  // them by name.
  nlohmann::ordered_json record;
  record["pipeline"] = "tracks";
  record["phase"] = std::string(phase);
  record["step"] = step;
  record["total"] = total;
  record["message"] = std::move(message);
  tx.send(channels::InferenceProgressUpdate{std::move(record)});
}

Result<json> list(state::QuorrelState& state, const IpcMessage& msg) {
  spdlog::info("Handling evolutionTrack:list request");
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return origin.error();
  return pt::passthrough(*state.api, "GET", "/evolution-tracks?origin=" + enc(*origin));
}

Result<json> count(state::QuorrelState& state, const IpcMessage& msg) {
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return origin.error();
  return pt::passthrough(*state.api, "GET", "/evolution-tracks/count?origin=" + enc(*origin));
}

Result<json> get(state::QuorrelState& state, const IpcMessage& msg) {
  spdlog::info("Handling evolutionTrack:get request");
  auto origin = pt::require_str(msg.data, "origin");
  if (!origin.ok()) return origin.error();
  auto id = pt::require_str(msg.data, "id");
  if (!id.ok()) return id.error();
  // The language is optional: an absent, empty or non-string "lang" leaves "en" in place instead
  // of failing the request, unlike origin and id.
  std::string lang = "en";
  if (msg.data.is_object()) {
    if (auto it = msg.data.find("lang"); it != msg.data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      lang = it->get<std::string>();
    }
  }
  // The id becomes part of the path and not of the query, so it is checked as a single segment,
  // and a bad one is refused before any request goes out.
  auto segment = support::text::path_segment(*id, "evolution track");
  if (!segment.ok()) return segment.error();
  return pt::passthrough(*state.api, "GET",
                         fmt::format("/evolution-tracks/{}?origin={}&lang={}", *segment, enc(*origin), enc(lang)));
}

}  // namespace

// Runs in the caller's thread of control and returns only once service.build has ended. The
// incremental flag picks the progress label and is passed on to the service, so both modes share
// the same set-up.
Result<services::evolution::tracks::types::BuildOutcome> run_build(const ApiPtr& api, const ProgressTx& progress,
                                                                  const std::string& origin, bool incremental) {
  auto credentials = api->resolve_llm_credentials(false, "evolutionTracks");
  if (!credentials.ok()) return credentials.error();
  const std::string language = api->get_user_language(kFrontEndClient);
  auto prompts = api->fetch_prompts(language);
  if (!prompts.ok()) return prompts.error();
  auto entry = prompts->find(kPrompt);
  // The prompt is looked up before the analyzer exists, so a set without it ends the build with a
  // clear error before the service is created.
  if (entry == prompts->end()) return support::make_error("Missing prompt: {}. Update the Velk Code API.", kPrompt);
  // Must be put together before the next statement moves the prompts away, because entry points
  // into them. For a model "m" and prompt version 3 the text is "m|evolution-tracks@v3", so a
  // change of either one gives a different value.
  const std::string model_version = fmt::format("{}|{}@v{}", credentials->model, kPrompt, entry->second.version);
  auto analyzer = services::inference::analyzer::StoryAnalyzer::from_credentials(*credentials, std::move(*prompts));

  const std::string label = incremental ? "Updating evolution tracks" : "Rebuilding evolution tracks";
  // Captures label and progress by reference, so it must not be kept or called after this function
  // returns. Step 2 of 5 in an incremental build reads "Updating evolution tracks", a dash, then
  // "block 2/5".
  auto callback = [&](std::uint32_t step, std::uint32_t total) {
    send_progress(progress, "progress", step, total, fmt::format("{} \u2014 block {}/{}", label, step, total));
  };
  services::evolution::tracks::service::EvolutionTrackService service(*api, analyzer);
  auto outcome = service.build(origin, incremental, language, model_version, callback);
  if (!outcome.ok()) return outcome.error();
  // Reached only after a successful build, and sent as step 1 of 1 however many blocks there were.
  // A failed build is reported through the returned error, without this closing record.
  send_progress(progress, "complete", 1, 1, fmt::format("{} evolution tracks", outcome->written));
  return outcome;
}

namespace {

Result<json> build_tracks(state::QuorrelState& state, const IpcMessage& msg, bool incremental_) {
  const auto& api_ = state.api;
  const auto& progress_ = state.inference_progress_tx;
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
  return data;
}

}  // namespace

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // The reads pass the cloud's answer on, and their failures as data.
  binder.bind("evolutionTrack", "list", list).fails_as(state::Failure::Unsuccessful);
  binder.bind("evolutionTrack", "count", count).fails_as(state::Failure::Unsuccessful);
  binder.bind("evolutionTrack", "get", get).fails_as(state::Failure::Unsuccessful);
  // These two differ only in the flag, true to extend and false to rebuild. They set no fails_as,
  // so their failures keep the binder's default form, unlike the reads above.
  binder.bind("evolutionTrack", "extend", [](S& s, const M& m) { return build_tracks(s, m, true); });
  binder.bind("evolutionTrack", "rebuild", [](S& s, const M& m) { return build_tracks(s, m, false); });
}

}  // namespace quorrel::handlers::evolution_track
