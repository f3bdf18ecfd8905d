// The diff service: diff uploads and parsing, peer and branch files, workstate, display diffs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/diff/records.hpp"
#include "quorrel/services/diff/zip_format.hpp"
#include "quorrel/services/file_state/file_state.hpp"
#include "support/error.hpp"

namespace quorrel::services::git {
class GitService;
}
namespace quorrel::services::api {
class ApiService;
}

struct git_diff;

namespace quorrel::services::diff {

using support::Result;
using support::Status;

using Clock = std::chrono::steady_clock;
// File path (as the diff names it) -> diff hash of its section.
using FileHashes = std::map<std::string, std::string>;
// File path -> the text of its section of a unified diff.
using SectionMap = std::map<std::string, std::string>;

// One run of consecutive "-" and "+" lines of a zero-context hunk.
struct BlockChange {
  std::int32_t line = 0;     // the old-file line counter at the block's first line
  std::int32_t removed = 0;  // 0 or minus the number of "-" lines
  std::int32_t added = 0;    // the number of "+" lines

  bool operator==(const BlockChange&) const = default;
};
using BlockMap = std::map<std::string, std::vector<BlockChange>>;

// What one file section's header lines say about the file.
struct SectionFacts {
  bool created = false;  // "new file mode"
  bool deleted = false;  // "deleted file mode"
  bool binary = false;   // git printed no text lines for the content
  bool hunks = false;    // at least one "@@" line
  // The old path of a rename or copy, unquoted.
  std::optional<std::string> source;
};

// A repository's AES-256 key (the same type as the encryption service's key).
using RepositoryKey = std::array<std::uint8_t, 32>;

// [first, last], inclusive.
using LineRange = std::array<std::int32_t, 2>;

// The workspace fingerprint of a project's last run and the cSHA it was taken at.
struct LastFingerprint {
  std::string fingerprint;
  std::string csha;
};

// What one upload of a project's working-tree diff needs. The caller keeps the project's
// memory of earlier uploads and passes it in.
struct DiffUploadRequest {
  // When the project was last active or uploaded; unforced calls within the throttle of it
  // upload nothing.
  std::optional<Clock::time_point> last_upload_time;
  std::string root;
  std::string origin;
  // The commit the cloud service knows: 40 or 64 hexadecimal digits.
  std::string csha;
  // Id of the repository's first commit; empty when unknown (the upload then fails).
  std::string initial_commit;
  // An editor connection's id or "sync-timer", "sse-listener", "agent-publish": names the
  // folders of the upload's temporary files and of the file state.
  std::string client_id;
  std::optional<std::string> last_diff_hash;
  std::optional<LastFingerprint> last_fingerprint;
  // Pass only when they were accepted at this same cSHA.
  std::shared_ptr<const FileHashes> accepted_hashes;
  // Sent as the form part "aid".
  std::optional<std::string> agent_id;
  // Skips the throttle and the two unchanged checks (never the empty-diff check).
  bool force = false;
};

// Nothing was uploaded. The fingerprint is absent only when the throttle ended the run.
struct DiffUploadSkipped {
  std::optional<std::string> fingerprint;
};

struct DiffUploadUploaded {
  std::string diff_hash;
  // Absent after a forced upload, which does not take one.
  std::optional<std::string> fingerprint;
  FileHashes accepted_hashes;
};

using DiffUploadOutcome = std::variant<DiffUploadSkipped, DiffUploadUploaded>;

struct DiffServiceOptions {
  // The monotonic clock of the upload throttle.
  std::function<Clock::time_point()> now;
  // Called with a path that opens the archive once it is written and checked, just before it
  // is sent (and checked again as it goes): tests stand in there for another process writing
  // into it.
  std::function<void(const std::filesystem::path&)> before_send;
};

// True for 40 or 64 hexadecimal digits: the only forms of a commit id the engine accepts
// from the cloud service before it goes onto a git command line.
bool is_valid_csha(std::string_view sha);

// The engine's diff service. Shared by reference count; every operation may run on any
// thread and holds no lock while it works.
class DiffService {
 public:
  DiffService(std::shared_ptr<git::GitService> git, std::shared_ptr<api::ApiService> api,
              std::filesystem::path working_folder, std::chrono::milliseconds upload_throttle,
              DiffServiceOptions options = {});

  const std::filesystem::path& working_folder() const { return working_folder_; }
  std::chrono::milliseconds upload_throttle() const { return upload_throttle_; }

  // Forgets the in-memory upload times (a change of sign-in).
  void clear_cache() const;

  // Diffs the working tree against the cSHA, encrypts it file by file into an archive and
  // uploads it to "/repos/peers". A clean tree is uploaded (an archive listing no file) only
  // when the last diff hash says the last upload carried changes. Synchronous; the caller
  // keeps uploads of one project from overlapping.
  Result<DiffUploadOutcome> send_project_diffs(const DiffUploadRequest& request) const;

  // ---- unified-diff splitting and hunk parsing ---------------------------------------------

  static SectionMap split_diff_by_file(std::string_view diff);
  static std::vector<BlockChange> parse_diff_file(std::string_view section);
  static SectionFacts read_section_facts(std::string_view section);
  static BlockMap extract_file_metadata(std::string_view diff);
  static std::vector<LineRange> block_changes_to_line_ranges(const std::vector<BlockChange>& blocks);
  // SHA-256 of the text, lower-case hex.
  static std::string compute_diff_hash(std::string_view text);

  // ---- encrypted per-file archive ----------------------------------------------------------

  // Writes the archive (one encrypted entry per sent file, then "manifest.json") and returns
  // the diff hash of every file section, sent or unchanged.
  static Result<FileHashes> create_per_file_encrypted_zip(
      std::string_view diff, const RepositoryKey& key, const std::filesystem::path& archive_path,
      const std::map<std::string, file_state::FileIntentHistory>* intent_history,
      const FileHashes* accepted_hashes);
  // The computed hashes of the files the upload reply lists under "acceptedFiles"; empty
  // when the reply has no such array.
  static FileHashes accepted_file_hashes(const nlohmann::json& reply, FileHashes computed);

  // ---- teammates' changes ------------------------------------------------------------------

  // Rebuilds a peer's version of one file: the file at the peer's commit, patched with the
  // peer's diff of it downloaded from the cloud service (decrypted with the repository key
  // unless it is a plain diff). Written below the working folder only.
  Result<PeerFile> diff_with_peer(const std::string& root, const std::string& user_id,
                                  const std::string& file_path, const std::string& origin,
                                  const std::string& s3key, const std::string& sha,
                                  const std::string& initial_commit) const;
  // Writes the branch's version of a file below the working folder. Reads the branch's blob
  // only: the repository's index, HEAD and working tree stay as they are.
  Result<PeerFile> diff_with_branch(const std::string& root, const std::string& branch,
                                    const std::string& full_path) const;

  // Who changes which lines of a file, from the cloud service.
  Result<Workstate> download_workstate(const std::string& origin, const std::string& fpath,
                                       const std::string& client_id) const;
  // The distinct line numbers of the aggregate, ascending.
  static std::vector<std::int32_t> get_highlighted_lines(
      const std::map<std::string, std::vector<std::int32_t>>& agg);

  // The uncommitted changes (untracked files included) and those of the last depth - 1
  // commits, merged per file. Order of the list is not defined.
  static Result<std::vector<DiffFileDisplay>> get_diff_for_display(const std::filesystem::path& root,
                                                                   std::uint32_t depth);
  // Merges one libgit2 diff into the map of display records.
  static support::Status parse_git2_diff_to_display(git_diff* diff,
                                                    std::map<std::string, DiffFileDisplay>& files);

 private:
  std::shared_ptr<git::GitService> git_;
  std::shared_ptr<api::ApiService> api_;
  std::filesystem::path working_folder_;
  std::chrono::milliseconds upload_throttle_;
  DiffServiceOptions options_;
  mutable std::mutex upload_times_mutex_;
  // (client id, root) -> when its last upload completed; forgotten by clear_cache.
  mutable std::map<std::pair<std::string, std::string>, Clock::time_point> upload_times_;
};

// The multipart upload of one archive to "/repos/peers": parts "origin", "sha", "zipFile"
// (file name "diffs.zip", content type "application/zip") and, with an agent id, "aid".
// Sent with the working session's token, renewed near its expiry; a refused token is
// refreshed once and the same upload sent again.
Result<nlohmann::json> upload_diffs_zip(api::ApiService& api,
                                        const zip_format::WrittenArchive& archive,
                                        std::string_view origin, std::string_view csha,
                                        const std::optional<std::string>& agent_id);

}  // namespace quorrel::services::diff
