// Request and outcome of one project diff upload through the diff service.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/error.hpp"

namespace quorrel::services::diff {
class DiffService;
}

namespace quorrel::services::repo {

// What one diff upload of a project is given, copied from the registry.
struct DiffUploadRequest {
  std::string project_id;
  std::optional<std::chrono::steady_clock::time_point> last_activity;
  std::string root;
  std::string origin;
  std::string csha;
  std::string initial_commit;
  std::string user_id;
  std::string client_id;
  std::optional<std::string> active_path;
  std::optional<std::string> last_diff_hash;
  // The fingerprint of the last upload and the cSHA it belongs to.
  std::optional<std::pair<std::string, std::string>> fingerprint;
  // Files the cloud service accepted at this cSHA, path to content hash.
  std::shared_ptr<const std::map<std::string, std::string>> accepted_files;
  std::optional<std::string> agent_id;
  bool force = false;
};

// What the upload reports back: an upload, or why none was needed.
struct DiffUploadOutcome {
  bool uploaded = false;
  std::optional<std::string> diff_hash;
  std::optional<std::string> fingerprint;
  std::map<std::string, std::string> accepted_files;
};

// Hands the request to the diff service.
support::Result<DiffUploadOutcome> upload_project_diffs(
    const std::shared_ptr<diff::DiffService>& diff, const DiffUploadRequest& request);

}  // namespace quorrel::services::repo
