// Tests of the git runner: output cache per folder and arguments, exit codes, bad revisions.
#include "quorrel/services/git/git_service.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"

namespace {

using quorrel::services::git::check_revision_arg;
using quorrel::services::git::GitService;
using Clock = GitService::Clock;

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  GitService::NowFn fn() {
    return [this] { return now; };
  }
};

class GitServiceTest : public kit::HomeTest {
 protected:
  GitServiceTest() { repo.commit("first"); }

  std::string folder() const { return repo.path().string(); }

  kit::GitRepo repo;
  ManualClock clock;
  GitService git{5000, clock.fn()};
};

TEST_F(GitServiceTest, RepeatsAreAnsweredFromCacheUntilTheEntryIsStale) {
  const std::vector<std::string> status = {"status", "--porcelain"};
  EXPECT_EQ(*git.command(folder(), status), "");
  repo.write("new.txt", "x");

  clock.now += std::chrono::milliseconds(4999);
  EXPECT_EQ(*git.command(folder(), status), "") << "a 4999 ms old entry still answers";

  clock.now += std::chrono::milliseconds(1);
  EXPECT_EQ(*git.command(folder(), status), "?? new.txt\n") << "at 5000 ms the entry is stale";

  // The rerun replaced the entry and its instant.
  repo.remove("new.txt");
  clock.now += std::chrono::milliseconds(10);
  EXPECT_EQ(*git.command(folder(), status), "?? new.txt\n");
}

TEST_F(GitServiceTest, EntriesAreKeptPerFolderAndArgumentVector) {
  kit::GitRepo other;
  other.commit("first");
  other.write("other.txt", "x");
  const std::vector<std::string> status = {"status", "--porcelain"};
  EXPECT_EQ(*git.command(folder(), status), "");
  EXPECT_EQ(*git.command(other.path().string(), status), "?? other.txt\n");

  repo.write("late.txt", "x");
  // Same run with a leading "git": its own entry, so git runs again.
  EXPECT_EQ(*git.command(folder(), {"git", "status", "--porcelain"}), "?? late.txt\n");
  EXPECT_EQ(*git.command(folder(), status), "");
}

// Every folder and command once, as a long session of switching projects runs them: stale
// outputs go when a new one is stored, so the cache holds only what may still answer.
TEST_F(GitServiceTest, StaleOutputsDoNotAccumulate) {
  kit::GitRepo other;
  other.commit("first");
  for (int i = 0; i < 4; ++i) {
    const std::string f = i % 2 == 0 ? folder() : other.path().string();
    ASSERT_TRUE(git.command(f, {"log", "-1", "--format=%H", "--skip=" + std::to_string(i)}).ok());
    clock.now += std::chrono::milliseconds(2000);
  }
  // Stored at 0, 2, 4 and 6 s, now 8 s: the last two are younger than 5 s.
  ASSERT_TRUE(git.command(folder(), {"status", "--porcelain"}).ok());
  EXPECT_EQ(git.cached_outputs(), 3u);
  clock.now += std::chrono::milliseconds(5000);
  ASSERT_TRUE(git.command(other.path().string(), {"status", "--porcelain"}).ok());
  EXPECT_EQ(git.cached_outputs(), 1u);
}

TEST_F(GitServiceTest, ClearCacheForgetsEverything) {
  const std::vector<std::string> status = {"status", "--porcelain"};
  EXPECT_EQ(*git.command(folder(), status), "");
  repo.write("new.txt", "x");
  git.clear_cache();
  EXPECT_EQ(*git.command(folder(), status), "?? new.txt\n");
}

TEST_F(GitServiceTest, ArgumentsAreNeverSplitOrTrimmed) {
  auto log = git.command(folder(), {"log", "-1", "--format=%s | a \"b\"  c"});
  ASSERT_TRUE(log.ok()) << log.error().chain();
  EXPECT_EQ(*log, "first | a \"b\"  c\n");
  // A lone "git" runs git with no arguments, which prints usage and exits 1.
  auto bare = git.command(folder(), {"git"});
  EXPECT_FALSE(bare.ok());
}

TEST_F(GitServiceTest, ExitCodeDecidesSuccess) {
  repo.write("a.txt", "one\n");
  repo.write("b.txt", "two\n");
  const std::vector<std::string> diff = {"diff", "--no-index", "--no-color", "a.txt", "b.txt"};

  // Differences are reported through exit code 1: a failure unless the caller accepts it.
  auto refused = git.command(folder(), diff);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Git command failed with exit code 1: diff --no-index --no-color a.txt b.txt");

  auto accepted = git.command(folder(), diff, {0, 1});
  ASSERT_TRUE(accepted.ok());
  EXPECT_NE(accepted->find("-one\n+two\n"), std::string::npos);

  // A cached output of exit code 1 does not answer a caller that accepts only 0.
  EXPECT_FALSE(git.command(folder(), diff).ok());

  auto bad_rev = git.command(folder(), {"rev-parse", "--verify", "no-such-branch"});
  ASSERT_FALSE(bad_rev.ok());
  EXPECT_EQ(bad_rev.error().message(), "Git command failed: fatal: Needed a single revision\n");
}

TEST_F(GitServiceTest, FailuresAreNotCached) {
  const std::vector<std::string> show = {"show", "--format=%s", "-s", "later"};
  EXPECT_FALSE(git.command(folder(), show).ok());
  repo.git("tag", "later");
  EXPECT_EQ(*git.command(folder(), show), "first\n");
}

// Every failure says why: git missing, a folder that is not there, a signal, a hung child.
TEST_F(GitServiceTest, FailuresSayWhy) {
  kit::TempDir dir;
  auto missing_folder = git.command((dir.path() / "missing").string(), {"status"});
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.error().message().rfind("Failed to execute git command: status: failed to run git: ", 0), 0u)
      << missing_folder.error().message();

  {
    kit::ScopedEnv env;
    env.set("PATH", dir.path().string());
    auto no_git = git.command(folder(), {"status", "--short"});
    ASSERT_FALSE(no_git.ok());
    EXPECT_EQ(no_git.error().message(), "Failed to execute git command: status --short: git was not found on PATH");
  }

  kit::FakeBin bin;
  bin.add("git", "kill -9 $$\n");
  auto killed = git.command(folder(), {"diff"});
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().message(), "Git command was killed by signal 9 (Killed): diff");

  // A child that never ends (a filter waiting for a helper that is not there) is stopped.
  bin.add("git", "exec sleep 600\n");
  GitService hasty(0);
  hasty.set_child_timeout(std::chrono::milliseconds(300));
  auto hung = hasty.command(folder(), {"diff", "HEAD"});
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message(), "Git command timed out after 300 ms: diff HEAD");
}

// A streamed command hands its reader git's output of that command alone, not that of the
// config questions asked before a diff; a reader that refuses more stops git and fails the run.
TEST_F(GitServiceTest, StreamedOutputIsTheCommandsAlone) {
  repo.write("a.txt", "one\n");
  const std::string head = repo.commit("a");
  repo.write("a.txt", "two\n");
  const std::vector<std::string> diff = {"diff", "--no-color", head, "--"};
  std::string streamed;
  auto ran = git.command_streamed(folder(), diff, [&](std::string_view bytes) {
    streamed.append(bytes);
    return true;
  });
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(streamed, *git.command_fresh(folder(), diff));
  EXPECT_EQ(streamed.rfind("diff --git a/a.txt b/a.txt\n", 0), 0u);

  auto stopped = git.command_streamed(folder(), diff, [](std::string_view) { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message().rfind("Git command stopped: ", 0), 0u) << stopped.error().message();
}

TEST(CheckRevisionArg, RefusesOptionLikeAndControlText) {
  for (const char* ok : {"main", "HEAD~2", "feature/x", "a1b2c3", "v1.0-rc"}) {
    EXPECT_TRUE(check_revision_arg(ok).ok()) << ok;
  }
  for (const std::string& bad : {std::string(""), std::string("-x"), std::string("--output=/tmp/f"),
                                std::string("main\n--all"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(check_revision_arg(bad).ok()) << bad;
  }
}

}  // namespace
