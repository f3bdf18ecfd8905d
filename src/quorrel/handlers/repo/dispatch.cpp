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

json not_implemented(const IpcMessage& msg) {
  return json{{"action", msg.action}, {"status", "not_implemented"}};
}

json peer_select(const IpcMessage& msg) {
  json out = msg.data;
  if (out.is_object()) out["_broadcast_to_tovik"] = true;
  return out;
}

support::Result<json> open_peer_file(const services::repo::RepoService& repo, const IpcMessage& msg) {
  const json* file = msg.data.is_object() && msg.data.contains("filePath") ? &msg.data["filePath"]
                                                                           : nullptr;
  if (file == nullptr || !file->is_string()) {
    return support::Error("Missing filePath in open-peer-file request");
  }
  const std::string file_path = file->get<std::string>();
  return [&]() -> support::Result<json> {
    std::optional<Project> chosen = repo.get_active_project();
    if (!chosen) {
      const auto projects = repo.get_projects();
      if (projects.empty()) return support::Error("No active project");
      chosen = projects.front();
      if (projects.size() > 1) {
        for (const auto& p : projects) {
          std::error_code ec;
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
    return json{{"_broadcast_to_tovik", true},
                {"exists", exists},
                {"filePath", support::utf8::lossy(joined.string())}};
  }();
}

// The handler with its failures answered as the data `error` of a normal reply.
template <class Handler>
auto errors_as_data(Handler handler) {
  return [handler](auto&&... args) -> support::Result<json> {
    auto outcome = handler(std::forward<decltype(args)>(args)...);
    if (outcome.ok()) return outcome;
    json data{{"error", outcome.error().message()}};
    add_failure_kind(data, outcome.error());
    return data;
  };
}

}  // namespace

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  using R = support::Result<json>;
  const auto data = state::OnDecodeError::as_data();
  // An action neither domain binds is answered as not implemented, not as an error.
  auto not_implemented_action = [](S&, const M& msg) -> R { return not_implemented(msg); };

  binder.otherwise("code", not_implemented_action);
  binder.bind<RepoAddRequest>("code", "add", errors_as_data(add), data);
  binder.bind<RepoGraphRequest>("code", "graph", errors_as_data(graph), data);
  binder.bind<ReadFileRequest>("code", "read-file", errors_as_data(read_file), data);
  binder.bind_read("code", "diff-peer", read_diff_peer_request, errors_as_data(diff_peer), data);
  binder.bind<FileSavedRequest>("code", "file-saved", errors_as_data(file_saved), data);
  binder.bind<RepoActivateRequest>("code", "active-path", errors_as_data(active_path), data);
  binder.bind<GetTmpDirRequest>("code", "get-tmp-dir", get_tmp_dir, state::OnDecodeError::default_record());
  binder.bind<BranchSelectRequest>("code", "branch:select", errors_as_data(branch_select), data);
  binder.bind("code", "peer:select", [](S&, const M& m) -> R { return peer_select(m); });
  binder.bind("code", "open-peer-file", [](S& s, const M& m) -> R {
    if (!s.repo) return support::Error("No active project");
    return open_peer_file(*s.repo, m);
  });

  binder.otherwise("repo", not_implemented_action);
  binder.bind<ReadProjectFileRequest>("repo", "read-file", errors_as_data(read_project_file_action), data);
  binder.bind<GetOriginRequest>("repo", "get-origin", errors_as_data(get_origin), data);
  binder.bind<ListFilesRequest>("repo", "list-files", errors_as_data(list_files_action), data);
  binder.bind<ListLocksRequest>("repo", "list-locks", errors_as_data(list_locks), data);
  binder.bind<MultiLocksRequest>("repo", "list-locks-multi", errors_as_data(list_locks_multi),
                                 state::OnDecodeError::default_record());
  binder.bind<ActivateByOriginRequest>("repo", "activate-by-origin", errors_as_data(activate_by_origin), data);

  binder.bind<BranchSelectRequest>("branch", "select", branch_select);
}

}  // namespace quorrel::handlers::repo
