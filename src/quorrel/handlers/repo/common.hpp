// Client ids and project objects shared by the repository handlers.
#pragma once

// What the repository handlers share: client ids and the project objects.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quorrel/handlers/repo/repo.hpp"
#include "quorrel/services/repo/project.hpp"
#include "support/error.hpp"

namespace quorrel::handlers::repo {

// The request's client id: its "quv", or "0" when absent.
inline std::string client_id_of(const std::optional<std::string>& quv) {
  return quv.value_or("0");
}

// {id, name, root, origin, branch, branches}.
nlohmann::json project_object(const services::repo::Project& project);

// The registered project whose root is exactly the repository root around `path`, registering
// that repository under its own root (client id and root hash) when none is; a repository
// nested inside another project's folder is thus its own project. `expected_origin`, when
// given, must name the same repository as the one found (normalised, case-insensitive).
support::Result<services::repo::Project> project_of_own_repository(
    const services::repo::RepoService& repo, const std::filesystem::path& path,
    const std::string& client_id, const std::optional<std::string>& expected_origin = std::nullopt);

// Normalised and lower-cased: the form two origins are compared in.
std::string origin_key(std::string_view origin);

// The path resolved on disk (links, "." and ".."), or the operating system's reason.
support::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The registered project roots, each resolved on disk (roots that no longer exist are left out).
std::vector<std::filesystem::path> canonical_project_roots(const services::repo::RepoService& repo);

// The engine's working folder: the user's cache folder joined with ".velk-code".
std::filesystem::path working_folder();

// Where repository discovery starts for a path: the folder itself, or a file's folder.
std::filesystem::path discovery_start(const std::filesystem::path& path);

}  // namespace quorrel::handlers::repo
