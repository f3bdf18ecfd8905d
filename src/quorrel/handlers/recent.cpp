// Listing, selecting and removing the repositories the user worked in lately.
#include "quorrel/handlers/recent.hpp"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/crypto.hpp"

namespace quorrel::handlers::recent {

using nlohmann::json;
using support::Result;
using services::api::RecentProject;
namespace record = support::record;

// Keeps the list of recent repositories in step with the disk and the project registry. Listing
// merges the stored entries with registered projects that have a remote origin, then leaves out
// folders that cannot be found. Selecting opens the repository, reuses or registers its project
// and saves the recent entry anew, while a vanished folder is taken off the list instead. A
// project registered here gets its id from the client id and a hash of the root, so the same pair
// leads to the same id.
const record::Spec& SelectRequest::record_spec() {
  using R = SelectRequest;
  static const record::Spec spec{"SelectRequest", {record::field<&R::root>("root"), record::field<&R::quv>("quv")}};
  return spec;
}
const record::Spec& RemoveRequest::record_spec() {
  using R = RemoveRequest;
  static const record::Spec spec{"RemoveRequest", {record::field<&R::root>("root")}};
  return spec;
}

namespace {

// The folder's metadata can be read.
bool exists(const std::string& root) {
  std::error_code ec;
  const auto status = std::filesystem::status(root, ec);
  // A lookup that fails, for instance for lack of permission, counts the same as a missing folder.
  return !ec && std::filesystem::exists(status);
}

}  // namespace

// Collects the component texts in one stream and folds their lengths into w, which keeps different
// splits apart. "a/bc" and "ab/c" both give the text "abc", but w ends as 0x9000000000000000 for
// the first and 0x6000000000000000 for the second. A leading slash leaves no trace, so "/a" and
// "a" hash alike.
std::uint64_t path_hash(std::string_view path) {
  std::string stream;
  std::uint64_t w = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") {
      stream.append(component);
      w = std::rotr(static_cast<std::uint64_t>(w + component.size()), 2);
    }
    // After the last component slash equals path.size(), so start passes the end and the loop
    // stops; an empty path takes one pass.
    start = slash + 1;
  }
  // The lowest byte goes first by shifting, which makes the hash independent of the machine's byte
  // order.
  for (int b = 0; b < 8; ++b) stream.push_back(static_cast<char>((w >> (8 * b)) & 0xff));
  return support::crypto::siphash13(stream);
}

std::string recent_project_id(std::string_view client_id, std::string_view root) {
  // The hash is not padded with zeros, so ids vary in length: client "0" and hash 0xab give
  // "0-ab".
  return fmt::format("{}-{:x}", client_id, path_hash(root));
}

namespace {

Result<json> list(state::QuorrelState& state, const IpcMessage&) {
  const auto& api_ = state.api;
  const auto& repo_ = state.repo;
  spdlog::info("Handling recent:list request");
  const std::vector<RecentProject> stored = api_->get_recent_projects();
  const auto registered = repo_->get_projects();
  std::map<std::string, RecentProject> by_root;
  // If the store holds a root twice, the later entry wins.
  for (const auto& entry : stored) by_root.insert_or_assign(entry.root, entry);
  std::size_t added = 0;
  for (const auto& project : registered) {
    const std::string root = services::repo::path_text(project.root);
    // A stored entry takes precedence over the registered project, which keeps its last_accessed
    // for the sort below.
    if (by_root.count(root) > 0) continue;
    // Projects without a remote are not added from the registry, though a stored entry with a
    // "local" origin still stays.
    if (project.origin.empty() || project.origin == "local") continue;
    by_root.emplace(root, RecentProject::make(root, project.name, project.origin, project.branch));
    ++added;
  }
  std::vector<RecentProject> list;
  for (auto& [root, entry] : by_root) {
    // A missing folder is left out of this answer alone; the stored entry stays until select or
    // remove takes it off.
    if (exists(root)) list.push_back(std::move(entry));
  }
  // Newest first; entries with equal times keep the map's order by root.
  std::stable_sort(list.begin(), list.end(),
                   [](const RecentProject& a, const RecentProject& b) { return a.last_accessed > b.last_accessed; });
  spdlog::info("Returning {} valid recent projects ({} stored, {} from RepoService)", list.size(), stored.size(),
               added);
  json projects = json::array();
  for (const auto& entry : list) projects.push_back(entry.to_json());
  return json{{"projects", std::move(projects)}};
}

Result<json> select(state::QuorrelState& state, const IpcMessage&, const SelectRequest& request) {
  spdlog::info("Handling recent:select request");
  const std::string client_id = request.quv.value_or("0");
  const std::string& root = request.root;

  if (!exists(root)) {
    // A failed removal is just logged, and the caller still gets not_found, which the binding
    // turns into the "removed" key.
    if (auto removed = state.api->remove_recent_project(root); !removed.ok()) {
      spdlog::warn("Failed to remove non-existent project from recents: {}", removed.error().message());
    }
    return support::Error(support::ErrorKind::not_found, "Project no longer exists");
  }
  auto repo = services::git::git2_repository::Git2Repository::open(root);
  if (!repo.ok()) {
    spdlog::warn("Failed to open git repository at {}: {}", root, repo.error().message());
    return support::make_error("Not a git repository: {}", repo.error().message());
  }
  std::optional<std::string> branch;
  std::vector<std::string> branches;
  // Branches are optional: if they cannot be read, the reply carries a null branch and an empty
  // list.
  if (auto found = repo->get_branches(); found.ok()) {
    branch = found->current;
    branches = found->branches;
  }
  const std::string name = services::repo::display_name(root);

  std::string id;
  std::string origin;
  std::optional<services::repo::Project> refreshed;
  // A known root keeps its registered id and gets its origin refreshed. An unknown root, or a
  // refresh that yields nothing, goes on to registration below.
  if (auto known = state.repo->get_project_by_root_sync(root)) refreshed = state.repo->refresh_project_origin(known->id);
  if (refreshed) {
    id = refreshed->id;
    origin = refreshed->origin;
  } else {
    // Both a failed lookup and an empty remote end as "local", the value that list checks for.
    origin = repo->get_remotes().value_or("local");
    if (origin.empty()) origin = "local";
    id = recent_project_id(client_id, root);
    services::repo::Project project(id, name, root, origin);
    project.branches = branches;
    project.branch = branch;
    if (auto head = repo->get_current_commit(); head.ok()) project.head = *head;
    state.repo->add_project_sync(project);
  }
  // Runs for known and new projects alike. The project is already selected by now, so a failure
  // here does not fail the request.
  if (auto saved = state.api->save_recent_project(RecentProject::make(root, name, origin, branch)); !saved.ok()) {
    spdlog::warn("Failed to update recent project timestamp: {}", saved.error().message());
  }
  spdlog::info("Selected recent project: {} (id: {})", name, id);
  return json{{"id", id}, {"name", name}, {"root", root}, {"origin", origin},
              {"branch", branch ? json(*branch) : json(nullptr)}, {"branches", branches}};
}

Result<json> remove(state::QuorrelState& state, const IpcMessage&, const RemoveRequest& request) {
  spdlog::info("Handling recent:remove request");
  VELK_TRY(state.api->remove_recent_project(request.root));
  spdlog::info("Removed recent project with root: {}", request.root);
  return json{{"success", true}};
}

}  // namespace

void bind_actions(state::Binder& binder) {
  binder.bind("recent", "list", list);
  // A project whose folder is gone has been taken off the list.
  binder.bind<SelectRequest>("recent", "select", select)
      .fails_as(state::Failure::ErrorData)
      .with_failure_keys("removed", [](json& data, const IpcMessage&, const support::Error& error) {
        if (error.is(support::ErrorKind::not_found)) data["removed"] = true;
      });
  binder.bind<RemoveRequest>("recent", "remove", remove);
}

}  // namespace quorrel::handlers::recent
