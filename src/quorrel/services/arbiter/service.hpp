// Arbiter service: judges overlaps with peers' live edits and applies safe merges.
#pragma once

// The arbiter: judges overlaps between an agent's edits and peers' live edits with a
// language model and, in an agent's worktree, applies the safe merges.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/arbiter/types.hpp"
#include "quorrel/services/pre_edit_check/resolution.hpp"
#include "support/broadcast.hpp"

namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}

namespace quorrel::services::arbiter {

// The distinct file paths, in order of first appearance.
std::vector<std::string> dedup_files(const std::vector<types::OverlapInput>& overlaps);

// The file under the root, or none when the path is absolute, climbs out with "..", or
// resolves (through symbolic links) to a place outside the root.
std::optional<std::filesystem::path> confined_file(const std::filesystem::path& root, const std::string& file_path);

class ArbiterService {
 public:
  ArbiterService(std::shared_ptr<api::ApiService> api, std::shared_ptr<repo::RepoService> repo,
                 std::shared_ptr<diff::DiffService> diff, std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces,
                 support::Broadcast<nlohmann::json> channel)
      : resolution_(api, repo, std::move(diff)),
        api_(std::move(api)),
        repo_(std::move(repo)),
        workspaces_(std::move(workspaces)),
        channel_(std::move(channel)) {}

  types::ResolveResponse resolve(const types::ResolveRequest& request, const std::string& client_id) const;
  types::OverlapVerdict judge_one(const std::string& origin, const types::OverlapInput& overlap,
                                  const std::string& client_id) const;

  types::ApplyResponse apply_resolutions(const types::ResolveRequest& request, const std::string& client_id) const;
  std::vector<types::ApplyOutcome> surface_all(const std::vector<types::OverlapInput>& overlaps,
                                               const std::string& origin, const std::string& client_id) const;

 private:
  struct Judged {
    types::OverlapVerdict verdict;
    // MINE as the judge saw it; none when the working file could not be read.
    std::optional<std::string> mine;
  };
  Judged judge_with_text(const std::string& origin, const types::OverlapInput& overlap,
                         const std::string& client_id) const;
  std::vector<types::ApplyOutcome> apply_all(const std::string& origin, const std::string& root,
                                             const std::string& intent_id,
                                             const std::optional<std::string>& baseline,
                                             const std::vector<types::OverlapInput>& overlaps,
                                             const std::string& client_id) const;
  void record_and_announce(const std::string& origin, const std::string& intent_id,
                           const types::OverlapInput& overlap, const types::OverlapVerdict& verdict,
                           const std::string& label, const std::string& announcement,
                           const std::optional<std::string>& baseline) const;

  pre_edit_check::resolution::ResolutionContextService resolution_;
  std::shared_ptr<api::ApiService> api_;
  std::shared_ptr<repo::RepoService> repo_;
  std::shared_ptr<git::workspace::WorkspaceRegistry> workspaces_;
  support::Broadcast<nlohmann::json> channel_;
};

}  // namespace quorrel::services::arbiter
