// Commit graph of a repository: records, collection, saved state and uploads to the cloud.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::git {
class GitService;
}
namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::git::git2_repository {
class Git2Repository;
}

namespace quorrel::services::repo::graph {

// Whole seconds since the epoch of a clock reading.
inline std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

using support::Result;
using support::Status;

// One commit: id, committer time (seconds since the epoch, offset dropped), parent ids.
struct CommitNode {
  std::string sha;
  std::int64_t t = 0;
  std::vector<std::string> p;

  bool operator==(const CommitNode&) const = default;
  static const support::record::Spec& record_spec();
};

// One local or remote-tracking branch and the commit it points at.
struct BranchHead {
  std::string name;
  std::string sha;

  bool operator==(const BranchHead&) const = default;
  static const support::record::Spec& record_spec();
};

// One collected graph; written into the upload archive.
struct RepoGraphPayload {
  std::string origin;
  std::string head;
  std::vector<BranchHead> heads;
  std::vector<CommitNode> nodes;
  std::optional<bool> truncated;
  std::optional<std::int64_t> since;
  std::string client_id;

  static const support::record::Spec& record_spec();
};

// The last graph the cloud service accepted for one origin.
struct GraphState {
  std::string origin;
  std::string hash;
  std::int64_t timestamp = 0;
  std::vector<CommitNode> nodes;
  std::vector<BranchHead> heads;

  static const support::record::Spec& record_spec();
};

// What changed against a saved state; an empty list is always absent.
struct GraphDelta {
  std::optional<std::vector<CommitNode>> added_nodes;
  std::optional<std::vector<std::string>> removed_nodes;
  std::optional<std::vector<BranchHead>> added_heads;
  std::optional<std::vector<BranchHead>> changed_heads;
  std::optional<std::vector<std::string>> removed_heads;

  static const support::record::Spec& record_spec();
};

// The whole graph in a delta-sync body.
struct FullGraph {
  std::vector<CommitNode> nodes;
  std::vector<BranchHead> heads;

  static const support::record::Spec& record_spec();
};

// The body of the delta sync.
struct GraphDeltaPayload {
  std::string origin;
  std::string lastKnownHash;
  std::string head;
  std::optional<std::string> branch;
  std::optional<GraphDelta> delta;
  std::optional<FullGraph> fullGraph;
  std::optional<bool> truncated;
  std::optional<std::int64_t> since;
  bool async = true;

  static const support::record::Spec& record_spec();
};

inline constexpr std::size_t kDefaultCommitLimit = 4000;
inline constexpr std::uint32_t kDefaultAgeLimitDays = 90;

// Walks every commit reachable from the local and remote-tracking branches (children
// before parents, newer first) up to the commit limit (default 4000) and back to the age
// limit (default 90 days; 0 switches the bound off), and reads the branch heads and the
// HEAD line. An unborn HEAD fails.
Result<RepoGraphPayload> collect_repo_graph(
    const git::git2_repository::Git2Repository& repo, std::string_view origin,
    std::string_view client_id, std::optional<std::size_t> commit_limit,
    std::optional<std::uint32_t> age_limit_days,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What a graph is drawn from: HEAD and every local and remote-tracking branch, each with the
// ref it names (when symbolic) and the commit it resolves to, one line each in name order.
// Equal tips give an equal graph.
using GraphTips = std::vector<std::string>;
Result<GraphTips> read_graph_tips(const git::git2_repository::Git2Repository& repo);

// A graph collected ahead of its upload, with the tips read before its walk.
struct CollectedGraph {
  GraphTips tips;
  RepoGraphPayload payload;
};

// Folder of the data directory that holds the graph state of an origin. Distinct origins
// get distinct folders; the repositories without an origin remote ("local") are told apart
// by their root.
std::string graph_state_folder_name(std::string_view origin,
                                    const std::optional<std::filesystem::path>& local_root);

// Base name of an upload archive: "graph_", the origin with every character that is not a
// letter or digit replaced by "_", "_", the time in seconds.
std::string graph_archive_base_name(std::string_view origin, std::int64_t seconds);

// The cloud call of the full upload: posts the archive as a multipart form to
// "/repos/graph" and returns the parsed answer.
Result<nlohmann::json> send_repo_graph_archive(api::ApiService& api, std::string_view origin,
                                               const std::filesystem::path& archive_path);

struct GraphServiceOptions {
  // Wall clock of the age bound, the state time stamp and the archive names.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The commit graph of a repository: collection, hash, delta, the per-origin graph state
// and the uploads. Keeps no graph between calls; usable from any thread.
class GraphService {
 public:
  GraphService(std::filesystem::path work_dir, std::shared_ptr<git::GitService> git,
               std::shared_ptr<api::ApiService> api, GraphServiceOptions options = {});

  const std::filesystem::path& work_dir() const { return work_dir_; }

  Result<RepoGraphPayload> collect_repo_graph(
      const std::string& repo_path, const std::string& origin, const std::string& client_id,
      std::optional<std::size_t> commit_limit = std::nullopt,
      std::optional<std::uint32_t> age_limit_days = std::nullopt) const;

  static std::string compute_graph_hash(const std::vector<CommitNode>& nodes,
                                        const std::vector<BranchHead>& heads);
  static GraphDelta compute_graph_delta(const std::vector<CommitNode>& nodes,
                                        const std::vector<BranchHead>& heads,
                                        const GraphState& saved);

  // `local_root` tells the "local" origins apart; other origins ignore it.
  Result<std::filesystem::path> get_graph_state_path(
      std::string_view origin, const std::optional<std::filesystem::path>& local_root = {}) const;
  Status save_graph_state(const std::string& origin, const std::vector<CommitNode>& nodes,
                          const std::vector<BranchHead>& heads,
                          const std::optional<std::filesystem::path>& local_root = {}) const;
  // None when there is no state file, or when the file belongs to another origin.
  Result<std::optional<GraphState>> load_graph_state(
      const std::string& origin, const std::optional<std::filesystem::path>& local_root = {}) const;
  Status delete_graph_state(const std::string& origin,
                            const std::optional<std::filesystem::path>& local_root = {}) const;

  // The graph of the repository at `root` with the tips it was drawn from, read before the
  // walk: `send_repo_graph` takes it as long as the tips stay the same.
  Result<CollectedGraph> collect_ahead(const std::string& root, const std::string& origin,
                                       const std::string& client_id) const;

  // Full upload: collects the graph, posts it as a gzip archive and returns the cSHA of the
  // answer, if it carries one. The archive is removed afterwards. A graph collected ahead is
  // sent instead when the repository's tips are still those it was drawn from.
  Result<std::optional<std::string>> send_repo_graph(
      const std::string& root, const std::string& origin, const std::string& client_id,
      std::optional<CollectedGraph> ahead = std::nullopt) const;
  Result<std::filesystem::path> create_graph_archive(const RepoGraphPayload& payload) const;
  static Status compress_file(const std::filesystem::path& input,
                              const std::filesystem::path& output);

  // Delta sync against the saved state of the origin: nothing when the hash is unchanged,
  // else a delta, or the whole graph when there is no usable state, when forced, or after
  // the cloud service refused the last known hash.
  Result<nlohmann::json> send_repo_graph_delta(const std::string& root, const std::string& origin,
                                               const std::string& project_id, bool force) const;

 private:
  std::chrono::system_clock::time_point now() const;
  // Held across one full upload, from writing its archive to removing it: two uploads of
  // one origin in the same second share the archive's name.
  std::shared_ptr<std::mutex> archive_lock(const std::string& base_prefix) const;

  std::filesystem::path work_dir_;
  std::shared_ptr<git::GitService> git_;
  std::shared_ptr<api::ApiService> api_;
  GraphServiceOptions options_;
  mutable std::mutex archive_locks_mutex_;
  mutable std::map<std::string, std::shared_ptr<std::mutex>> archive_locks_;
};

// The delta-sync body in its fixed key order.
nlohmann::ordered_json graph_delta_payload_json(const GraphDeltaPayload& payload);

}  // namespace quorrel::services::repo::graph
