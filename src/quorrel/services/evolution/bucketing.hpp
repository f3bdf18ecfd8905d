// Buckets of related stories, evolution edges and the decision statuses they imply.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Buckets of stories whose decisions may relate, and the decision statuses that evolution
// edges imply.
namespace quorrel::services::evolution::bucketing {

struct EvolutionEdge {
  std::string earlier;
  std::string later;
  std::string type;
  std::optional<std::string> reason;

  bool operator==(const EvolutionEdge&) const = default;
  nlohmann::json to_json() const;
  // Needs "earlier", "later" and "type" as text.
  static std::optional<EvolutionEdge> from_json(const nlohmann::json& value);
};

enum class DecisionStatus { Abandoned, Evolved, Stable, Orphan };
std::string_view to_text(DecisionStatus status);

struct BucketStory {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> keywords;
  std::size_t index = 0;
  bool has_decisions = false;

  static BucketStory from_json(std::size_t index, const nlohmann::json& story);
};

// The decisions array of a story, or null when it has none.
const nlohmann::json* decisions_of(const nlohmann::json& story);
std::size_t decision_count(const nlohmann::json& story);

std::vector<std::vector<std::size_t>> bucket_stories(const std::vector<nlohmann::json>& stories);

inline constexpr std::size_t kWindowDecisions = 150;
inline constexpr std::size_t kWindowOverlap = 30;
// Windows of at most 150 decisions (one story may exceed it alone), overlapping by 30
// stories; the last window is the first one that reaches the bucket's end.
std::vector<std::vector<std::size_t>> split_bucket_windows(const std::vector<std::size_t>& bucket,
                                                           const std::vector<nlohmann::json>& stories);

std::optional<std::pair<std::size_t, std::size_t>> parse_decision_id(std::string_view text);
std::string decision_id(std::size_t story, std::size_t decision);

std::map<std::string, DecisionStatus> annotate_decisions(const std::vector<nlohmann::json>& stories,
                                                         const std::vector<EvolutionEdge>& edges);

}  // namespace quorrel::services::evolution::bucketing
