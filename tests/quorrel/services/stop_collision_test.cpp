// Tests of the stop-time check's reading of the working tree's changes.
#include "quorrel/services/stop_collision.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/git_repo.hpp"
#include "quorrel/services/git/git_service.hpp"

namespace {

using Ranges = std::map<std::string, std::vector<std::array<std::int32_t, 2>>>;

// The changed files are found whatever the user's config says about the names' prefixes in a
// diff: without the "a/" and "b/" the sections name nothing, and the check would report no
// collision at all.
TEST(StopCollisionRanges, ChangedFilesAreFoundWhateverThePrefixSettings) {
  const std::vector<std::vector<std::string>> settings = {
      {}, {"diff.noprefix", "true"}, {"diff.mnemonicPrefix", "true"}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.empty() ? std::string("none") : setting[0]);
    kit::GitRepo repo;
    repo.write("a.txt", "one\ntwo\n");
    const std::string base = repo.commit("base");
    if (!setting.empty()) repo.git("config", setting[0], setting[1]);
    repo.write("a.txt", "one\nTWO\nthree\n");

    quorrel::services::git::GitService git(0);
    auto ranges = quorrel::services::stop_collision::working_tree_file_ranges(git, repo.path().string(), base);
    ASSERT_TRUE(ranges.ok()) << ranges.error().chain();
    EXPECT_EQ(*ranges, (Ranges{{"a.txt", {{2, 3}}}}));
  }
}

}  // namespace
