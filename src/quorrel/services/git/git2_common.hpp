// Helpers the files of the libgit2 wrapper share: errors in libgit2's words, ids as text.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <git2.h>

#include "quorrel/services/git/git2_repository.hpp"

namespace quorrel::services::git::git2_repository::git2_common {

// libgit2's last error under the wrapper's own words.
inline support::Error wrap(std::string message) { return last_git_error().context(std::move(message)); }

inline std::string oid_hex(const git_oid* oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return std::string(buf);
}

}  // namespace quorrel::services::git::git2_repository::git2_common
