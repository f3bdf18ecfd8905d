// Cleaning the model's track steps against known evidence and finalising tracks.
#include "quorrel/services/evolution/tracks/validate.hpp"

#include <algorithm>
#include <unordered_set>

#include "support/text.hpp"

namespace quorrel::services::evolution::tracks::validate {

namespace {

// The known ids in their order; counts the unknown ones and keeps the earliest date seen.
std::vector<std::string> keep_known(const std::vector<std::string>& ids,
                                    const std::unordered_map<std::string, std::string>& known, std::uint64_t& dropped,
                                    std::optional<std::string>& earliest) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto it = known.find(id);
    if (it == known.end()) {
      ++dropped;
      continue;
    }
    out.push_back(id);
    if (!it->second.empty() && (!earliest || types::date_before(it->second, *earliest))) earliest = it->second;
  }
  return dedupe(std::move(out));
}

}  // namespace

std::vector<std::string> dedupe(std::vector<std::string> ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto& id : ids) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

std::pair<std::optional<TrackStep>, std::uint64_t> clean_step(TrackStep step, const KnownEvidence& known) {
  std::uint64_t dropped = 0;
  std::optional<std::string> earliest;
  TrackStep out;
  out.intent_ids = keep_known(step.intent_ids, known.intents, dropped, earliest);
  out.decision_ids = keep_known(step.decision_ids, known.decisions, dropped, earliest);
  out.label = support::text::truncate_chars(support::text::trim(step.label), LABEL_CHARS);
  if ((out.intent_ids.empty() && out.decision_ids.empty()) || out.label.empty()) return {std::nullopt, dropped};
  out.at = std::move(earliest);
  return {std::move(out), dropped};
}

std::optional<Track> finalize_track(Track track) {
  track.title = support::text::truncate_chars(support::text::trim(track.title), TITLE_CHARS);
  if (track.title.empty()) return std::nullopt;
  if (track.kind != "reversal") track.kind = "evolution";
  if (track.steps.size() < MIN_STEPS) return std::nullopt;
  std::stable_sort(track.steps.begin(), track.steps.end(), [](const TrackStep& a, const TrackStep& b) {
    if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
    return a.at && types::date_before(*a.at, *b.at);
  });
  // Tracks are shared with teammates' clients, which keep the earliest dated steps: undated
  // steps (sorted last) go first, then the latest dated ones.
  if (track.steps.size() > MAX_STEPS) track.steps.resize(MAX_STEPS);
  return track;
}

}  // namespace quorrel::services::evolution::tracks::validate
