// The "code", "repo" and "branch" domains' request records and actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class QuorrelState;
class Binder;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::diff {
class DiffService;
}
namespace quorrel::services::repo::graph {
class GraphService;
}
namespace quorrel::services::intents::intent {
class IntentService;
}
namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}
namespace quorrel::services::git::worktree_binding {
class WorktreeBindingStore;
}

// Request records shared with the engine's routing.
namespace quorrel::handlers {

struct RepoAddRequest {
  std::string folder;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct RepoActivateRequest {
  std::string fpath;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

}  // namespace quorrel::handlers

// The editor-facing repository domains: "code" (file and project events), "repo" (project
// files, origins and locks) and "branch".
namespace quorrel::handlers::repo {

using RepoPtr = std::shared_ptr<services::repo::RepoService>;
using ApiPtr = std::shared_ptr<services::api::ApiService>;
using DiffPtr = std::shared_ptr<services::diff::DiffService>;

// ---- request records -----------------------------------------------------------------------

struct FileSavedRequest {
  std::string fpath;
  std::string doc;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct DiffPeerRequest {
  std::string fpath;
  nlohmann::json peer;
  std::string origin;
  std::optional<std::string> quv;
  std::optional<std::string> doc;
  static const support::record::Spec& record_spec();
};

struct BranchSelectRequest {
  std::string branch;
  std::optional<std::string> fpath;
  std::optional<std::string> root;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct RepoGraphRequest {
  std::optional<bool> force;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct GetTmpDirRequest {
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ReadFileRequest {
  std::string fpath;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ActivateByOriginRequest {
  std::string repo_origin;
  std::optional<std::string> repo_path;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct GetOriginRequest {
  std::string fpath;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ReadProjectFileRequest {
  std::string origin;
  std::string file_path;
  std::optional<std::string> project_root;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ListFilesRequest {
  std::string origin;
  std::optional<std::string> project_root;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ListLocksRequest {
  std::string origin;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct MultiLocksRequest {
  std::optional<std::string> group_id;
  static const support::record::Spec& record_spec();
};

// Lock queries of a project group under way at once.
inline constexpr std::size_t MAX_LOCK_QUERIES = 8;

// ---- actions -------------------------------------------------------------------------------

using Outcome = support::Result<nlohmann::json>;
using State = state::QuorrelState;

Outcome active_path(State& state, const IpcMessage& msg, const RepoActivateRequest& request);
Outcome add(State& state, const IpcMessage& msg, const RepoAddRequest& request);
Outcome file_saved(State& state, const IpcMessage& msg, const FileSavedRequest& request);
// `doc` may be left off the end of the array form.
support::Result<DiffPeerRequest> read_diff_peer_request(const nlohmann::json& data);
Outcome diff_peer(State& state, const IpcMessage& msg, const DiffPeerRequest& request);
Outcome branch_select(State& state, const IpcMessage& msg, const BranchSelectRequest& request);
Outcome graph(State& state, const IpcMessage& msg, const RepoGraphRequest& request);
Outcome get_tmp_dir(State& state, const IpcMessage& msg, const GetTmpDirRequest& request);
// Reads a file the editor names; only below a registered project root or the working folder.
Outcome read_file(State& state, const IpcMessage& msg, const ReadFileRequest& request);
Outcome activate_by_origin(State& state, const IpcMessage& msg, const ActivateByOriginRequest& request);
Outcome get_origin(State& state, const IpcMessage& msg, const GetOriginRequest& request);
// The project root of both must be a registered project's root.
Outcome read_project_file_action(State& state, const IpcMessage& msg, const ReadProjectFileRequest& request);
Outcome list_files_action(State& state, const IpcMessage& msg, const ListFilesRequest& request);
Outcome list_locks(State& state, const IpcMessage& msg, const ListLocksRequest& request);
// Data that does not read as a request asks for every group.
Outcome list_locks_multi(State& state, const IpcMessage& msg, const MultiLocksRequest& request);

// "code": unknown actions answer "not_implemented"; handler failures, a request that does not
// read included, come back as data `error`.
// "repo": the same.
// "branch": "select" only; failures are the reply's `err`.
void bind_actions(state::Binder& binder);

// ---- helpers shared with tests -------------------------------------------------------------

// The most entries a listing returns; beyond it the reply says it was cut.
inline constexpr std::size_t kMaxListedFiles = 100000;
// The longest include or exclude pattern a listing takes (as long as the longest path);
// a longer one is refused.
inline constexpr std::size_t kMaxPatternChars = 4096;
// Every file is matched against every pattern: a list is bounded in number and in characters
// together, not only per pattern.
inline constexpr std::size_t kMaxPatterns = 256;
inline constexpr std::size_t kMaxPatternListChars = 4 * kMaxPatternChars;
// What a listing may cost before it stops with `truncated`, in steps of the pattern matcher (a
// path's character against 64 places of a pattern); each entry looked at counts as
// kListEntryWork of them. Seconds of one core at most, whatever the tree and the patterns.
inline constexpr std::uint64_t kListEntryWork = 1000;
inline constexpr std::uint64_t kListWorkBudget = 2'000'000'000;
// How much work a listing does between two looks at whether its editor is still there (a
// few milliseconds); it also looks in each folder it enters.
inline constexpr std::uint64_t kListGoneCheckWork = 10'000'000;

// The listing of the folder open as `root_fd`, as list-files answers it: `files` and `count`;
// `truncated` when the walk stopped at kMaxListedFiles files or when `work_budget` was spent;
// `unreadable` with a `warning` for folders it could not read. When `gone` says the editor
// that asked has left, the walk stops where it is (`truncated`) and sets `*left`.
nlohmann::json list_folder(int root_fd, const ListFilesRequest& request, std::uint64_t work_budget,
                           const std::function<bool()>& gone = {}, bool* left = nullptr);

// Wildcard match of a whole relative path: "?" one character, "*" any run (separators
// included), "**" as a whole component any number of folders, "[...]" / "[!...]" classes.
// None when the pattern is not valid.
std::optional<bool> wildcard_match(std::string_view pattern, std::string_view path);

// Whether a background initial sync or diff check of the project is running.
bool background_sync_running(const std::string& project_id);

}  // namespace quorrel::handlers::repo
