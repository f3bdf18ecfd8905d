// Resume files of an inference run: commits, groups, analysed stories, evolution edges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/inference/types.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

// Resume files of an inference run: the extracted commits, the pass-1 groups, one line per
// analysed story and one line per classified evolution bucket.
namespace quorrel::services::inference::checkpoint {

using support::Result;
using support::Status;
namespace fs = std::filesystem;

struct ExtractCheckpoint {
  static std::optional<std::vector<types::CommitData>> load_if_valid(const fs::path& path, const std::string& head,
                                                                    std::uint32_t commits_arg);
  static Status save(const fs::path& path, const std::string& head, std::uint32_t commits_arg,
                     const std::vector<types::CommitData>& commits);
};

struct Pass1Checkpoint {
  static std::optional<std::vector<types::StoryGroup>> load_if_valid(const fs::path& path, const std::string& head,
                                                                    std::uint32_t commits_arg);
  static Status save(const fs::path& path, const std::string& head, std::uint32_t commits_arg,
                     const std::vector<types::StoryGroup>& groups);
};

struct LoadedStories {
  std::vector<nlohmann::json> stories;
  std::set<std::vector<std::string>> done;
};

class InferenceCheckpoint {
 public:
  // "{stem}.ckpt" beside the base path.
  explicit InferenceCheckpoint(const fs::path& base_path, const support::fs::DiskWriter& disk = support::fs::system_disk());
  Result<LoadedStories> load() const;
  Status append(const std::vector<std::string>& commits, const nlohmann::json& story) const;
  // Whether the sorted commit ids are among the loaded ones.
  static bool is_done(const LoadedStories& loaded, std::vector<std::string> commits);
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  const support::fs::DiskWriter* disk_;
};

struct LoadedEdges {
  std::vector<nlohmann::json> edges;
  std::set<std::uint64_t> buckets;
};

class EvolutionCheckpoint {
 public:
  // "{stem}.evolve.ckpt" beside the base path.
  explicit EvolutionCheckpoint(const fs::path& base_path, const support::fs::DiskWriter& disk = support::fs::system_disk());
  Result<LoadedEdges> load() const;
  Status append(std::uint64_t bucket, const std::vector<nlohmann::json>& edges) const;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  const support::fs::DiskWriter* disk_;
};

}  // namespace quorrel::services::inference::checkpoint
