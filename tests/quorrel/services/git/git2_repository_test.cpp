// Tests of the git library wrapper: opening, origins, branches, the current commit.
#include "quorrel/services/git/git2_repository.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git2_fixture.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::git::git2_repository::Git2Repository;

using git2_test::Git2RepositoryTest;
using git2_test::open_repo_ok;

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
      {"ssh://HOST/OWNER/REPO.git", "HOST:OWNER/REPO"},
      {"https://HOST/OWNER/REPO.git", "HOST:OWNER/REPO"},
      {"http://HOST/OWNER/REPO", "HOST:OWNER/REPO"},
      {"https://HOST/OWNER/REPO/", "HOST:OWNER/REPO/"},
      {"https://HOST/OWNER/REPO.git/", "HOST:OWNER/REPO.git/"},
      {"https://HOST", "https://HOST"},
      {"git@HOST", "HOST"},
      {"/path/to/REPO", "/path/to/REPO"},
      {"HOST:OWNER/REPO.git", "HOST:OWNER/REPO"},
      // Credentials and user names never survive.
      {"USER@HOST:OWNER/REPO", "HOST:OWNER/REPO"},
      {"alice@HOST:OWNER/REPO.git", "HOST:OWNER/REPO"},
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

TEST_F(Git2RepositoryTest, CurrentCommitIsCachedPerValue) {
  const std::string first = repo.commit("first");
  Git2Repository opened = open_repo_ok(repo.path());
  EXPECT_EQ(*opened.get_current_commit(), first);
  const std::string second = repo.commit("second");
  EXPECT_EQ(*opened.get_current_commit(), first);  // answered from the value's cache
  EXPECT_EQ(*open_repo_ok(repo.path()).get_current_commit(), second);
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
