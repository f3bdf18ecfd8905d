// The git library wrapper's tests share a repository made with real git and these helpers.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/git/git2_repository.hpp"

namespace git2_test {

inline quorrel::services::git::git2_repository::Git2Repository open_repo_ok(const std::filesystem::path& p) {
  auto repo = quorrel::services::git::git2_repository::Git2Repository::open(p);
  if (!repo.ok()) throw std::runtime_error(repo.error().chain());
  return std::move(*repo);
}

inline std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

class Git2RepositoryTest : public kit::HomeTest {
 protected:
  kit::GitRepo repo;
};

}  // namespace git2_test
