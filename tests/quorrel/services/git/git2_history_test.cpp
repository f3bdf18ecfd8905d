// Tests of the git library wrapper's history: root commits, file versions, changed lines.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git2_fixture.hpp"
#include "quorrel/services/storage/encryption.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::git::git2_repository::ChangedRange;
using quorrel::services::git::git2_repository::Git2Repository;
using git2_test::Git2RepositoryTest;
using git2_test::numbered_lines;
using git2_test::open_repo_ok;

// Teammates derive the repository key from this commit, so every branch of one history must
// give the same one: branches from before a merged-in root, after it, and one whose first
// parents lead into the merged-in root.
TEST_F(Git2RepositoryTest, InitialCommitIsTheSameOnEveryBranchOfAHistoryWithSeveralRoots) {
  repo.write("host.txt", "host\n");
  const std::string host_root = repo.commit("host root");
  repo.write("host.txt", "host 2\n");
  repo.commit("host two");
  repo.branch("before-merge");
  repo.git("checkout", "-q", "--orphan", "lib");
  repo.git("rm", "-rqf", ".");
  repo.write("lib.txt", "lib\n");
  const std::string lib_root = repo.commit("lib root");
  repo.write("lib.txt", "lib 2\n");
  repo.commit("lib two");
  repo.checkout("main");
  repo.git("merge", "-q", "--allow-unrelated-histories", "--no-edit", "lib");
  repo.write("host.txt", "after\n");
  repo.commit("after the merge");
  repo.git("checkout", "-q", "-b", "lib-first", "lib");
  repo.git("merge", "-q", "--allow-unrelated-histories", "--no-edit", "before-merge");
  EXPECT_EQ(repo.git("rev-list", "--first-parent", "--max-parents=0", "HEAD"), lib_root);

  struct Case {
    std::string branch;
    std::string root;
  };
  const Case cases[] = {
      {"main", host_root}, {"before-merge", host_root}, {"lib-first", host_root},
      {"lib", lib_root},  // a history that holds only the other root
      {"main", host_root},
  };
  using quorrel::services::storage::encryption::EncryptionService;
  const auto host_key = EncryptionService::derive_repository_key(host_root, "github.com:team/app");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    repo.checkout(c.branch);
    auto initial = open_repo_ok(repo.path()).get_initial_commit();
    ASSERT_TRUE(initial.ok()) << initial.error().chain();
    EXPECT_EQ(*initial, c.root);
    EXPECT_EQ(EncryptionService::derive_repository_key(*initial, "github.com:team/app") == host_key,
              c.root == host_root);
  }
  // HEAD moving on keeps the answer.
  repo.checkout("main");
  repo.commit("later");
  EXPECT_EQ(*open_repo_ok(repo.path()).get_initial_commit(), host_root);
}

// A history with one root keeps the commit it always gave, merges and branches or not.
TEST_F(Git2RepositoryTest, InitialCommitOfASingleRootHistoryIsItsRoot) {
  const std::string root = repo.commit("root");
  repo.commit("two");
  repo.git("checkout", "-q", "-b", "side");
  repo.write("side.txt", "s\n");
  repo.commit("on side");
  repo.checkout("main");
  repo.write("main.txt", "m\n");
  repo.commit("on main");
  repo.git("merge", "-q", "--no-edit", "side");
  for (const std::string branch : {"main", "side"}) {
    SCOPED_TRACE(branch);
    repo.checkout(branch);
    EXPECT_EQ(repo.git("rev-list", "--max-parents=0", "HEAD"), root);
    EXPECT_EQ(*open_repo_ok(repo.path()).get_initial_commit(), root);
  }
}

TEST_F(Git2RepositoryTest, InitialCommitAndCommitsBetween) {
  const std::string c1 = repo.commit("one");
  const std::string c2 = repo.commit("two");
  const std::string c3 = repo.commit("three");
  Git2Repository opened = open_repo_ok(repo.path());
  EXPECT_EQ(*opened.get_initial_commit(), c1);

  auto between = opened.get_commits_between(c1, "HEAD");
  ASSERT_TRUE(between.ok());
  EXPECT_EQ(*between, (std::vector<std::string>{c3, c2}));
  EXPECT_TRUE(opened.get_commits_between("HEAD", c1)->empty());
  EXPECT_TRUE(opened.get_commits_between("HEAD~2", "HEAD~1").ok());
  EXPECT_FALSE(opened.get_commits_between("no-such-rev", "HEAD").ok());
  EXPECT_FALSE(opened.get_commits_between(c1, "no-such-rev").ok());
}

TEST_F(Git2RepositoryTest, FileFromCommit) {
  repo.write("src/a.txt", "one\r\ntwo\n");
  repo.write("bin.dat", std::string("\xff\xfe\x00", 3));
  const std::string c1 = repo.commit("first");
  repo.write("src/a.txt", "changed\n");
  repo.commit("second");
  Git2Repository opened = open_repo_ok(repo.path());

  EXPECT_EQ(*opened.get_file_from_commit(c1, "src/a.txt"), "one\r\ntwo\n");
  // A backslash is a byte of the name, no separator.
  EXPECT_FALSE(opened.get_file_from_commit("HEAD~1", "src\\a.txt").ok());
  EXPECT_EQ(*opened.get_file_from_commit("main", "src/a.txt"), "changed\n");

  struct Case {
    const char* rev;
    const char* path;
    const char* message;
  };
  const std::string tree_id = repo.git("rev-parse", "HEAD^{tree}");
  const Case cases[] = {
      {"nope", "src/a.txt", "Commit not found: nope"},
      {"HEAD", "src/missing.txt", "File not found in commit HEAD: src/missing.txt"},
      {"HEAD", "src", "Object is not a blob: src"},
      {"HEAD", "bin.dat", "File content is not valid UTF-8: bin.dat"},
  };
  for (const auto& c : cases) {
    auto r = opened.get_file_from_commit(c.rev, c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto not_commit = opened.get_file_from_commit(tree_id, "src/a.txt");
  ASSERT_FALSE(not_commit.ok());
  EXPECT_EQ(not_commit.error().message(), "Not a commit: " + tree_id);
}

TEST_F(Git2RepositoryTest, ChangedRanges) {
  repo.write("empty.txt", "");
  repo.write("long.txt", numbered_lines(1, 20));
  repo.write("short.txt", "a\nb\n");
  repo.write("indent.txt", "x\ny\n");
  const std::string root = repo.commit("root");
  Git2Repository opened = open_repo_ok(repo.path());

  auto root_ranges = opened.get_commit_changed_ranges(root);
  ASSERT_TRUE(root_ranges.ok()) << root_ranges.error().chain();
  EXPECT_EQ(*root_ranges, (std::vector<ChangedRange>{
                              {"indent.txt", 1, 2}, {"long.txt", 1, 20}, {"short.txt", 1, 2}}));

  // Lines 10 and 11 removed: three lines of context on each side, six lines of the new file.
  repo.write("long.txt", numbered_lines(1, 9) + numbered_lines(12, 20));
  repo.write("indent.txt", "    x\n\ty\n");
  repo.write("short.txt", "");
  const std::string second = repo.commit("second");
  auto ranges = opened.get_commit_changed_ranges(second);
  ASSERT_TRUE(ranges.ok());
  EXPECT_EQ(*ranges, (std::vector<ChangedRange>{{"long.txt", 7, 12}}));

  repo.remove("long.txt");
  const std::string third = repo.commit("delete");
  EXPECT_TRUE(opened.get_commit_changed_ranges(third)->empty());

  auto bad = opened.get_commit_changed_ranges("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Commit not found: nope");
}

TEST_F(Git2RepositoryTest, FilesChangedInLastDays) {
  repo.write("a.txt", "1\n");
  repo.write("b.txt", "1\n");
  repo.commit("first");
  repo.write("b.txt", "2\n");
  repo.remove("a.txt");
  repo.write("c/d.txt", "1\n");
  repo.commit("second");
  Git2Repository opened = open_repo_ok(repo.path());

  // The fixed commit dates lie in 2024: a window of a century holds them all.
  auto all = opened.files_changed_in_last_days(36500);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::set<std::string>{"a.txt", "b.txt", "c/d.txt"}));
  EXPECT_TRUE(opened.files_changed_in_last_days(0)->empty());
  EXPECT_TRUE(opened.files_changed_in_last_days(7)->empty());
  EXPECT_FALSE(opened.files_changed_in_last_days(std::numeric_limits<std::int64_t>::max()).ok());
  EXPECT_FALSE(opened.files_changed_in_last_days(std::numeric_limits<std::int64_t>::min()).ok());
}

}  // namespace
