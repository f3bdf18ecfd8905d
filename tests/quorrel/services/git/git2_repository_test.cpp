// Tests of the git library wrapper: opening, origins, staging, commits, branches, history.
#include "quorrel/services/git/git2_repository.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/storage/encryption.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::git::git2_repository::ChangedRange;
using quorrel::services::git::git2_repository::Git2Repository;

Git2Repository open_repo_ok(const fs::path& p) {
  auto repo = Git2Repository::open(p);
  if (!repo.ok()) throw std::runtime_error(repo.error().chain());
  return std::move(*repo);
}

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

class Git2RepositoryTest : public kit::HomeTest {
 protected:
  kit::GitRepo repo;
};

TEST_F(Git2RepositoryTest, OpensFromAnyPathInsideTheWorkingTree) {
  repo.write("src/deep/file.txt", "x\n");
  repo.commit("first");
  Git2Repository opened = open_repo_ok(repo.path() / "src" / "deep" / "file.txt");
  EXPECT_EQ(fs::canonical(opened.workspace_path()), fs::canonical(repo.path()));
  EXPECT_EQ(opened.cache_ttl(), std::chrono::milliseconds(5000));
}

TEST_F(Git2RepositoryTest, OpenOutsideAnyRepositoryFailsWithQuotedPath) {
  kit::TempDir outside;
  const fs::path missing = outside.path() / "no \"repo\" here";
  fs::create_directories(missing);
  auto opened = Git2Repository::open(missing);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "Failed to open repository at \"" + outside.path().string() + "/no \\\"repo\\\" here\"");
  EXPECT_NE(opened.error().cause(), nullptr);
}

TEST_F(Git2RepositoryTest, BareRepositoryAndLinkedWorktree) {
  repo.write("a.txt", "a\n");
  repo.commit("first");
  kit::GitRepo bare = repo.clone_bare();
  Git2Repository opened_bare = open_repo_ok(bare.path());
  EXPECT_EQ(fs::canonical(opened_bare.workspace_path()), fs::canonical(bare.path().parent_path()));

  kit::TempDir wt_parent;
  fs::path wt = repo.add_worktree(wt_parent.path() / "wt", "feature");
  Git2Repository opened_wt = open_repo_ok(wt);
  EXPECT_EQ(fs::canonical(opened_wt.workspace_path()), fs::canonical(wt));
  EXPECT_EQ(*opened_wt.get_current_branch(), "feature");
}

TEST_F(Git2RepositoryTest, OriginAddressNormalisation) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"git@HOST:OWNER/REPO.git", "HOST:OWNER/REPO"},
      {"git@HOST:OWNER/REPO", "HOST:OWNER/REPO"},
      {"git@HOST/OWNER/REPO.git", "HOST:OWNER/REPO"},
      {"ssh://git@HOST/OWNER/REPO.git", "HOST:OWNER/REPO"},
      {"ssh://USER@HOST:2222/OWNER/REPO.git", "HOST:2222/OWNER/REPO"},
      {"ssh://HOST/OWNER/REPO.git", "ssh://HOST/OWNER/REPO.git"},
      {"https://HOST/OWNER/REPO.git", "HOST:OWNER/REPO"},
      {"http://HOST/OWNER/REPO", "HOST:OWNER/REPO"},
      {"https://HOST/OWNER/REPO/", "HOST:OWNER/REPO/"},
      {"https://HOST/OWNER/REPO.git/", "HOST:OWNER/REPO.git/"},
      {"https://HOST", "https://HOST"},
      {"git@HOST", "git@HOST"},
      {"/path/to/REPO", "/path/to/REPO"},
      {"USER@HOST:OWNER/REPO", "USER@HOST:OWNER/REPO"},
      // Credentials never survive.
      {"https://USER@HOST:8443/OWNER/REPO.git", "HOST:8443:OWNER/REPO"},
      {"https://user:tok3n@HOST/OWNER/REPO.git", "HOST:OWNER/REPO"},
      {"https://user:tok3n@HOST", "https://HOST"},
  };
  repo.commit("first");
  for (const auto& c : cases) {
    repo.git("config", "remote.origin.url", c.url);
    EXPECT_EQ(open_repo_ok(repo.path()).get_remotes(), c.expected) << c.url;
  }
}

TEST_F(Git2RepositoryTest, RemotesWithoutOrigin) {
  repo.commit("first");
  repo.add_remote("upstream", "git@host:team/app.git");
  Git2Repository opened = open_repo_ok(repo.path());
  EXPECT_EQ(opened.get_remotes(), std::nullopt);

  auto raw = opened.get_raw_remote_url("upstream");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "git@host:team/app.git");
  auto missing = opened.get_raw_remote_url("origin");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("Remote 'origin' not found: "))
      << missing.error().message();
}

// The origin is read as git itself reads it, url.<base>.insteadOf applied.
TEST_F(Git2RepositoryTest, RemoteUrlsFollowInsteadOfAsGitDoes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;  // key, value
    const char* url;
  };
  const Case cases[] = {
      {"no rewrite", {}, "git@host:team/app.git"},
      {"a rewrite", {{"url.https://Host.example/.insteadOf", "gh:"}}, "gh:team/app.git"},
      {"longest prefix wins",
       {{"url.https://short/.insteadOf", "gh:"}, {"url.https://long/x/.insteadOf", "gh:team/"}},
       "gh:team/app.git"},
      {"no prefix of the URL", {{"url.https://other/.insteadOf", "zz:"}}, "gh:team/app.git"},
      {"push rewrites leave the fetch URL", {{"url.https://push/.pushInsteadOf", "gh:"}},
       "gh:team/app.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::GitRepo fresh;
    fresh.commit("first");
    fresh.add_remote("origin", c.url);
    for (const auto& [key, value] : c.config) fresh.git("config", "--add", key, value);
    std::string expected = fresh.git("remote", "get-url", "origin");
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();

    Git2Repository opened = open_repo_ok(fresh.path());
    auto raw = opened.get_raw_remote_url("origin");
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    EXPECT_EQ(*raw, expected);
  }
}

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
  auto staged = opened.stage_files({"keep.txt", "gone.txt", "dir\\nested.txt", "never-existed.txt",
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

TEST_F(Git2RepositoryTest, DefaultBranchRules) {

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    std::optional<std::string> expected;
    std::string checkout;
    bool on_default;
  };
  const Case cases[] = {
      {"origin HEAD wins over main",
       {{"update-ref", "refs/remotes/origin/develop", "HEAD"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"}},
       "develop", "main", false},
      {"nested origin HEAD target",
       {{"update-ref", "refs/remotes/origin/feature/x", "HEAD"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/feature/x"}},
       "x", "main", false},
      {"local main", {}, "main", "main", true},
      {"only master", {{"branch", "-m", "main", "master"}}, "master", "master", true},
      {"remote master only",
       {{"branch", "-m", "main", "trunk"}, {"update-ref", "refs/remotes/origin/master", "HEAD"}},
       "master", "trunk", false},
      {"nothing known", {{"branch", "-m", "main", "trunk"}}, std::nullopt, "trunk", false},
  };
  for (const auto& c : cases) {
    kit::GitRepo plain;
    plain.commit("first");
    for (const auto& args : c.setup) plain.git(args);
    plain.git("checkout", "-q", c.checkout);
    Git2Repository opened = open_repo_ok(plain.path());
    EXPECT_EQ(opened.default_branch(), c.expected) << c.name;
    EXPECT_EQ(opened.is_on_default_branch(), c.on_default) << c.name;
  }
}

TEST_F(Git2RepositoryTest, NoDefaultBranchMeansNeverOnIt) {
  repo.commit("first");
  repo.git("branch", "-m", "main", "trunk");
  repo.branch("other");
  Git2Repository opened = open_repo_ok(repo.path());
  EXPECT_FALSE(opened.default_branch().has_value());
  for (const char* b : {"trunk", "other"}) {
    repo.checkout(b);
    EXPECT_FALSE(opened.is_on_default_branch()) << b;
  }
}

TEST_F(Git2RepositoryTest, BranchesAndDetachedHead) {
  const std::string first = repo.commit("first");
  repo.branch("feature");
  repo.branch("fix/one");
  Git2Repository opened = open_repo_ok(repo.path());
  auto branches = opened.get_branches();
  ASSERT_TRUE(branches.ok());
  EXPECT_EQ(branches->current, "main");
  EXPECT_EQ(std::set<std::string>(branches->branches.begin(), branches->branches.end()),
            (std::set<std::string>{"feature", "fix/one", "main"}));

  repo.git("checkout", "-q", "--detach", first);
  EXPECT_EQ(*opened.get_current_branch(), "HEAD");
}

TEST_F(Git2RepositoryTest, EmptyRepository) {
  Git2Repository opened = open_repo_ok(repo.path());
  auto branch = opened.get_current_branch();
  ASSERT_FALSE(branch.ok());
  EXPECT_EQ(branch.error().message(), "Failed to get HEAD reference");
  EXPECT_FALSE(opened.get_branches().ok());
  auto initial = opened.get_initial_commit();
  ASSERT_FALSE(initial.ok());
  EXPECT_EQ(initial.error().message(), "Failed to push HEAD to revwalk");
  EXPECT_FALSE(opened.get_current_commit().ok());
}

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

TEST_F(Git2RepositoryTest, CurrentCommitIsCachedPerValue) {
  const std::string first = repo.commit("first");
  Git2Repository opened = open_repo_ok(repo.path());
  EXPECT_EQ(*opened.get_current_commit(), first);
  const std::string second = repo.commit("second");
  EXPECT_EQ(*opened.get_current_commit(), first);  // answered from the value's cache
  EXPECT_EQ(*open_repo_ok(repo.path()).get_current_commit(), second);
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
  EXPECT_EQ(*opened.get_file_from_commit("HEAD~1", "src\\a.txt"), "one\r\ntwo\n");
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

TEST_F(Git2RepositoryTest, CommitInfo) {
  repo.write("a.txt", "1\n");
  const std::string c1 = repo.commit("Subject line\n\nBody text");
  Git2Repository opened = open_repo_ok(repo.path());
  auto info = opened.get_commit_info(c1);
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_EQ(*info, (std::map<std::string, std::string>{
                       {"hash", c1},
                       {"author", "Velk Test"},
                       {"author_email", "test@velk.invalid"},
                       {"author_date", "2024-01-01T00:00:00+00:00"},
                       {"committer", "Velk Test"},
                       {"commit_date", "2024-01-01T00:00:00+00:00"},
                       {"message", "Subject line\n\nBody text\n"},
                   }));
  // An abbreviated id names no commit here: only full ids are looked up.
  auto short_id = opened.get_commit_info(c1.substr(0, 12));
  ASSERT_FALSE(short_id.ok());
  EXPECT_EQ(short_id.error().message(), "Commit not found: " + c1.substr(0, 12));

  for (const std::string& bad : {std::string("zz"), std::string(""), std::string("HEAD")}) {
    auto r = opened.get_commit_info(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid commit hash: " + bad);
  }
  auto missing = opened.get_commit_info(std::string(40, 'a'));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Commit not found: " + std::string(40, 'a'));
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

TEST_F(Git2RepositoryTest, ShallowMarker) {
  repo.commit("one");
  repo.commit("two");
  kit::GitRepo bare = repo.clone_bare();
  kit::TempDir dir;
  const fs::path full = dir.path() / "full";
  const fs::path shallow = dir.path() / "shallow";
  repo.git("clone", "-q", "file://" + bare.path().string(), full.string());
  repo.git("clone", "-q", "--depth", "1", "file://" + bare.path().string(), shallow.string());

  EXPECT_FALSE(open_repo_ok(full).is_shallow());
  EXPECT_TRUE(open_repo_ok(shallow).is_shallow());

  // A linked worktree of a shallow clone shares the clone's incomplete history.
  kit::GitRepo shallow_repo = kit::GitRepo::init(shallow);
  const fs::path wt = shallow_repo.add_worktree(dir.path() / "wt", "side");
  EXPECT_TRUE(open_repo_ok(wt).is_shallow());
}

}  // namespace
