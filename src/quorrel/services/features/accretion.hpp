// Feature catalog growth from intents by the model: block output, the fallback feature.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/features/types.hpp"
#include "support/error.hpp"

namespace quorrel::services::inference::analyzer {
class StoryAnalyzer;
}

// Growing the feature catalog from intents with a language model, one block of intents at a
// time; what the model leaves unassigned gets one retry, then the fallback feature.
namespace quorrel::services::features::accretion {

using inference::analyzer::StoryAnalyzer;
using support::Result;
using types::CatalogFeature;
using types::SourceIntent;

// Called before each block with (block number from 1, number of blocks).
using Progress = std::function<void(std::uint32_t, std::uint32_t)>;

struct Assignment {
  std::string intent_id;
  std::string feature_key;
};
struct NewFeature {
  std::string key;
  std::string title;
  std::string description;
  std::optional<std::string> domain;
};
struct Refinement {
  std::string feature_key;
  std::string new_title;
  std::string new_description;
  std::string drift_verdict;
};
struct BlockOutput {
  std::vector<Assignment> assignments;
  std::vector<NewFeature> new_features;
  std::vector<Refinement> refinements;
};

struct AccretionResult {
  std::vector<CatalogFeature> catalog;
  std::uint64_t forced_fallback = 0;
  std::uint64_t drift_spinoffs = 0;
  // Assignments to intents outside the block or retry they were meant for.
  std::uint64_t rejected_assignments = 0;
};

inline constexpr const char* UNSORTED_TITLE = "Unsorted";
inline constexpr const char* UNSORTED_DESCRIPTION = "Intents the engine could not confidently assign to a feature.";

Result<AccretionResult> accrete(StoryAnalyzer& analyzer, std::vector<CatalogFeature> catalog,
                                const std::vector<SourceIntent>& intents, std::size_t block_size,
                                Progress progress);

nlohmann::json intent_json(const SourceIntent& intent);
std::string build_block_prompt(const std::vector<CatalogFeature>& catalog,
                               const std::vector<const SourceIntent*>& intents);
std::string build_retry_prompt(const std::vector<CatalogFeature>& catalog,
                               const std::vector<const SourceIntent*>& unassigned);
BlockOutput parse_block_output(std::string_view reply);
void add_intent(CatalogFeature& feature, const std::string& intent_id);
std::size_t ensure_unsorted(std::vector<CatalogFeature>& catalog);

}  // namespace quorrel::services::features::accretion
