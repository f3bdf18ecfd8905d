// The dispatchers of "code", "repo" and "branch".

#include <functional>
#include <map>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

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

// A handler's failure as the data `error` of a normal reply.
support::Result<json> data_or_error(support::Result<QuorrelResponse> outcome) {
  if (outcome.ok()) return std::move(outcome).value().data;
  return json{{"error", outcome.error().message()}};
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

support::Result<json> diff_peer(state::QuorrelState& state, const IpcMessage& msg) {
  spdlog::info("handle_repo: Processing diff-peer action, quv={}", msg.quv);
  spdlog::info("handle_repo: Calling DiffPeerHandler.handle()");
  auto outcome = DiffPeerHandler(state.repo, state.diff).handle(msg);
  spdlog::info("handle_repo: DiffPeerHandler.handle() returned, is_ok={}", outcome.ok());
  if (outcome.ok()) {
    spdlog::info("handle_repo: diff-peer success, returning data");
  } else {
    spdlog::info("handle_repo: diff-peer error: {}", outcome.error().message());
  }
  return data_or_error(std::move(outcome));
}

// A sandbox refusal stays a failed request; any other failure is data like the rest.
support::Result<json> active_path(state::QuorrelState& state, const IpcMessage& msg) {
  auto outcome = ActivePathHandler(state.repo, state.api).handle(msg);
  if (!outcome.ok() &&
      outcome.error().message().find("SANDBOX_ACCESS_DENIED:") != std::string::npos) {
    return support::Error(outcome.error().message());
  }
  return data_or_error(std::move(outcome));
}

using Action = support::Result<json> (*)(state::QuorrelState&, const IpcMessage&);
using Table = std::map<std::string, Action, std::less<>>;

const Table& code_actions() {
  using S = state::QuorrelState;
  using M = IpcMessage;
  using R = support::Result<json>;
  static const Table table = {
      {"add",
       [](S& s, const M& m) -> R {
         AddHandler h(s.repo, s.api, s.intents, s.workspaces, s.worktree_bindings);
         return data_or_error(h.handle(m));
       }},
      {"graph", [](S& s, const M& m) { return data_or_error(RepoGraphHandler(s.repo, s.graph).handle(m)); }},
      {"read-file", [](S& s, const M& m) { return data_or_error(ReadFileHandler(s.repo).handle(m)); }},
      {"diff-peer", diff_peer},
      {"file-saved", [](S& s, const M& m) { return data_or_error(FileSavedHandler(s.repo).handle(m)); }},
      {"active-path", active_path},
      {"get-tmp-dir", [](S&, const M& m) { return data_or_error(GetTmpDirHandler().handle(m)); }},
      {"branch:select",
       [](S& s, const M& m) { return data_or_error(BranchSelectHandler(s.repo, s.diff).handle(m)); }},
      {"peer:select", [](S&, const M& m) -> R { return peer_select(m); }},
      {"open-peer-file",
       [](S& s, const M& m) -> R {
         if (!s.repo) return support::Error("No active project");
         return open_peer_file(*s.repo, m);
       }},
  };
  return table;
}

const Table& repo_actions() {
  using S = state::QuorrelState;
  using M = IpcMessage;
  static const Table table = {
      {"read-file", [](S& s, const M& m) { return data_or_error(ReadProjectFileHandler(s.repo).handle(m)); }},
      {"get-origin", [](S& s, const M& m) { return data_or_error(GetOriginHandler(s.repo).handle(m)); }},
      {"list-files", [](S& s, const M& m) { return data_or_error(ListFilesHandler(s.repo).handle(m)); }},
      {"list-locks", [](S& s, const M& m) { return data_or_error(RepoListLocksHandler(s.api).handle(m)); }},
      {"list-locks-multi",
       [](S& s, const M& m) { return data_or_error(RepoListLocksMultiHandler(s.api, s.repo).handle(m)); }},
      {"activate-by-origin",
       [](S& s, const M& m) { return data_or_error(ActivateByOriginHandler(s.repo, s.api).handle(m)); }},
  };
  return table;
}

// An action neither table knows is answered as not implemented, not as an error.
support::Result<json> dispatch(const Table& table, state::QuorrelState& state, const IpcMessage& msg) {
  auto it = table.find(msg.action);
  if (it == table.end()) return not_implemented(msg);
  return it->second(state, msg);
}

}  // namespace

support::Result<json> handle_code(state::QuorrelState& state, const IpcMessage& msg) {
  return dispatch(code_actions(), state, msg);
}

support::Result<json> handle_repo_domain(state::QuorrelState& state, const IpcMessage& msg) {
  return dispatch(repo_actions(), state, msg);
}

support::Result<json> handle_branch(state::QuorrelState& state, const IpcMessage& msg) {
  if (msg.action != "select") return support::make_error("Unknown branch action: {}", msg.action);
  return reply_data(BranchSelectHandler(state.repo, state.diff).handle(msg));
}

}  // namespace quorrel::handlers::repo
