// Tests of the test repository builder: stable commit ids, branches, clones and failures.
#include "kit/git_repo.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/env.hpp"
#include "kit/temp_home.hpp"

namespace {

// Checks the repository builder by running real git and comparing commit ids, refs and files.
// build_history() is the shared recipe: two commits that add, change and delete files, replayed on
// separate repositories to show that equal steps give equal ids. The other tests follow refs
// through clones, a push and worktrees, and confirm that errors surface.
std::vector<std::string> build_history(kit::GitRepo& repo) {
  repo.write("a.txt", "alpha\n");
  repo.write("src/b.txt", "beta\n");
  const auto first = repo.commit("first");
  repo.remove("a.txt");
  repo.write("src/b.txt", "beta 2\n");
  const auto second = repo.commit("second");
  return {first, second};
}

TEST(KitGitRepo, SameStepsGiveSameCommitIds) {
  kit::GitRepo one;
  const auto ids = build_history(one);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].size(), 40u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(one.head(), ids[1]);
  EXPECT_EQ(one.git("ls-files"), "src/b.txt");
  // The log lists the newest commit first; the second is dated 60 seconds after the first.
  EXPECT_EQ(one.git("log", "--format=%an <%ae> %at %ct %s"),
            "Velk Test <test@velk.invalid> 1704067260 1704067260 second\n"
            "Velk Test <test@velk.invalid> 1704067200 1704067200 first");
  EXPECT_EQ(one.git("symbolic-ref", "--short", "HEAD"), "main");

  // The surrounding environment must not leak into the history.
  kit::ScopedEnv env;
  env.set("GIT_DIR", "/nonexistent");
  env.set("GIT_AUTHOR_NAME", "Someone Else");
  env.set("GIT_COMMITTER_DATE", "1000000000 +0000");
  kit::GitRepo two;
  EXPECT_EQ(build_history(two), ids);
}

TEST(KitGitRepo, BranchesRemotesWorktreesAndBareClones) {
  kit::TempHome home;
  auto repo = kit::GitRepo::init(home.path() / "project");
  EXPECT_EQ(repo.path(), home.path() / "project");
  const auto base = repo.commit("base");
  repo.branch("feature");
  repo.checkout("feature");
  repo.write("f.txt", "feature\n");
  const auto feature = repo.commit("feature work");
  // Leaving "feature" also matters further down, since git refuses to add a worktree for a branch
  // that is checked out elsewhere.
  repo.checkout("main");
  EXPECT_EQ(repo.head(), base);

  auto bare = repo.clone_bare();
  EXPECT_EQ(bare.git("rev-parse", "--is-bare-repository"), "true");
  EXPECT_EQ(bare.git("rev-parse", "feature"), feature);

  repo.add_remote("origin", bare.path().string());
  repo.write("m.txt", "main\n");
  const auto main_tip = repo.commit("main work");
  repo.git("push", "-q", "origin", "main");
  EXPECT_EQ(bare.git("rev-parse", "main"), main_tip);

  const auto existing = repo.add_worktree(home.path() / "wt-feature", "feature");
  EXPECT_EQ(repo.git("-C", existing.string(), "rev-parse", "HEAD"), feature);
  // "topic" does not exist yet, so it is created from HEAD, which is the tip of main.
  const auto fresh = repo.add_worktree(home.path() / "wt-new", "topic");
  EXPECT_EQ(repo.git("rev-parse", "topic"), main_tip);
  EXPECT_TRUE(std::filesystem::exists(fresh / "m.txt"));

  auto placed = repo.clone_bare(home.path() / "remote.git");
  EXPECT_EQ(placed.git("rev-parse", "main"), main_tip);
}

TEST(KitGitRepo, FailingGitFailsTheTestWithItsError) {
  kit::GitRepo repo;
  // The macro absorbs the expected failure and passes only if exactly one nonfatal failure
  // containing this text is raised.
  EXPECT_NONFATAL_FAILURE(repo.checkout("no-such-branch"), "no-such-branch");
  EXPECT_THROW(repo.write("../outside.txt", "x"), std::invalid_argument);
  EXPECT_THROW(repo.write("/etc/outside.txt", "x"), std::invalid_argument);
}

}  // namespace
