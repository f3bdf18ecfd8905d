// The model classifier of how decisions evolved within a bucket of related stories.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/evolution/bucketing.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "support/error.hpp"

// Asks a model how the decisions of one bucket of related stories evolved.
namespace quorrel::services::evolution::classifier {

using bucketing::EvolutionEdge;
using support::Result;

// Offers the steps from a bucket of stories to evolution edges: free functions that build entries,
// write the message and read the reply, and a class that joins them around a model call.
// classify_bucket is the entry that chooses between one request and windows, using this limit,
// which counts decisions and not stories.
inline constexpr std::size_t kMaxUnwindowedEntries = 800;
// Applies to each request, so a windowed bucket may use it once per window.
inline constexpr std::uint32_t kEdgeMaxTokens = 8192;

std::vector<nlohmann::json> build_decision_entries(const std::vector<std::size_t>& story_numbers,
                                                   const std::vector<nlohmann::json>& stories);
std::string edges_user_message(const std::vector<nlohmann::json>& entries);
std::vector<EvolutionEdge> extract_edges_from_value(const nlohmann::json& value);
std::vector<EvolutionEdge> parse_edges_response(std::string_view reply);
// `statuses` must come from the same stories in the same order, as its keys are positions.
std::vector<nlohmann::json> build_curated_stories(const std::vector<nlohmann::json>& stories,
                                                  const std::map<std::string, bucketing::DecisionStatus>& statuses);

// Keeps no state between calls beyond the prompt and the analyzer, so buckets can be classified in
// any order.
class EdgeClassifier {
 public:
  EdgeClassifier(std::string prompt, inference::analyzer::StoryAnalyzer& analyzer)
      : prompt_(std::move(prompt)), analyzer_(analyzer) {}

  Result<std::vector<EvolutionEdge>> classify_decisions(const std::vector<nlohmann::json>& entries);
  Result<std::vector<EvolutionEdge>> classify_bucket(const std::vector<std::size_t>& bucket,
                                                     const std::vector<nlohmann::json>& stories);
  Result<std::vector<EvolutionEdge>> classify_bucket_windowed(const std::vector<std::size_t>& bucket,
                                                              const std::vector<nlohmann::json>& stories);

 private:
  std::string prompt_;
  // Held by reference, so the analyzer must outlive the classifier.
  inference::analyzer::StoryAnalyzer& analyzer_;
};

}  // namespace quorrel::services::evolution::classifier
