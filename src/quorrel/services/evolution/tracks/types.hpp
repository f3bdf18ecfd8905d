// Records of an evolution track build: source intents and decisions, tracks, steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of an evolution track build.
namespace quorrel::services::evolution::tracks::types {

struct SourceIntent {
  std::string id;
  std::string title;
  std::string description;
  std::optional<std::string> superseded_by;
  std::string created_at;
  std::string status;
};

// A decision that may mark a turning point of a track.
struct SourceDecision {
  std::string id;
  std::string summary;
  std::string decision_type;
  std::vector<std::string> supersedes;
  std::vector<std::string> contradicts;
  std::string created_at;
  std::vector<std::string> intent_ids;
};

struct TrackStep {
  std::string label;
  std::vector<std::string> intent_ids;
  std::vector<std::string> decision_ids;
  std::optional<std::string> at;
};

struct Track {
  std::string title;
  std::string kind;
  std::vector<TrackStep> steps;
  std::optional<std::string> id;
  // Created or changed by the current build.
  bool touched = false;
};

struct BuildOutcome {
  std::uint64_t written = 0;
  std::uint64_t new_tracks = 0;
  std::uint64_t extended = 0;
  std::uint64_t dropped_evidence = 0;
  std::uint64_t dropped_tracks = 0;
};

// Dates are RFC 3339 texts from the cloud service and the model's evidence. They are
// ordered as instants, never as text (a fraction of a second must not sort before "Z").
// Readable dates come first, by instant; unreadable or empty ones after them, by text.
bool date_before(std::string_view a, std::string_view b);
// True when the text reads as an RFC 3339 time.
bool date_readable(std::string_view text);

}  // namespace quorrel::services::evolution::tracks::types
