// The "code", "repo" and "branch" domains' request records, handlers and dispatchers.
#pragma once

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

// ---- handlers ------------------------------------------------------------------------------

class ActivePathHandler : public RouteHandler {
 public:
  ActivePathHandler(RepoPtr repo, ApiPtr api) : repo_(std::move(repo)), api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
  ApiPtr api_;
};

class AddHandler : public RouteHandler {
 public:
  AddHandler(RepoPtr repo, ApiPtr api, std::shared_ptr<services::intents::intent::IntentService> intents,
             std::shared_ptr<services::git::workspace::WorkspaceRegistry> workspaces,
             std::shared_ptr<services::git::worktree_binding::WorktreeBindingStore> bindings)
      : repo_(std::move(repo)),
        api_(std::move(api)),
        intents_(std::move(intents)),
        workspaces_(std::move(workspaces)),
        bindings_(std::move(bindings)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
  ApiPtr api_;
  std::shared_ptr<services::intents::intent::IntentService> intents_;
  std::shared_ptr<services::git::workspace::WorkspaceRegistry> workspaces_;
  std::shared_ptr<services::git::worktree_binding::WorktreeBindingStore> bindings_;
};

class FileSavedHandler : public RouteHandler {
 public:
  explicit FileSavedHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
};

class DiffPeerHandler : public RouteHandler {
 public:
  DiffPeerHandler(RepoPtr repo, DiffPtr diff) : repo_(std::move(repo)), diff_(std::move(diff)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
  DiffPtr diff_;
};

class BranchSelectHandler : public RouteHandler {
 public:
  BranchSelectHandler(RepoPtr repo, DiffPtr diff) : repo_(std::move(repo)), diff_(std::move(diff)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
  DiffPtr diff_;
};

class RepoGraphHandler : public RouteHandler {
 public:
  RepoGraphHandler(RepoPtr repo, std::shared_ptr<services::repo::graph::GraphService> graph)
      : repo_(std::move(repo)), graph_(std::move(graph)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
  std::shared_ptr<services::repo::graph::GraphService> graph_;
};

class GetTmpDirHandler : public RouteHandler {
 public:
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};

// Reads a file the editor names; only below a registered project root or the working folder.
class ReadFileHandler : public RouteHandler {
 public:
  explicit ReadFileHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
};

class ActivateByOriginHandler : public RouteHandler {
 public:
  ActivateByOriginHandler(RepoPtr repo, ApiPtr api) : repo_(std::move(repo)), api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
  ApiPtr api_;
};

class GetOriginHandler : public RouteHandler {
 public:
  explicit GetOriginHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
};

// The project root of both must be a registered project's root.
class ReadProjectFileHandler : public RouteHandler {
 public:
  explicit ReadProjectFileHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
};

class ListFilesHandler : public RouteHandler {
 public:
  explicit ListFilesHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  RepoPtr repo_;
};

class RepoListLocksHandler : public RouteHandler {
 public:
  explicit RepoListLocksHandler(ApiPtr api) : api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class RepoListLocksMultiHandler : public RouteHandler {
 public:
  RepoListLocksMultiHandler(ApiPtr api, RepoPtr repo) : api_(std::move(api)), repo_(std::move(repo)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
  static QuorrelResponse response(std::vector<nlohmann::json> locks, const IpcMessage& msg);

 private:
  ApiPtr api_;
  RepoPtr repo_;
};

// ---- dispatchers ---------------------------------------------------------------------------

// "code": unknown actions answer "not_implemented"; handler failures come back as data
// `error`, except an "active-path" failure carrying "SANDBOX_ACCESS_DENIED:".
support::Result<nlohmann::json> handle_code(state::QuorrelState& state, const IpcMessage& msg);
// "repo": as "code", without the sandbox exception.
support::Result<nlohmann::json> handle_repo_domain(state::QuorrelState& state, const IpcMessage& msg);
// "branch": "select" only; failures are the reply's `err`.
support::Result<nlohmann::json> handle_branch(state::QuorrelState& state, const IpcMessage& msg);

// ---- helpers shared with tests -------------------------------------------------------------

// The most entries a listing returns; beyond it the reply says it was cut.
inline constexpr std::size_t kMaxListedFiles = 100000;
// The longest include or exclude pattern a listing takes (as long as the longest path);
// a longer one is refused.
inline constexpr std::size_t kMaxPatternChars = 4096;
// Every file is matched against every pattern under the engine's turn: a list is bounded in
// number and in characters together, not only per pattern.
inline constexpr std::size_t kMaxPatterns = 256;
inline constexpr std::size_t kMaxPatternListChars = 4 * kMaxPatternChars;

// Wildcard match of a whole relative path: "?" one character, "*" any run (separators
// included), "**" as a whole component any number of folders, "[...]" / "[!...]" classes.
// None when the pattern is not valid.
std::optional<bool> wildcard_match(std::string_view pattern, std::string_view path);

// Whether a background initial sync or diff check of the project is running.
bool background_sync_running(const std::string& project_id);

}  // namespace quorrel::handlers::repo
