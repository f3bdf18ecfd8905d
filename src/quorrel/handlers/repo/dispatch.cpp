// The bindings of "code", "repo" and "branch".

#include <functional>
#include <map>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/handlers/repo/common.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::repo {

namespace fs = std::filesystem;
using nlohmann::json;
using services::repo::Project;

namespace {

// The reply carries the action back, so an unknown "foo" gives {"action": "foo", "status":
// "not_implemented"}.
json not_implemented(const IpcMessage& msg) {
  return json{{"action", msg.action}, {"status", "not_implemented"}};
}

// Echoes the message's data with the broadcast mark added. Data that is not an object goes back
// unmarked: setting a key on an array or string would throw, and on null would turn it into an
// object.
json peer_select(const IpcMessage& msg) {
  json out = msg.data;
  if (out.is_object()) out["_broadcast_to_tovik"] = true;
  return out;
}

// Opens nothing itself: it picks a project, joins the file to its root and reports whether the
// result exists. When no project was active, the one picked is made active, and a failure to do so
// is ignored.
support::Result<json> open_peer_file(const services::repo::RepoService& repo, const IpcMessage& msg) {
  const json* file = msg.data.is_object() && msg.data.contains("filePath") ? &msg.data["filePath"]
                                                                           : nullptr;
  if (file == nullptr || !file->is_string()) {
    return support::Error("Missing filePath in open-peer-file request");
  }
  const std::string file_path = file->get<std::string>();
  return [&]() -> support::Result<json> {
    // An active project is used even if the file is not in it; the search below runs only when
    // there is none.
    std::optional<Project> chosen = repo.get_active_project();
    if (!chosen) {
      const auto projects = repo.get_projects();
      if (projects.empty()) return support::Error("No active project");
      // The first project is the fallback, replaced by the first one that holds the file. With
      // projects A, B and C and the file in B and C, B is chosen; with the file in none, A stays.
      chosen = projects.front();
      if (projects.size() > 1) {
        for (const auto& p : projects) {
          std::error_code ec;
          // The overload with an error code does not throw, so a root that cannot be looked into
          // counts as not holding the file and the search goes on.
          if (fs::exists(p.root / fs::path(file_path), ec)) {
            chosen = p;
            break;
          }
        }
      }
      (void)repo.set_active_project(chosen->id);
    }
    const fs::path joined = chosen->root / fs::path(file_path);
    std::error_code ec;
    const bool exists = fs::exists(joined, ec);
    // A missing file is a normal reply with `exists` false, not an error. The path is made valid
    // UTF-8 because json throws when it serialises a string that is not.
    return json{{"_broadcast_to_tovik", true},
                {"exists", exists},
                {"filePath", support::utf8::lossy(joined.string())}};
  }();
}

}  // namespace

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  using R = support::Result<json>;
  const auto data = state::OnDecodeError::as_data();
  // Failures as the data `error` of a normal reply, with `errorKind` when they have a kind.
  constexpr auto error_data = state::Failure::ErrorData;
  // An action neither domain binds is answered as not implemented, not as an error.
  auto not_implemented_action = [](S&, const M& msg) -> R { return not_implemented(msg); };

  binder.otherwise("code", not_implemented_action);
  binder.bind<RepoAddRequest>("code", "add", add, data).fails_as(error_data);
  binder.bind<RepoGraphRequest>("code", "graph", graph, data).fails_as(error_data);
  binder.bind<ReadFileRequest>("code", "read-file", read_file, data).fails_as(error_data);
  // Bound with its own reader instead of the plain record one, so that the array form without
  // `doc` is accepted.
  binder.bind_read("code", "diff-peer", read_diff_peer_request, diff_peer, data)
      .fails_as(error_data)
      .with_failure_keys("file_path", [](json& out, const M& m, const support::Error&) {
        // The callback gets the message, not the decoded request, so it decodes again. That can
        // fail too, when decoding was the failure being reported, and the key is then an empty
        // string.
        auto request = read_diff_peer_request(m.data);
        out["file_path"] = request.ok() ? request->fpath : "";
      });
  binder.bind<FileSavedRequest>("code", "file-saved", file_saved, data).fails_as(error_data);
  binder.bind<RepoActivateRequest>("code", "active-path", active_path, data).fails_as(error_data);
  binder.bind<GetTmpDirRequest>("code", "get-tmp-dir", get_tmp_dir, state::OnDecodeError::default_record());
  // The branch that was asked for, beside the failure.
  auto selected_branch = [](json& out, const M& m, const support::Error&) {
    auto request = support::record::read<BranchSelectRequest>(m.data);
    out["selected_branch"] = request.ok() ? request->branch : "";
  };
  // Runs the same handler as "branch"/"select" below, and adds the same key to its failures.
  binder.bind<BranchSelectRequest>("code", "branch:select", branch_select, data)
      .fails_as(error_data)
      .with_failure_keys("selected_branch", selected_branch);
  binder.bind("code", "peer:select", [](S&, const M& m) -> R { return peer_select(m); });
  binder.bind("code", "open-peer-file", [](S& s, const M& m) -> R {
    // open_peer_file takes the service by reference, so a null one has to be turned away before it
    // is dereferenced.
    if (!s.repo) return support::Error("No active project");
    return open_peer_file(*s.repo, m);
  });

  binder.otherwise("repo", not_implemented_action);
  binder.bind<ReadProjectFileRequest>("repo", "read-file", read_project_file_action, data)
      .fails_as(error_data);
  binder.bind<GetOriginRequest>("repo", "get-origin", get_origin, data).fails_as(error_data);
  binder.bind<ListFilesRequest>("repo", "list-files", list_files_action, data).fails_as(error_data);
  // A failed query still answers a list, and says why it is empty.
  binder.bind<ListLocksRequest>("repo", "list-locks", list_locks, data)
      .fails_as(error_data, {{"locks", json::array()}});
  binder.bind<MultiLocksRequest>("repo", "list-locks-multi", list_locks_multi,
                                 state::OnDecodeError::default_record()).fails_as(error_data);
  // The one binding here whose failures take the Unsuccessful form; a caller of this action does
  // not get the `error_data` shape of its neighbours.
  binder.bind<ActivateByOriginRequest>("repo", "activate-by-origin", activate_by_origin, data)
      .fails_as(state::Failure::Unsuccessful);

  // "branch" gets no `otherwise` here, unlike "code" and "repo", and this binding leaves the
  // decode-error choice to the binder's default.
  binder.bind<BranchSelectRequest>("branch", "select", branch_select)
      .fails_as(error_data)
      .with_failure_keys("selected_branch", selected_branch);
}

}  // namespace quorrel::handlers::repo
