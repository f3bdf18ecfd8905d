// Building or extending an origin's evolution tracks and uploading them in one batch.
#include "quorrel/services/evolution/tracks/service.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/evolution/tracks/source.hpp"
#include "quorrel/services/evolution/tracks/validate.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "support/json.hpp"

namespace quorrel::services::evolution::tracks::service {

using nlohmann::json;

namespace {

// Evidence without a readable date is treated as newer than every stored step, so that it
// is never skipped for good.
template <typename T>
std::vector<T> newer_than(std::vector<T> list, const std::string& latest, std::uint64_t& unreadable) {
  // Both parts of the result keep the order of the input list. The caller passes a readable
  // `latest`, so dates are compared as instants: against 10:00:00Z an item of 10:00:00.5Z stays,
  // while one dated exactly 10:00:00Z goes, since the comparison is strict.
  std::vector<T> out;
  for (auto& item : list) {
    if (!types::date_readable(item.created_at)) {
      ++unreadable;
      out.push_back(std::move(item));
    } else if (types::date_before(latest, item.created_at)) {
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace

// An absent date or id is left out of the object instead of being written as null. Stored tracks
// carry the id that map_track read, so they go back under it, and a track without one is sent
// without the key.
json track_json(const Track& track) {
  json steps = json::array();
  for (const auto& s : track.steps) {
    json step = {{"label", s.label}, {"intentIds", s.intent_ids}, {"decisionIds", s.decision_ids}};
    if (s.at) step["at"] = *s.at;
    steps.push_back(std::move(step));
  }
  json out = {{"title", track.title}, {"kind", track.kind}, {"steps", std::move(steps)}};
  if (track.id) out["id"] = *track.id;
  return out;
}

// Gives build its cut-off for an extension. Steps without a date are passed over silently and
// unreadable ones are counted for a single warning; with no readable date at all the result is
// empty, and build then filters nothing.
std::optional<std::string> latest_step_date(const std::vector<Track>& tracks) {
  std::optional<std::string> latest;
  std::size_t unreadable = 0;
  for (const auto& t : tracks) {
    for (const auto& s : t.steps) {
      if (!s.at) continue;
      if (!types::date_readable(*s.at)) {
        ++unreadable;
        continue;
      }
      if (!latest || types::date_before(*latest, *s.at)) latest = *s.at;
    }
  }
  if (unreadable > 0) spdlog::warn("EVOLUTION: {} stored step date(s) are not RFC 3339 times; ignored", unreadable);
  return latest;
}

Result<json> batch_upsert_evolution_tracks(api::ApiService& api, const std::string& origin, const std::string& mode,
                                           const std::string& language, const std::string& model_version,
                                           const std::vector<json>& tracks) {
  // The mode travels in the body as "extend" or "rebuild", next to the full track list, so one
  // request carries the whole build. The counts read from the reply serve the log line alone.
  json body = {{"origin", origin},
               {"mode", mode},
               {"language", language},
               {"modelVersion", model_version},
               {"tracks", tracks}};
  auto reply = api.make_authenticated_request("POST", "/evolution-tracks/batch-upsert", body);
  if (!reply.ok()) return reply.error();
  spdlog::info("Batch-upsert evolution tracks (mode={}): {} inserted, {} updated, {} soft-deleted", mode,
               support::json::count_member(*reply, "inserted"), support::json::count_member(*reply, "updated"), support::json::count_member(*reply, "softDeleted"));
  return reply;
}

Result<BuildOutcome> EvolutionTrackService::build(const std::string& origin, bool incremental,
                                                  const std::string& language, const std::string& model_version,
                                                  const builder::Progress& progress) {
  // Any failed fetch ends the build here, before a model call or an upload has happened.
  auto intents = source::fetch_intents(api_, origin);
  if (!intents.ok()) return intents.error();
  auto decisions = source::fetch_decisions(api_, origin);
  if (!decisions.ok()) return decisions.error();

  // Filled before an extension narrows the lists, so that a new step may still cite older
  // evidence. Filling it after the filter would make those ids unknown and count them as dropped.
  validate::KnownEvidence known;
  for (const auto& i : *intents) known.intents.emplace(i.id, i.created_at);
  for (const auto& d : *decisions) known.decisions.emplace(d.id, d.created_at);

  const std::string mode = incremental ? "extend" : "rebuild";
  std::vector<Track> tracks;
  if (incremental) {
    auto stored = source::fetch_catalog(api_, origin);
    if (!stored.ok()) return stored.error();
    tracks = std::move(*stored);
    // Without a readable step date, as with an empty catalog, the block is skipped and all
    // evidence goes to the model.
    if (auto latest = latest_step_date(tracks)) {
      std::uint64_t unreadable = 0;
      *intents = newer_than(std::move(*intents), *latest, unreadable);
      *decisions = newer_than(std::move(*decisions), *latest, unreadable);
      if (unreadable > 0) {
        spdlog::warn("EVOLUTION: {} intent(s) or decision(s) of {} have no readable date; counted as newer",
                     unreadable, origin);
      }
    }
    // Returns an outcome of zeros without calling the model or uploading. A rebuild does not take
    // this exit, even with no evidence.
    if (intents->empty() && decisions->empty()) {
      spdlog::info("EVOLUTION: nothing newer than the stored tracks for {}", origin);
      return BuildOutcome{};
    }
  }

  // Works on `tracks` in place: an extension starts from the stored tracks, a rebuild from an
  // empty list.
  auto derived = builder::derive(analyzer_, tracks, *intents, *decisions, known, progress);
  if (!derived.ok()) return derived.error();

  BuildOutcome outcome;
  outcome.new_tracks = derived->new_tracks;
  outcome.extended = derived->changed.size();
  outcome.dropped_evidence = derived->dropped_evidence;
  std::vector<json> upload;
  for (auto& t : tracks) {
    // An extension uploads just the tracks this build created or changed; a rebuild sends every
    // track that passes finalize_track.
    if (incremental && !t.touched) continue;
    // The track is moved from, so `tracks` must not be read after this loop. A track with a blank
    // title or fewer than two steps comes back empty and is counted as dropped.
    auto finished = validate::finalize_track(std::move(t));
    if (!finished) {
      ++outcome.dropped_tracks;
      continue;
    }
    upload.push_back(track_json(*finished));
  }
  outcome.written = upload.size();
  // A rebuild is sent even with an empty list; an extension with nothing to upload makes no
  // request.
  if (!(incremental && upload.empty())) {
    auto sent = batch_upsert_evolution_tracks(api_, origin, mode, language, model_version, upload);
    if (!sent.ok()) return sent.error();
  }
  spdlog::info("EVOLUTION: {} for {} — {} written ({} new, {} extended), {} dropped tracks, {} dropped evidence ids",
               mode, origin, outcome.written, outcome.new_tracks, outcome.extended, outcome.dropped_tracks,
               outcome.dropped_evidence);
  return outcome;
}

}  // namespace quorrel::services::evolution::tracks::service
