// Stop-time collision report types and service, and the per-repository collision mode.
#pragma once

// The stop-time collision report: peers' live edits overlapping what this working tree
// changed since the commit the cloud service knows, grouped by peer, with the repository's
// stop-collision mode.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/pre_edit_check/types.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::git {
class GitService;
}
namespace quorrel::services::storage {
class StorageCache;
}

namespace quorrel::services::stop_collision {

inline constexpr const char* kModeKey = "stopCollisionMode";

struct StopCollisionRequest {
  std::string repo_origin;
  std::string repo_path;
  std::optional<std::string> agent_id;
  static const support::record::Spec& record_spec();
};

struct HaiCollisionFile {
  std::string fpath;
  std::vector<std::vector<std::int32_t>> ranges;
};

struct HaiCollision {
  std::string uid;
  bool is_agent = false;
  std::string label;
  std::vector<HaiCollisionFile> files;
};

struct StopCollisionResponse {
  std::vector<HaiCollision> collisions;
  std::string mode = "advisory";
  // Set when a source (project, baseline, git, cloud) failed, with the sources' names.
  std::vector<std::string> failed_sources;
};
nlohmann::json to_json(const StopCollisionResponse& response);

using FileCollisions = std::vector<std::pair<std::string, std::vector<pre_edit_check::types::Collision>>>;
std::vector<HaiCollision> group_collisions_by_uid(const FileCollisions& files);

// Changed [first, last] ranges per file of the working tree against `commit`, from a fresh
// "git diff" (never a cached one).
support::Result<std::map<std::string, std::vector<std::array<std::int32_t, 2>>>> working_tree_file_ranges(
    const git::GitService& git, const std::string& root, const std::string& commit);

class StopCollisionService {
 public:
  StopCollisionService(std::shared_ptr<api::ApiService> api, std::shared_ptr<repo::RepoService> repo,
                       std::shared_ptr<git::GitService> git, std::shared_ptr<storage::StorageCache> storage)
      : api_(std::move(api)), repo_(std::move(repo)), git_(std::move(git)), storage_(std::move(storage)) {}

  StopCollisionResponse check(const StopCollisionRequest& request) const;
  std::string read_mode(const std::string& origin) const;
  support::Result<std::string> set_mode(const std::string& origin, const std::string& requested) const;

 private:
  std::shared_ptr<api::ApiService> api_;
  std::shared_ptr<repo::RepoService> repo_;
  std::shared_ptr<git::GitService> git_;
  std::shared_ptr<storage::StorageCache> storage_;
};

}  // namespace quorrel::services::stop_collision
