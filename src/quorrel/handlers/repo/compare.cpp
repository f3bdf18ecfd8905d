// "code"/"diff-peer" and "branch"/"select" ("code"/"branch:select"): another version of the
// developer's file, written to disk for a side-by-side comparison.

#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "quorrel/handlers/repo/common.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/repo/repo_service.hpp"

namespace quorrel::handlers::repo {

namespace fs = std::filesystem;
namespace rec = support::record;
using nlohmann::json;
using support::Result;
using services::repo::Project;
using services::repo::RepoService;

// The order of the fields counts as well as their keys: a request in array form is matched by
// position, and read_diff_peer_request relies on `doc` being the fifth and last.
const rec::Spec& DiffPeerRequest::record_spec() {
  using R = DiffPeerRequest;
  static const rec::Spec spec{"DiffPeerRequest",
                              {rec::field<&R::fpath>("fpath"), rec::field<&R::peer>("peer"),
                               rec::field<&R::origin>("origin"), rec::field<&R::quv>("quv"),
                               rec::field<&R::doc>("doc")}};
  return spec;
}

// Serves both routes to branch_select, and the failure replies of those routes, which read the
// request again to name the branch.
const rec::Spec& BranchSelectRequest::record_spec() {
  using R = BranchSelectRequest;
  static const rec::Spec spec{"BranchSelectRequest",
                              {rec::field<&R::branch>("branch"), rec::field<&R::fpath>("fpath"),
                               rec::field<&R::root>("root"), rec::field<&R::quv>("quv")}};
  return spec;
}

namespace {

// The root joined with the file; an absolute file stands for itself.
std::string joined_text(const fs::path& root, const std::string& file) {
  return services::repo::path_text(root / fs::path(file));
}

// Works in steps that each need the one before: the project of the file, the peer's id, the
// workstate for the project's active path, the peer's change in it, and the initial commit.
// diff_with_peer then writes the peer's version from these.
support::Result<json> diff_peer_body(const RepoService& repo, const services::diff::DiffService& diff,
                                     const DiffPeerRequest& request, const std::string& client_id) {
  // Must come first, since it settles the active path that the workstate is asked for below;
  // `request.fpath` itself is not used for that download.
  auto project = repo.validate_and_update_active_path(fs::path(request.fpath), client_id);
  if (!project.ok()) return project.error();

  // `contains` is asked before the lookup because `[]` on a const json object must not be given a
  // missing key. `id` points into the request and copies nothing.
  const json* id = request.peer.is_object() && request.peer.contains("_id")
                       ? &request.peer["_id"]
                       : nullptr;
  // The type is checked here because `get<std::string>` throws on a value that is not a string.
  if (id == nullptr || !id->is_string()) return support::Error("Invalid peer data: missing _id");
  const std::string peer_id = id->get<std::string>();

  if (!project->active_path) return support::Error("No active path in project");
  auto workstate = diff.download_workstate(request.origin, *project->active_path, client_id);
  if (!workstate.ok()) {
    return support::make_error("Failed to download workstate: {}", workstate.error().message());
  }
  if (!workstate->file) return support::Error("No file info in workstate");
  // Changes are keyed by peer id. `change` points into `workstate`, which therefore has to live
  // until diff_with_peer has taken the key and hash from it.
  const auto change = workstate->file->changes.find(peer_id);
  if (change == workstate->file->changes.end()) {
    return support::make_error("No changes found for peer: {}", peer_id);
  }
  // The key follows the history the folder holds now (another branch may have another root).
  if (auto current = repo.confirm_identity(project->id); !current.ok() && current.error().is(support::ErrorKind::not_found)) {
    // Only a not_found ends the request; after another kind of failure the initial commit is still
    // asked for.
    return current.error();
  }
  auto initial = repo.initial_commit(project->id);
  if (!initial.ok()) return support::Error("No initial commit in project", initial.error());

  const std::string root = services::repo::path_text(project->root);
  auto peer_file = diff.diff_with_peer(root, peer_id, request.fpath, request.origin,
                                       change->second.s3key, change->second.sha, *initial);
  if (!peer_file.ok()) {
    return support::make_error("Failed to create peer diff: {}", peer_file.error().message());
  }
  // The editor gets a full path either way. With root "/w/app", "/w/app/src/a.c" is kept and
  // "src/a.c" becomes "/w/app/src/a.c"; an absolute path outside the root also comes back as it
  // was, since the join lets it stand.
  const std::string user_file = request.fpath.rfind(root, 0) == 0
                                    ? request.fpath
                                    : joined_text(project->root, request.fpath);
  spdlog::info("DiffPeerHandler: diff_with_peer completed successfully, peer_file: {}",
               peer_file->peer_file);
  json reply{{"extractDir", peer_file->extract_dir}, {"fpath", peer_file->fpath},
             {"peerFile", peer_file->peer_file},     {"title", peer_file->title},
             {"userFile", user_file},                {"userId", peer_file->user_id}};
  // The key is present only when there is a warning, so a reader tests for it rather than for
  // null.
  if (peer_file->warning) reply["warning"] = *peer_file->warning;
  return reply;
}

support::Result<json> branch_select_body(const RepoService& repo,
                                         const services::diff::DiffService& diff,
                                         const BranchSelectRequest& request) {
  Project project;
  // Naming a root also makes its project the active one, and that stays so even if the request
  // fails later, for instance for want of a file.
  if (request.root) {
    auto found = repo.get_project_from_path(fs::path(*request.root));
    if (!found) return support::make_error("No project found for root: {}", *request.root);
    VELK_TRY(repo.set_active_project(found->id));
    // `found` was read before the activation, so the project is read again to work from its state
    // afterwards.
    auto read = repo.get_project(found->id);
    if (!read) return support::Error("Project not found after setting active");
    project = std::move(*read);
  } else {
    auto active = repo.get_active_project();
    if (!active) return support::Error("No active project. Please open a file first.");
    project = std::move(*active);
  }

  std::string file;
  // A path in the request wins over the active one even when it is empty: "" does not fall back to
  // the active path but is refused below.
  if (request.fpath) {
    file = *request.fpath;
  } else if (project.active_path && !project.active_path->empty()) {
    file = *project.active_path;
  } else {
    return support::Error("No active file. Please open a file to compare.");
  }
  // An empty path names the whole working folder: there is no file to compare.
  if (file.empty()) return support::Error("No active file. Please open a file to compare.");

  const std::string root = services::repo::path_text(project.root);
  const std::string full = joined_text(project.root, file);
  // The same full path goes to the diff and back as `userFile`, so both sides of the comparison
  // speak of one file.
  auto peer_file = diff.diff_with_branch(root, request.branch, full);
  if (!peer_file.ok()) return peer_file.error();
  return json{{"_broadcast_to_tovik", true},
              {"origin", project.origin},
              {"peerFile", peer_file->peer_file},
              {"title", peer_file->title},
              {"userFile", full}};
}

}  // namespace

// `doc` may be left off the end of the array form.
Result<DiffPeerRequest> read_diff_peer_request(const json& data) {
  // Only an array of exactly four is padded with a null for `doc`. Objects and arrays of other
  // lengths go to the reader unchanged, which accepts or refuses them itself.
  if (data.is_array() && data.size() == 4) {
    json padded = data;
    padded.push_back(nullptr);
    return rec::read<DiffPeerRequest>(padded);
  }
  return rec::read<DiffPeerRequest>(data);
}

Result<json> diff_peer(state::QuorrelState& state, const IpcMessage&, const DiffPeerRequest& req) {
  spdlog::info("Handling code:diff-peer request");
  const std::string client_id = client_id_of(req.quv);

  // The repository service and the diff handle are copied into locals, and the lambda refers to
  // these; they outlive it because block_on hands back its result before this function returns.
  const RepoService repo = *state.repo;
  auto diff = state.diff;
  auto body = runtime::block_on([&]() -> support::Result<json> {
    if (!diff) return support::Error("Diff service unavailable");
    return diff_peer_body(repo, *diff, req, client_id);
  });
  if (!body.ok()) {
    spdlog::info("DiffPeerHandler: Returning error response: {}", body.error().message());
    return body.error();
  }
  return std::move(body).value();
}

Result<json> branch_select(state::QuorrelState& state, const IpcMessage&, const BranchSelectRequest& req) {
  spdlog::info("Handling branch:select request");

  const RepoService repo = *state.repo;
  auto diff = state.diff;
  // Called on the spot, without block_on as in diff_peer. The lambda only lets the missing service
  // and the real work end in one `body`.
  auto body = [&]() -> support::Result<json> {
    if (!diff) return support::Error("Diff service unavailable");
    return branch_select_body(repo, *diff, req);
  }();
  return body;
}

}  // namespace quorrel::handlers::repo
