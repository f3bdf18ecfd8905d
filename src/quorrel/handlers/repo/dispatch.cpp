// The dispatchers of "code", "repo" and "branch".

#include <system_error>

#include <spdlog/spdlog.h>

#include "quorrel/handlers/repo/common.hpp"
#include "quorrel/runtime.hpp"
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
  return runtime::block_on_runtime_safe([&](runtime::Runtime&) -> support::Result<json> {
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
  });
}

}  // namespace

support::Result<json> handle_code(state::QuorrelState& state, const IpcMessage& msg) {
  const std::string& action = msg.action;
  if (action == "add") {
    AddHandler h(state.repo, state.api, state.intents, state.workspaces, state.worktree_bindings);
    return data_or_error(h.handle(msg));
  }
  if (action == "graph") return data_or_error(RepoGraphHandler(state.repo, state.graph).handle(msg));
  if (action == "read-file") return data_or_error(ReadFileHandler(state.repo).handle(msg));
  if (action == "diff-peer") {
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
  if (action == "file-saved") return data_or_error(FileSavedHandler(state.repo).handle(msg));
  if (action == "active-path") {
    auto outcome = ActivePathHandler(state.repo, state.api).handle(msg);
    if (!outcome.ok() &&
        outcome.error().message().find("SANDBOX_ACCESS_DENIED:") != std::string::npos) {
      return support::Error(outcome.error().message());
    }
    return data_or_error(std::move(outcome));
  }
  if (action == "get-tmp-dir") return data_or_error(GetTmpDirHandler().handle(msg));
  if (action == "branch:select") {
    return data_or_error(BranchSelectHandler(state.repo, state.diff).handle(msg));
  }
  if (action == "peer:select") return peer_select(msg);
  if (action == "open-peer-file") {
    if (!state.repo) return support::Error("No active project");
    return open_peer_file(*state.repo, msg);
  }
  return not_implemented(msg);
}

support::Result<json> handle_repo_domain(state::QuorrelState& state, const IpcMessage& msg) {
  const std::string& action = msg.action;
  if (action == "read-file") return data_or_error(ReadProjectFileHandler(state.repo).handle(msg));
  if (action == "get-origin") return data_or_error(GetOriginHandler(state.repo).handle(msg));
  if (action == "list-files") return data_or_error(ListFilesHandler(state.repo).handle(msg));
  if (action == "list-locks") return data_or_error(RepoListLocksHandler(state.api).handle(msg));
  if (action == "list-locks-multi") {
    return data_or_error(RepoListLocksMultiHandler(state.api, state.repo).handle(msg));
  }
  if (action == "activate-by-origin") {
    return data_or_error(ActivateByOriginHandler(state.repo, state.api).handle(msg));
  }
  return not_implemented(msg);
}

support::Result<json> handle_branch(state::QuorrelState& state, const IpcMessage& msg) {
  if (msg.action != "select") return support::make_error("Unknown branch action: {}", msg.action);
  return reply_data(BranchSelectHandler(state.repo, state.diff).handle(msg));
}

}  // namespace quorrel::handlers::repo
