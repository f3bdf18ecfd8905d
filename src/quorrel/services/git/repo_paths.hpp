// Repository path helpers: linked worktree test, canonical root, relative file paths.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorrel::services::git::repo_paths {

// True when `folder` is the root of a linked git worktree: its ".git" is a file and the git
// library opens it as a worktree. Ordinary repositories, submodules and anything that cannot
// be opened give false.
bool is_linked_worktree(std::string_view folder);

// The canonical absolute form of an existing folder (links, "." and ".." resolved), as text.
// Letter case is kept: the file systems here are case-sensitive.
// Error: "canonicalize {folder}" with the file-system error as the cause.
support::Result<std::string> normalize_repo_root(std::string_view folder);

// `file` relative to `root` when root is a whole-component prefix of it (compared exactly,
// nothing resolved on disk); otherwise `file` unchanged. A path equal to the root gives "".
std::string to_relative_path_or_original(std::string_view file, std::string_view root);

}  // namespace quorrel::services::git::repo_paths
