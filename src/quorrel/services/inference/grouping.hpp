// Cutting a run's commits into model batches, and pricing a run from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/inference/types.hpp"

// Cutting a run's commits into model batches, and pricing a run from them.
namespace quorrel::services::inference::grouping {

using Batch = std::vector<std::size_t>;

// Commits of one pull request always share a batch; stretches without one are split by
// shared files. A group larger than the limit becomes a batch of its own.
std::vector<Batch> batch_commits(const std::vector<types::CommitData>& commits, std::size_t limit);
std::vector<Batch> subgroup_by_file_overlap(const std::vector<types::CommitData>& commits, const Batch& run);
std::unordered_set<std::string> get_files_for_indices(const std::vector<types::CommitData>& commits,
                                                      const Batch& indices);

struct TokenEstimate {
  std::uint64_t pass1_input = 0;
  std::uint64_t pass1_output = 0;
  std::uint64_t pass2_input = 0;
  std::uint64_t pass2_output = 0;
  std::uint64_t total_input = 0;
  std::uint64_t total_output = 0;
  std::uint64_t est_stories = 0;
  double cost_usd = 0.0;

  nlohmann::ordered_json to_json() const;
};

TokenEstimate estimate_tokens(const std::vector<types::CommitData>& commits, std::string_view model);

}  // namespace quorrel::services::inference::grouping
