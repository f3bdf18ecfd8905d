// Fetching one commit a clone lacks from its origin, by id and into no ref.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorrel::services::git::commit_fetch {

// How long one fetch of a missing commit may take.
inline constexpr std::chrono::seconds kFetchLimit{60};
// How long the outcome of one fetch stands for the same repository and commit: a commit the
// origin did not give is not asked for again on every request.
inline constexpr std::chrono::minutes kRetryAfter{10};

// Fetches `commit` (40 or 64 hexadecimal digits) from the origin of the repository whose
// working tree is `root`: no tags, no submodules, no branch or FETCH_HEAD written, within
// kFetchLimit. Refused when the repository's own config names a program to reach the origin
// or find credentials. While the turn is held the wait gives it up.
support::Status fetch_commit(const std::filesystem::path& root, std::string_view commit);

// fetch_commit, at most once per repository and commit within kRetryAfter: a later call gets
// the outcome of the earlier one (waiting for it while it runs).
support::Status fetch_commit_once(const std::filesystem::path& root, const std::string& commit);

}  // namespace quorrel::services::git::commit_fetch
