// Records of teammates' changes: rebuilt peer files, a file's workstate, display diffs.
#pragma once

// Records of teammates' changes: a rebuilt peer file, the cloud service's workstate of a
// file, and the display form of a local diff.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::services::diff {

// A teammate's (or another branch's) version of a file, written to disk for a side-by-side
// comparison with the developer's own file.
struct PeerFile {
  std::string title;
  std::string user_id;      // the peer's user id, or the branch name
  std::string extract_dir;  // the peer's or branch's folder
  std::string peer_file;    // the written file
  std::string fpath;        // the developer's own file
  // Set when the teammate's change did not apply cleanly: the file may be partly the base.
  std::optional<std::string> warning;

  bool operator==(const PeerFile&) const = default;
};
// {"extract_dir", "fpath", "peer_file", "title", "user_id"}, and "warning" when there is one.
void to_json(nlohmann::json& j, const PeerFile& p);

// ---- workstate ---------------------------------------------------------------------------

// One user's live change to the file.
struct FileUserChange {
  std::string sha;
  std::vector<std::vector<std::int32_t>> lines;
  std::string s3key;
};

struct WorkstateUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
};

struct WorkstateFile {
  std::string id;
  std::string repo;
  std::string file;
  std::map<std::string, FileUserChange> changes;  // by the user's "_id"
};

struct Workstate {
  std::optional<std::map<std::string, std::vector<std::int32_t>>> agg;
  std::optional<WorkstateFile> file;
  std::optional<std::vector<WorkstateUser>> users;
  std::optional<std::vector<std::string>> tree;
};

// Reads a workstate reply (object by keys or array by position); the reader's message on
// failure.
support::Result<Workstate> parse_workstate(const nlohmann::json& value);

// ---- display diffs -----------------------------------------------------------------------

struct DiffLineDisplay {
  std::string type;  // "add", "del" or "context"
  std::string content;
  std::optional<std::uint32_t> old_line_no;
  std::optional<std::uint32_t> new_line_no;
};

struct DiffHunkDisplay {
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  std::optional<std::string> context;
  std::vector<DiffLineDisplay> lines;
};

struct DiffFileDisplay {
  std::string path;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::vector<DiffHunkDisplay> hunks;
};

void to_json(nlohmann::json& j, const DiffLineDisplay& l);
void to_json(nlohmann::json& j, const DiffHunkDisplay& h);
void to_json(nlohmann::json& j, const DiffFileDisplay& f);

}  // namespace quorrel::services::diff
