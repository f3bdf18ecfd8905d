// "code"/"add", "code"/"file-saved", "code"/"graph", "repo"/"activate-by-origin" and
// "repo"/"get-origin": tying folders and files to registered projects.

#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "quorrel/handlers/repo/common.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/git/worktree_binding.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/ids.hpp"

namespace quorrel::handlers {

// Finds the registered project that a folder, file or origin belongs to, registering the
// repository when needed, and answers with that project's data. The handlers copy what they need
// from the state and the request, run the repository work inside runtime::block_on, and build the
// reply from its result. Files are matched to a registered project by path first and then checked
// against the root of their own repository, so a nested repository wins over the project around
// it. Adding a folder also saves it as a recent project, the list that activation by origin
// searches later.
const support::record::Spec& RepoAddRequest::record_spec() {
  using R = RepoAddRequest;
  namespace rec = support::record;
  static const rec::Spec spec{"RepoAddRequest",
                              {rec::field<&R::folder>("folder"), rec::field<&R::quv>("quv")}};
  return spec;
}

}  // namespace quorrel::handlers

namespace quorrel::handlers::repo {

namespace fs = std::filesystem;
namespace rec = support::record;
using nlohmann::json;
using support::Result;
using services::repo::Project;
using services::repo::RepoService;

const rec::Spec& FileSavedRequest::record_spec() {
  using R = FileSavedRequest;
  static const rec::Spec spec{"FileSavedRequest",
                              {rec::field<&R::fpath>("fpath"), rec::field<&R::doc>("doc"),
                               rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& RepoGraphRequest::record_spec() {
  using R = RepoGraphRequest;
  static const rec::Spec spec{"RepoGraphRequest",
                              {rec::field<&R::force>("force"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& ActivateByOriginRequest::record_spec() {
  using R = ActivateByOriginRequest;
  // The strings are the keys clients send, here in camel case unlike the members; changing one
  // changes the message format, while a member can be renamed freely.
  static const rec::Spec spec{"ActivateByOriginRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::repo_path>("repoPath"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetOriginRequest::record_spec() {
  using R = GetOriginRequest;
  static const rec::Spec spec{"GetOriginRequest",
                              {rec::field<&R::fpath>("fpath"), rec::field<&R::quv>("quv")}};
  return spec;
}

namespace {

// The repository around the folder as a project. A registered project whose root is that
// repository's root is refreshed; otherwise the repository is registered under its own root,
// also when it lies inside another project's folder.
support::Result<Project> add_body(const RepoService& repo, const std::string& folder) {
  bool found = false;
  // An exception while probing the folder counts as "no repository", so the caller gets the
  // ordinary error reply instead of a throw.
  try {
    found = RepoService::is_git_repository(fs::path(folder));
  } catch (...) {
    found = false;
  }
  if (!found) return support::make_error("Not a Git repository: {}", folder);
  auto root = RepoService::get_repository_root(fs::path(folder));
  if (!root.ok()) return root.error();

  if (auto existing = repo.get_project_by_root_sync(*root)) {
    repo.reset_sync_cooldown(existing->id);
    // A failed refresh is not an error: the record as it was found is returned instead.
    if (auto refreshed = repo.refresh_project_origin(existing->id)) return *refreshed;
    return *existing;
  }
  Project project(support::ids::uuid_v4(), services::repo::display_name(*root), *root, "");
  VELK_TRY(repo.add_project(project));
  // Read back by root so that the caller gets the project as the service now holds it, not the
  // local object built above.
  auto added = repo.get_project_by_root_sync(*root);
  if (!added) return support::Error("Project not found after add");
  return *added;
}

}  // namespace

Result<json> add(state::QuorrelState& state, const IpcMessage& msg, const RepoAddRequest& request) {
  spdlog::info("Handling code:add request");

  const RepoService repo = *state.repo;
  const std::string folder = request.folder;
  auto body = runtime::block_on([&]() { return add_body(repo, folder); });
  if (!body.ok()) return body.error();
  const Project& project = *body;

  // Best effort: the project is registered by now, so a failed save is only logged and the reply
  // still reports success.
  if (state.api) {
    auto recent = services::api::RecentProject::make(services::repo::path_text(project.root),
                                                     project.name, project.origin, project.branch);
    if (auto st = state.api->save_recent_project(recent); !st.ok()) {
      spdlog::warn("Failed to save recent project from code:add: {}", st.error().message());
    }
  }
  // All three services are dereferenced in the call, so the binding step is skipped when one of
  // them is absent.
  if (state.worktree_bindings && state.intents && state.workspaces) {
    services::git::worktree_binding::record_if_agent_worktree(*state.worktree_bindings, *state.intents, *state.workspaces,
                                                         project, msg.agent_id);
  }
  return json{{"project", project_object(project)}};
}

Result<json> file_saved(state::QuorrelState& state, const IpcMessage&, const FileSavedRequest& request) {
  spdlog::info("Handling code:file-saved request");
  const std::string client_id = client_id_of(request.quv);

  const RepoService repo = *state.repo;
  const std::string fpath = request.fpath;
  auto body = runtime::block_on([&]() -> support::Result<Project> {
    // A file of a repository nested inside a registered project belongs to that repository:
    // the innermost project (registered under its own root when it is not yet) is made
    // active first, so the path is recorded against it.
    const fs::path path(fpath);
    // A relative path skips the search for a nested repository and goes straight to validation
    // below, as does an absolute path that no registered project contains.
    if (path.is_absolute()) {
      if (auto target = repo.get_project_from_path(path)) {
        auto own_root = RepoService::get_repository_root(discovery_start(path));
        // Only a root strictly below the project's root counts as nested. With /w/app registered,
        // a file whose repository root is /w/app/lib switches to that inner repository; a root of
        // /w/app or of /w keeps the registered project.
        if (own_root.ok() && !services::repo::path_equals(*own_root, target->root) &&
            services::repo::path_starts_with(*own_root, target->root)) {
          auto inner = project_of_own_repository(repo, path, client_id);
          // Stops here rather than falling back to the outer project, which would record the file
          // against the wrong repository.
          if (!inner.ok()) return inner.error();
          target = std::move(inner).value();
        }
        auto active = repo.get_active_project();
        // The switch is made only when another project, or none, is active. It has to come before
        // the validation below, which records the path.
        if (!active || active->id != target->id) VELK_TRY(repo.set_active_project(target->id));
      }
    }
    auto project = repo.validate_and_update_active_path(path, client_id);
    if (!project.ok()) return project.error();
    // Guards the dereference in the next call: a project without an active path has no file to
    // monitor.
    if (!project->active_path) return support::Error("No active path after validation");
    VELK_TRY(repo.monitor_file(project->id, fs::path(*project->active_path)));
    return project;
  });
  if (!body.ok()) return body.error();

  json project = project_object(*body);
  project["active_path"] = body->active_path ? json(*body->active_path) : json(nullptr);
  return json{{"message", "File saved and diffs updated"}, {"project", std::move(project)}};
}

Result<json> graph(state::QuorrelState& state, const IpcMessage&, const RepoGraphRequest& request) {
  spdlog::info("Handling code:graph request (Phase 2: Delta Sync)");
  const bool force = request.force.value_or(false);

  const RepoService repo = *state.repo;
  auto graph = state.graph;
  auto body = runtime::block_on([&]() -> support::Result<json> {
    // Checked before the graph service, so with both absent the caller hears about the missing
    // project.
    auto active = repo.get_active_project();
    if (!active) return support::Error("No active project");
    if (!graph) return support::Error("Graph service unavailable");
    // Sent under the origin of the repository the folder holds now.
    auto project = repo.confirm_identity(active->id);
    if (!project.ok()) return project.error();
    // Root, origin and id come from the confirmed project, not from `active`, whose origin may be
    // out of date.
    return graph->send_repo_graph_delta(services::repo::path_text(project->root), project->origin,
                                        project->id, force);
  });
  if (!body.ok()) return body.error();
  return json{{"message", "Repository graph sent successfully"},
              {"response", std::move(body).value()},
              {"success", true}};
}

namespace {

// Both outcomes of an activation share this shape; only `status` tells a project that was already
// registered from one registered by this request.
json origin_reply(const Project& project, const char* status) {
  return json{{"origin", project.origin},
              {"projectId", project.id},
              {"projectName", project.name},
              {"root", services::repo::path_text(project.root)},
              {"status", status},
              {"success", true}};
}

constexpr const char* kNoFolderText =
    "Project not found. Please open a file from this repository in an editor with Velk Code "
    "extension first, or provide repoPath.";

support::Result<json> activate_by_origin_body(const RepoService& repo,
                                              const services::api::ApiService* api,
                                              const ActivateByOriginRequest& request,
                                              const std::string& client_id) {
  // Sources are tried in order: a registered project, then a recent project, then the path in the
  // request. A hit here returns without touching the disk checks below.
  if (auto found = repo.get_project_by_origin(request.repo_origin)) {
    spdlog::info("ACTIVATE-BY-ORIGIN: Project already registered for origin: {}",
                 request.repo_origin);
    return origin_reply(*found, "already_registered");
  }

  // Recent projects are compared by origin_key on both sides, so it is the keys that must agree,
  // not the raw origin texts.
  const std::string wanted = origin_key(request.repo_origin);
  std::optional<std::string> folder;
  if (api != nullptr) {
    for (const auto& recent : api->get_recent_projects()) {
      if (origin_key(recent.origin) == wanted) {
        spdlog::info("ACTIVATE-BY-ORIGIN: Found recent project for origin {}: {}",
                     request.repo_origin, recent.root);
        folder = recent.root;
        // The first match in the service's order wins, and its folder takes precedence over a
        // repoPath in the request.
        break;
      }
    }
  }
  if (!folder) {
    // With neither a matching recent project nor a path there is no folder to register, and the
    // text tells the user how to supply one.
    if (!request.repo_path) return support::Error(kNoFolderText);
    spdlog::info("ACTIVATE-BY-ORIGIN: No recent project found, using provided path: {}",
                 *request.repo_path);
    folder = *request.repo_path;
  }

  spdlog::info("ACTIVATE-BY-ORIGIN: Registering project from path: {}", *folder);
  if (!RepoService::is_git_repository(fs::path(*folder))) {
    return support::make_error("Failed to register project: Not a Git repository: {}", *folder);
  }
  auto project = project_of_own_repository(repo, fs::path(*folder), client_id, request.repo_origin);
  if (!project.ok()) {
    return support::make_error("Failed to register project: {}", project.error().message());
  }
  spdlog::info("ACTIVATE-BY-ORIGIN: Successfully registered project: {} ({})", project->name,
               project->origin);
  // The reply carries the origin of the registered project, which is not necessarily spelled as in
  // the request.
  return origin_reply(*project, "registered");
}

}  // namespace

Result<json> activate_by_origin(state::QuorrelState& state, const IpcMessage&, const ActivateByOriginRequest& request) {
  spdlog::info("Handling repo:activate-by-origin request");
  const std::string client_id = client_id_of(request.quv);

  const RepoService repo = *state.repo;
  // Borrowed, not owned: state.api has to keep the service alive until block_on returns. Null is
  // allowed and only skips the recent projects.
  const services::api::ApiService* api = state.api.get();
  const ActivateByOriginRequest req = request;
  auto body = runtime::block_on([&]() { return activate_by_origin_body(repo, api, req, client_id); });
  return body;
}

Result<json> get_origin(state::QuorrelState& state, const IpcMessage&, const GetOriginRequest& request) {
  spdlog::info("Handling repo:get-origin request");
  const std::string client_id = client_id_of(request.quv);

  const RepoService repo = *state.repo;
  const std::string fpath = request.fpath;
  auto body = runtime::block_on([&]() -> support::Result<json> {
    const fs::path path(fpath);
    auto answer = [](const Project& p) {
      return json{{"origin", p.origin}, {"projectRoot", services::repo::path_text(p.root)}};
    };
    auto found = repo.get_project_from_path(path);
    // The origin of the repository the folder holds now, not the one it held at registration.
    if (found) {
      // When confirming fails, the stored record stays in use and the request goes on with the
      // origin it holds.
      if (auto current = repo.confirm_identity(found->id); current.ok()) found = std::move(current).value();
    }
    // A repository nested inside the found project's folder is a project of its own.
    if (found) {
      auto own_root = RepoService::get_repository_root(discovery_start(path));
      // The found project answers in three cases: the path has no repository root of its own, that
      // root is the project's root, or it lies outside the project's folder. Only a root strictly
      // inside falls through, such as /w/app/lib under /w/app.
      if (!own_root.ok() || services::repo::path_equals(*own_root, found->root) ||
          !services::repo::path_starts_with(*own_root, found->root)) {
        return answer(*found);
      }
    } else {
      spdlog::info("Project not found for {}, attempting to discover git repo", fpath);
    }
    // Reached when no project was found or when the path lies in a nested repository. A failure is
    // an error in both cases; the outer project is not used as a substitute.
    auto project = project_of_own_repository(repo, path, client_id);
    if (!project.ok()) {
      return support::make_error("No git repository found for path: {} ({})", fpath,
                                 project.error().message());
    }
    return answer(*project);
  });
  if (!body.ok()) return body.error();
  return std::move(body).value();
}

}  // namespace quorrel::handlers::repo
