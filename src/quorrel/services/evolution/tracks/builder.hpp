// The block-by-block model build of evolution tracks over intents and decisions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/services/evolution/tracks/types.hpp"
#include "quorrel/services/evolution/tracks/validate.hpp"
#include "support/error.hpp"

namespace quorrel::services::inference::analyzer {
class StoryAnalyzer;
}

// Tracks are built by the model one block of history at a time; each block's prompt carries
// the tracks as the earlier blocks left them.
namespace quorrel::services::evolution::tracks::builder {

using types::SourceDecision;
using types::SourceIntent;
using types::Track;
using types::TrackStep;
using validate::KnownEvidence;

struct Block {
  std::vector<const SourceIntent*> intents;
  std::vector<const SourceDecision*> decisions;
};

struct RawTrack {
  std::string title;
  std::string kind;
  std::vector<TrackStep> steps;
};

struct Extension {
  std::string track_key;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::vector<TrackStep> append_steps;
};

struct BlockOutput {
  std::vector<RawTrack> new_tracks;
  std::vector<Extension> extensions;
};

struct Applied {
  std::set<std::size_t> touched;
  std::uint64_t new_tracks = 0;
  std::uint64_t dropped_evidence = 0;
};

using Progress = std::function<void(std::uint32_t, std::uint32_t)>;

std::vector<Block> split_blocks(const std::vector<SourceIntent>& intents, const std::vector<SourceDecision>& decisions,
                                std::size_t block_size);
std::string build_block_prompt(const std::vector<Track>& tracks, const std::vector<const SourceIntent*>& intents,
                               const std::vector<const SourceDecision*>& decisions);
BlockOutput parse_block_output(std::string_view reply);
Applied apply_block(std::vector<Track>& tracks, BlockOutput output, const KnownEvidence& known);
void append_step(Track& track, TrackStep step);

struct Derived {
  std::set<std::size_t> changed;
  std::uint64_t new_tracks = 0;
  std::uint64_t dropped_evidence = 0;
};

// The block loop over the working list of tracks.
support::Result<Derived> derive(inference::analyzer::StoryAnalyzer& analyzer, std::vector<Track>& tracks,
                                const std::vector<SourceIntent>& intents, const std::vector<SourceDecision>& decisions,
                                const KnownEvidence& known, const Progress& progress);

}  // namespace quorrel::services::evolution::tracks::builder
