// Tests of running git: arguments passed as they are, folder and input, program fixed.
#include "support/git.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"

namespace {

TEST(GitRun, PassesEachArgumentToGitAsItIs) {
  // Blanks, quotes and shell syntax reach git unchanged: nothing splits or expands them.
  const std::string values[] = {"a b", "x; echo no", "$(touch pwned)", "'q' \"r\"", "*"};
  kit::TempDir dir;
  for (const auto& value : values) {
    auto run = support::git::run({"-c", "velk.probe=" + value, "config", "--get", "velk.probe"},
                                 {.cwd = dir.path()});
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_TRUE(run->success()) << run->stderr_text;
    EXPECT_EQ(run->stdout_text, value + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(GitRun, RunsGitInTheGivenFolderWithTheGivenInputWhateverArgvSays) {
  kit::GitRepo repo;
  const std::string head = repo.commit("first");
  // A caller's argv is replaced: the program is always git.
  auto run = support::git::run({"cat-file", "--batch-check"},
                               {.argv = {"sh", "-c", "exit 7"}, .cwd = repo.path(), .stdin_data = head + "\n"});
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->success()) << run->stderr_text;
  EXPECT_TRUE(run->stdout_text.starts_with(head + " commit "));

  kit::TempDir outside;
  auto refused = support::git::run({"rev-parse", "HEAD"}, {.cwd = outside.path()});
  ASSERT_TRUE(refused.ok());
  EXPECT_NE(refused->exit_code, 0);
  EXPECT_FALSE(refused->stderr_text.empty());
}

}  // namespace
