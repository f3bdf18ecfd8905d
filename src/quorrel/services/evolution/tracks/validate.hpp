// Checks on proposed evolution tracks: cited evidence, titles, labels, step counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorrel/services/evolution/tracks/types.hpp"

// What of the model's proposals may be stored: steps must cite real evidence, tracks need a
// title and at least two steps.
namespace quorrel::services::evolution::tracks::validate {

using types::Track;
using types::TrackStep;

inline constexpr std::size_t LABEL_CHARS = 300;
inline constexpr std::size_t TITLE_CHARS = 200;
inline constexpr std::size_t MAX_STEPS = 30;
inline constexpr std::size_t MIN_STEPS = 2;

// Every intent and decision a step may cite, with its creation time.
struct KnownEvidence {
  std::unordered_map<std::string, std::string> intents;
  std::unordered_map<std::string, std::string> decisions;
};

std::vector<std::string> dedupe(std::vector<std::string> ids);
// The cleaned step or nothing, and the number of cited ids that are not known evidence.
std::pair<std::optional<TrackStep>, std::uint64_t> clean_step(TrackStep step, const KnownEvidence& known);
std::optional<Track> finalize_track(Track track);

}  // namespace quorrel::services::evolution::tracks::validate
