// Whether a project's checkout is a fork, its upstream and the fork's owner.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace quorrel::services::repo {

// Who owns a fork.
struct ForkAuthor {
  std::string platform;  // "github" or "gitlab"
  std::string user;
  std::string origin;  // the address the owner was taken from; empty when unknown

  bool operator==(const ForkAuthor&) const = default;
};

// Fork status of a project's checkout.
struct ForkInfo {
  std::optional<std::string> upstream;
  std::optional<std::string> fork_origin;
  std::optional<ForkAuthor> fork_author;
  bool is_fork = false;

  bool operator==(const ForkInfo&) const = default;
};

}  // namespace quorrel::services::repo

namespace quorrel::services::git::fork_detection {

using repo::ForkAuthor;
using repo::ForkInfo;

struct ParsedGhRepoView {
  std::optional<std::string> url;
  std::optional<std::string> parent_url;
  bool is_fork = false;
};

// How long one `gh` run may take before it is killed.
inline constexpr std::chrono::milliseconds kGhTimeout{10000};

// Asks `gh` whether the checkout at `project_root` is a fork, falling back to the names of
// its remotes ("origin" and "upstream") when `gh` is missing, fails or stalls. Never fails.
ForkInfo detect_fork_blocking(const std::filesystem::path& project_root,
                              std::chrono::milliseconds gh_timeout = kGhTimeout);

// The same, for callers that must not be brought down by a failure inside the detection:
// an unexpected failure comes back as an error and no fork information should be kept.
support::Result<ForkInfo> detect_fork(const std::filesystem::path& project_root,
                                      std::chrono::milliseconds gh_timeout = kGhTimeout);

// The owner named in a fork's address (scp-like or path form), or none.
std::optional<ForkAuthor> fork_author_from_origin(const std::optional<std::string>& address,
                                                  const std::string& platform);

// Reads the JSON answer of `gh repo view --json parent,url,isFork`.
support::Result<ParsedGhRepoView> parse_gh_repo_view(std::string_view json_text);

}  // namespace quorrel::services::git::fork_detection
