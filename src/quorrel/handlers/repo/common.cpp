// Project objects, origin keys and canonical paths shared by the repository handlers.
#include "quorrel/handlers/repo/common.hpp"

#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/paths.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/lowercase.hpp"

namespace quorrel::handlers::repo {

namespace fs = std::filesystem;
using nlohmann::json;
using services::repo::Project;

// Gives the repository handlers one common way to show a project as JSON, compare origins, resolve
// paths and find the project a path belongs to. project_of_own_repository joins most of these
// steps: it opens the repository around the path, returns the project registered for its root or
// registers a new one, and checks the origin on the way if the caller expects a certain one.
json project_object(const Project& project) {
  return json{{"id", project.id},
              {"name", project.name},
              {"root", services::repo::path_text(project.root)},
              {"origin", project.origin},
              {"branch", project.branch ? json(*project.branch) : json(nullptr)},
              {"branches", project.branches}};
}

std::string origin_key(std::string_view origin) {
  using namespace services::intents::intent_types;
  // Lower-cased after normalizing, so origins that differ just in letter case give the same key.
  return support::text::to_lower_unicode(normalize_origin(origin));
}

support::Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  // fs::canonical needs the path to exist; a missing one comes back as an error with the system's
  // text and number, not as an exception.
  fs::path out = fs::canonical(path, ec);
  if (ec) return support::make_error("{} (os error {})", ec.message(), ec.value());
  return out;
}

std::vector<fs::path> canonical_project_roots(const services::repo::RepoService& repo) {
  std::vector<fs::path> roots;
  for (const auto& project : repo.get_projects()) {
    // Roots that no longer resolve are left out, so the result can be shorter than the project
    // list and its positions do not match.
    if (auto c = canonical_path(project.root); c.ok()) roots.push_back(std::move(c).value());
  }
  return roots;
}

fs::path working_folder() { return support::paths::work_dir(); }

fs::path discovery_start(const fs::path& path) {
  std::error_code ec;
  // A path that is missing or unreadable is treated like a file: "/w/app/main.c" starts at
  // "/w/app", while a bare "main.c" has no parent and is returned as it is.
  if (fs::is_directory(path, ec)) return path;
  fs::path parent = path.parent_path();
  return parent.empty() ? path : parent;
}

support::Result<Project> project_of_own_repository(const services::repo::RepoService& repo,
                                                   const fs::path& path,
                                                   const std::string& client_id,
                                                   const std::optional<std::string>& expected_origin) {
  using services::git::git2_repository::Git2Repository;
  auto opened = Git2Repository::open(discovery_start(path));
  if (!opened.ok()) return opened.error();
  // The root comes from the opened repository and not from the path, so files in different
  // subfolders lead to the same project.
  const fs::path root(services::repo::path_text(opened->workspace_path()));
  const std::string found_origin = opened->get_remotes().value_or("local");

  auto check_origin = [&](const std::string& origin) -> support::Status {
    // With no expected origin anything passes; otherwise the two are compared by origin_key, not
    // by their raw text.
    if (!expected_origin || origin_key(origin) == origin_key(*expected_origin)) {
      return support::ok_status();
    }
    return support::make_error("Repository at {} has origin {}, not {}",
                               services::repo::path_text(root), origin, *expected_origin);
  };

  // A registered root is judged by its stored origin and returned without a new registration.
  if (auto existing = repo.get_project_by_root_sync(root)) {
    VELK_TRY(check_origin(existing->origin));
    return *existing;
  }
  // Checked before registering, so a wrong folder leaves nothing behind.
  VELK_TRY(check_origin(found_origin));

  Project project(fmt::format("{}-{}", client_id, services::repo::hash_path(root)),
                  services::repo::display_name(root), root, found_origin);
  // A head that cannot be read, as in a repository without commits, does not stop the
  // registration.
  if (auto head = opened->get_current_commit(); head.ok()) project.head = std::move(head).value();
  // No root commit: it takes a walk of the whole history, which the initial sync or the
  // first reader of the key does, not this request with every other one waiting behind it.
  VELK_TRY(repo.add_project(project));
  // Returns what the registry now holds, not the local object, and checks the origin once more on
  // that record.
  auto registered = repo.get_project(project.id);
  if (!registered) return support::make_error("Project not found: {}", project.id);
  VELK_TRY(check_origin(registered->origin));
  return *registered;
}

}  // namespace quorrel::handlers::repo
