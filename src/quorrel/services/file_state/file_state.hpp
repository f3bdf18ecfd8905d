// Per-project, per-client file state and the workspace fingerprint of an upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

// The small per-project, per-client state file in the data directory, and the workspace
// fingerprint with which an upload sees that nothing changed since its last run.
namespace quorrel::services::file_state {

using support::Result;
using support::Status;

struct FileMeta {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::string hash;

  bool operator==(const FileMeta&) const = default;
};

// Which intent wrote which lines, each line identified by the hash of its trimmed text.
struct IntentLineRecord {
  std::string intent_id;
  std::vector<std::int32_t> lines;
  std::vector<std::string> line_content_hashes;
  std::uint64_t timestamp = 0;

  bool operator==(const IntentLineRecord&) const = default;
};

// Line content hash -> the distinct intents whose records hold it.
using LineHashIndex = std::map<std::string, std::vector<std::string>>;

struct FileIntentHistory {
  std::vector<IntentLineRecord> records;

  LineHashIndex get_intents_by_line_hash() const;
  bool operator==(const FileIntentHistory&) const = default;
};

// Keys of the three maps are repository-relative paths as the working-tree diff spells them.
struct FileState {
  std::map<std::string, FileMeta> files;
  std::map<std::string, std::uint64_t> mtimes;
  std::map<std::string, FileIntentHistory> intent_history;

  // Empties every file's records; the file keys stay.
  void clear_all_intent_history();

  // Pretty JSON, two-space indent, record keys in their fixed order.
  std::string to_json_text() const;
  // "files" required; unknown keys ignored; a key repeated inside a record refused.
  static Result<FileState> from_json_text(std::string_view text);

  bool operator==(const FileState&) const = default;
};

// $HOME/.velk-code/<client id>/s/file-state-<hash_path(root)>.json. The client id must be a
// single safe name component.
Result<std::filesystem::path> file_state_path(std::string_view client_id,
                                              const std::filesystem::path& root);

// A missing file reads as an empty state.
Result<FileState> load_file_state(std::string_view client_id, const std::filesystem::path& root);
Status save_file_state(std::string_view client_id, const std::filesystem::path& root,
                       const FileState& state);

// True when a component of the path is one of the folders that never count as workspace
// content (".git", "target", ".cache", "vendor", "node_modules", "build", "dist", ".next").
bool is_ignored(const std::filesystem::path& path);

// SHA-256 (lower-case hex) over the sorted lines "relative path:mtime ms:size" of every
// regular file below the root, ignored folders left out except for the files git tracks in
// them. Only components below the root are tested against the ignore list; entries that
// cannot be read are skipped with a warning.
Result<std::string> compute_workspace_fingerprint(const std::filesystem::path& root);

}  // namespace quorrel::services::file_state
