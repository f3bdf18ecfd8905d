// Tests of the git library wrapper's staging and commits.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git2_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::git::git2_repository::Git2Repository;
using git2_test::Git2RepositoryTest;
using git2_test::open_repo_ok;

TEST_F(Git2RepositoryTest, StageFilesCountsAdditionsAndDeletionsOnly) {
  repo.write("keep.txt", "1\n");
  repo.write("gone.txt", "1\n");
  repo.write("dir/nested.txt", "1\n");
  repo.commit("first");
  repo.write("keep.txt", "2\n");
  repo.write("dir/nested.txt", "2\n");
  repo.write("new.txt", "new\n");
  repo.remove("gone.txt");

  Git2Repository opened = open_repo_ok(repo.path());
  auto staged = opened.stage_files({"keep.txt", "gone.txt", "dir/nested.txt", "never-existed.txt",
                                    "new.txt"});
  ASSERT_TRUE(staged.ok()) << staged.error().chain();
  EXPECT_EQ(*staged, 4u);
  EXPECT_EQ(repo.git("diff", "--cached", "--name-status"),
            "M\tdir/nested.txt\nD\tgone.txt\nM\tkeep.txt\nA\tnew.txt");
}

TEST_F(Git2RepositoryTest, StageFailureWritesNothing) {
  repo.write("a.txt", "1\n");
  repo.commit("first");
  repo.write("a.txt", "2\n");
  repo.write("folder/inner.txt", "x\n");
  Git2Repository opened = open_repo_ok(repo.path());
  // A folder cannot be added by path: the call fails and the earlier path stays unstaged.
  auto staged = opened.stage_files({"a.txt", "folder"});
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(), "Failed to stage file: folder");
  EXPECT_EQ(repo.git("diff", "--cached", "--name-only"), "");
}

TEST_F(Git2RepositoryTest, CreateCommit) {
  repo.write("a.txt", "1\n");
  const std::string first = repo.commit("first");
  Git2Repository opened = open_repo_ok(repo.path());

  auto nothing = opened.create_commit("empty", std::nullopt, std::nullopt);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message(), "No staged changes to commit");

  repo.write("a.txt", "2\n");
  ASSERT_TRUE(opened.stage_files({"a.txt"}).ok());
  auto id = opened.create_commit("Change a\r\nbody", std::string("Ada"), std::string("ada@x.invalid"));
  ASSERT_TRUE(id.ok()) << id.error().chain();
  EXPECT_EQ(id->size(), 40u);
  EXPECT_EQ(repo.head(), *id);
  EXPECT_EQ(repo.git("rev-parse", "HEAD~1"), first);
  EXPECT_EQ(repo.git("log", "-1", "--format=%an <%ae>|%cn <%ce>"),
            "Ada <ada@x.invalid>|Ada <ada@x.invalid>");
  EXPECT_EQ(repo.git("rev-parse", "--abbrev-ref", "HEAD"), "main");

  // Only a name: the configured identity is used for both.
  repo.write("a.txt", "3\n");
  ASSERT_TRUE(opened.stage_files({"a.txt"}).ok());
  ASSERT_TRUE(opened.create_commit("third", std::string("Ada"), std::nullopt).ok());
  EXPECT_EQ(repo.git("log", "-1", "--format=%an <%ae>"), "Velk Test <test@velk.invalid>");
}

TEST_F(Git2RepositoryTest, CreateCommitWithoutAnyCommitFails) {
  repo.write("a.txt", "1\n");
  Git2Repository opened = open_repo_ok(repo.path());
  ASSERT_TRUE(opened.stage_files({"a.txt"}).ok());
  auto refused = opened.create_commit("first", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Cannot commit: the repository has no commits yet; make the first commit with git");
}

// A one-parent commit in the middle of a merge would drop the other side and leave MERGE_HEAD.
TEST_F(Git2RepositoryTest, CreateCommitDuringAnUnfinishedMergeIsRefused) {
  repo.write("a.txt", "1\n");
  repo.commit("first");
  repo.branch("side");
  repo.checkout("side");
  repo.write("b.txt", "side\n");
  const std::string side = repo.commit("side");
  repo.checkout("main");
  repo.write("c.txt", "main\n");
  const std::string main_head = repo.commit("main");
  repo.git("merge", "--no-commit", "--no-ff", "side");
  ASSERT_TRUE(std::filesystem::exists(repo.path() / ".git" / "MERGE_HEAD"));

  Git2Repository opened = open_repo_ok(repo.path());
  auto refused = opened.create_commit("merge by hand", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Cannot commit: the repository is in the middle of a merge; finish or abort it first");
  EXPECT_EQ(repo.head(), main_head);
  EXPECT_TRUE(std::filesystem::exists(repo.path() / ".git" / "MERGE_HEAD"));
  EXPECT_NE(side, main_head);
}

}  // namespace
