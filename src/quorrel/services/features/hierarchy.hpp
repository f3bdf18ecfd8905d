// The level above features: super-feature grouping, placement and categories.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorrel/services/features/types.hpp"

namespace quorrel::services::inference::analyzer {
class StoryAnalyzer;
}

// The level above features: grouping on a rebuild, placement under stored super-features on
// an extend, and categories. Every task is best effort and never fails the build.
namespace quorrel::services::features::hierarchy {

using inference::analyzer::StoryAnalyzer;
using types::LabeledFeature;
using types::SuperFeature;
using types::SuperFeatureSeed;

// From the catalog key of a new feature to the cloud id of a stored super-feature.
using Placements = std::map<std::string, std::string>;
// (super-feature id, category), in reply order.
using Categories = std::vector<std::pair<std::string, std::string>>;

// The category vocabulary; `category` is trimmed and lower-cased first. Empty when unknown.
std::string normalize_category(std::string_view category);

std::vector<SuperFeature> build_hierarchy(StoryAnalyzer& analyzer, const std::vector<LabeledFeature>& labeled);
Placements place_new_features(StoryAnalyzer& analyzer, const std::vector<LabeledFeature>& new_labeled,
                              const std::vector<SuperFeatureSeed>& seeds);
Categories categorize_supers(StoryAnalyzer& analyzer, const std::vector<SuperFeatureSeed>& uncategorized);

std::string build_hierarchy_prompt(const std::vector<LabeledFeature>& labeled);
std::string build_placement_prompt(const std::vector<LabeledFeature>& new_labeled,
                                   const std::vector<SuperFeatureSeed>& seeds);
std::string build_categorize_prompt(const std::vector<SuperFeatureSeed>& seeds);

std::vector<SuperFeature> parse_hierarchy(std::string_view reply, const std::vector<LabeledFeature>& labeled);
Placements parse_placements(std::string_view reply, const std::vector<LabeledFeature>& new_labeled,
                            const std::vector<SuperFeatureSeed>& seeds);
Categories parse_categories(std::string_view reply, const std::vector<SuperFeatureSeed>& seeds);

}  // namespace quorrel::services::features::hierarchy
