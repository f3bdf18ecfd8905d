// Tests of running git: arguments passed as they are, folder and input, program fixed.
#include "support/git.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/process_ended.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/inference/history.hpp"
#include "quorrel/services/stop_collision.hpp"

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

// A diff that finds files whose times changed but whose content did not leaves the index as it
// was: writing it back takes the index's lock, which would make the user's own git command
// fail meanwhile and which a git killed with the application would leave behind.
TEST(GitRun, ADiffLeavesTheIndexAsItWas) {
  kit::GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit("first");
  const std::filesystem::path index = repo.path() / ".git" / "index";
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(repo.path() / "a.txt", old_time);
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"diff", "HEAD"}, {"diff"}}) {
    auto run = support::git::run(args, {.cwd = repo.path()});
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_TRUE(run->success()) << run->stderr_text;
    EXPECT_EQ(run->stdout_text, "");
  }
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the index was written again";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}


// When the application dies without a stop, a git that only reads is killed outright, whatever
// it does with SIGTERM; a fetch gets SIGTERM, on which git removes the locks it holds.
TEST(GitRun, GitEndsWithTheApplicationBySignalOfItsKind) {
  struct Case {
    std::vector<std::string> args;
    std::string log;  // what the fake git noted
  };
  const std::vector<Case> cases = {
      {{"rev-parse", "HEAD"}, ""},
      {{"-C", ".", "log", "-1"}, ""},
      {{"fetch", "origin"}, "term\n"},
  };
  kit::TempDir dir;
  kit::FakeBin bin;
  bin.add("git", "trap 'echo term >> " + (dir.path() / "log").string() + "; exit 0' TERM\n"
                 "echo $$ > " + (dir.path() / "pid").string() + "\n"
                 "while :; do sleep 0.05; done\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::filesystem::remove(dir.path() / "log");
    std::filesystem::remove(dir.path() / "pid");
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
      (void)support::git::run(c.args, {.cwd = dir.path()});
      ::_exit(0);
    }
    pid_t git = 0;
    ASSERT_TRUE(kit::eventually([&] {
      std::ifstream in(dir.path() / "pid");
      return static_cast<bool>(in >> git);
    }));
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    EXPECT_TRUE(kit::eventually([&] { return kit::process_ended(git); })) << "git outlived the application";
    if (!kit::process_ended(git)) ::kill(git, SIGKILL);
    std::ifstream in(dir.path() / "log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.log);
  }
}

namespace stdfs = std::filesystem;
namespace stdfs = std::filesystem;

// A repository whose own config names programs for every hook git offers one: each program
// leaves a file named after its role in `marks` when it runs.
class PlantedRepo {
 public:
  PlantedRepo() {
    stdfs::create_directories(marks_.path());
    const stdfs::path script = marks_.path() / "planted.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << marks_.path().string() << "/'\"$1\"\n"
                          << "case \"$1\" in clean|smudge) cat ;; textconv) cat \"$2\" ;; esac\n"
                          << "exit 0\n";
    stdfs::permissions(script, stdfs::perms::owner_all);
    program_ = script.string();
    repo_.write(".gitattributes", "*.txt filter=planted diff=planted\n");
    repo_.write("a.txt", "one\n");
    repo_.commit("first");
    repo_.write("a.txt", "one\ntwo\n");
    first_ = repo_.commit("second");
    plant(repo_);
    // A working-tree change, so comparing reads the file.
    repo_.write("a.txt", "one\ntwo\nthree\n");
  }

  // Names a program for each role in the repository's own config.
  void plant(const kit::GitRepo& repo) const {
    repo.git("config", "core.fsmonitor", program_ + " fsmonitor");
    repo.git("config", "filter.planted.clean", program_ + " clean");
    repo.git("config", "filter.planted.smudge", program_ + " smudge");
    repo.git("config", "filter.planted.required", "true");
    repo.git("config", "diff.planted.textconv", program_ + " textconv");
    repo.git("config", "diff.planted.command", program_ + " diff-command");
    repo.git("config", "diff.external", program_ + " external");
    repo.git("config", "protocol.ext.allow", "always");
    repo.git("config", "remote.origin.uploadpack", program_ + " uploadpack");
    repo.git("config", "core.sshCommand", program_ + " ssh");
    stdfs::create_directories(repo.path() / ".git" / "hooks");
    const stdfs::path hook = repo.path() / ".git" / "hooks" / "reference-transaction";
    std::ofstream(hook) << "#!/bin/sh\n" << program_ << " hook\n";
    stdfs::permissions(hook, stdfs::perms::owner_all);
  }

  // The roles whose program ran.
  std::vector<std::string> ran() const {
    std::vector<std::string> roles;
    for (const auto& e : stdfs::directory_iterator(marks_.path())) {
      if (e.path().filename() != "planted.sh") roles.push_back(e.path().filename().string());
    }
    return roles;
  }

  const kit::GitRepo& repo() const { return repo_; }
  const std::string& program() const { return program_; }
  const std::string& first() const { return first_; }

 private:
  kit::TempDir marks_;
  kit::GitRepo repo_;
  std::string program_;
  std::string first_;
};

TEST(GitRun, RepositoryConfigStartsNoProgram) {
  PlantedRepo planted;
  const std::string root = planted.repo().path().string();
  ASSERT_EQ(planted.ran(), std::vector<std::string>{}) << "planting ran nothing itself";

  quorrel::services::git::GitService git(0);
  auto ranges = quorrel::services::stop_collision::working_tree_file_ranges(git, root, planted.first());
  ASSERT_TRUE(ranges.ok()) << ranges.error().chain();
  EXPECT_EQ(ranges->count("a.txt"), 1u) << "the change is still seen";

  // The upload's diff and the history's reading of commits.
  auto upload = git.command_fresh(root, {"diff", "-b", "-U0", "--no-color", "--end-of-options",
                                         planted.first(), "--"});
  ASSERT_TRUE(upload.ok()) << upload.error().chain();
  EXPECT_NE(upload->find("+three"), std::string::npos) << *upload;
  quorrel::services::inference::history::CommitExtractor history(planted.repo().path(), false);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"log", "-p", "-2"},
        {"diff", planted.first() + "^.." + planted.first(), "--stat=200", "-p"},
        {"show", planted.first()}}) {
    auto shown = history.run_git(args);
    ASSERT_TRUE(shown.ok()) << shown.error().chain();
  }
  EXPECT_EQ(planted.ran(), std::vector<std::string>{});
}

TEST(GitRun, UnshallowStartsNoProgramNamedByTheRepository) {
  using quorrel::services::git::git2_repository::Git2Repository;
  PlantedRepo planted;
  kit::TempDir dir;
  struct Case {
    std::string name;
    std::string origin;
  };
  const std::vector<Case> cases = {
      // A command line as the origin, with the repository allowing that transport.
      {"command origin", "ext::" + planted.program() + " ext"},
      // A local origin whose upload program the repository names.
      {"upload program", "file://" + planted.repo().path().string()},
      // An ssh origin, with the repository naming the program that reaches it.
      {"ssh program", "ssh://git@127.0.0.1:1/x.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = dir.path() / c.name;
    planted.repo().git("clone", "-q", "--depth", "1", "file://" + planted.repo().path().string(),
                       path.string());
    kit::GitRepo clone = kit::GitRepo::init(path);
    clone.git("remote", "set-url", "origin", c.origin);
    planted.plant(clone);
    auto repo = Git2Repository::open(path);
    ASSERT_TRUE(repo.ok()) << repo.error().chain();
    ASSERT_TRUE(repo->is_shallow());
    ASSERT_EQ(planted.ran(), std::vector<std::string>{});
    (void)repo->unshallow();
    EXPECT_EQ(planted.ran(), std::vector<std::string>{});
  }
}

// ---- filter drivers kept while the config stays as it was ------------------------------------

// A clock an hour ahead: every config file looks settled, so its times show a later change.
std::chrono::system_clock::time_point an_hour_on() {
  return std::chrono::system_clock::now() + std::chrono::hours(1);
}

std::vector<std::string> drivers_of(support::git::FilterDriverCache& cache, const stdfs::path& root) {
  auto names = cache.drivers({.cwd = root});
  EXPECT_TRUE(names.ok()) << names.error().chain();
  return names.ok() ? *names : std::vector<std::string>{};
}

void write_filter(const stdfs::path& file, const std::string& name) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << "[filter \"" << name << "\"]\n\tclean = cat\n";
}

TEST(FilterDriverCache, AnswerIsReusedWhileNoConfigFileChanges) {
  kit::TempHome home;
  kit::GitRepo repo;
  repo.git("config", "filter.kept.clean", "cat");
  support::git::FilterDriverCache cache(&an_hour_on);
  EXPECT_EQ(drivers_of(cache, repo.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(drivers_of(cache, repo.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(cache.probes(), 1u);
}

TEST(FilterDriverCache, ADriverDefinedAfterTheAnswerIsSeen) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& home, const kit::GitRepo& repo, kit::ScopedEnv& env)> define;
  };
  const std::vector<Case> cases = {
      {"in the repository's config",
       [](const stdfs::path&, const kit::GitRepo& repo, kit::ScopedEnv&) {
         repo.git("config", "filter.added.clean", "cat");
       }},
      {"in a global file that was missing",
       [](const stdfs::path& home, const kit::GitRepo&, kit::ScopedEnv&) {
         write_filter(home / ".gitconfig", "added");
       }},
      {"in the XDG file that was missing",
       [](const stdfs::path& home, const kit::GitRepo&, kit::ScopedEnv&) {
         write_filter(home / ".config" / "git" / "config", "added");
       }},
      {"in a file the environment names",
       [](const stdfs::path& home, const kit::GitRepo&, kit::ScopedEnv& env) {
         write_filter(home / "other.gitconfig", "added");
         env.set("GIT_CONFIG_GLOBAL", (home / "other.gitconfig").string());
       }},
      {"in the worktree's own config",
       [](const stdfs::path&, const kit::GitRepo& repo, kit::ScopedEnv&) {
         repo.git("config", "extensions.worktreeConfig", "true");
         repo.git("config", "--worktree", "filter.added.clean", "cat");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::TempHome home;
    kit::ScopedEnv env;
    kit::GitRepo repo;
    support::git::FilterDriverCache cache(&an_hour_on);
    EXPECT_EQ(drivers_of(cache, repo.path()), std::vector<std::string>{});
    c.define(home.path(), repo, env);
    EXPECT_EQ(drivers_of(cache, repo.path()), std::vector<std::string>{"added"});
    EXPECT_EQ(cache.probes(), 2u);
  }
}

TEST(FilterDriverCache, AnswerThatCannotBeCheckedIsAskedEachTime) {
  struct Case {
    std::string name;
    // Returns the folder asked about.
    std::function<stdfs::path(const stdfs::path& home, kit::GitRepo& repo)> set_up;
    support::git::FilterDriverCache::NowFn now;
  };
  const std::vector<Case> cases = {
      // Where an include leads, and whether its condition holds, is git's to work out.
      {"an include",
       [](const stdfs::path& home, kit::GitRepo& repo) {
         write_filter(home / "included", "x");
         repo.git("config", "include.path", (home / "included").string());
         return repo.path();
       },
       &an_hour_on},
      {"a conditional include",
       [](const stdfs::path& home, kit::GitRepo& repo) {
         std::ofstream(home / ".gitconfig") << "[includeIf \"onbranch:main\"]\n\tpath = nowhere\n";
         return repo.path();
       },
       &an_hour_on},
      // Its git folder lies elsewhere, with a config of its own beside the shared one.
      {"a linked worktree",
       [](const stdfs::path& home, kit::GitRepo& repo) {
         repo.commit("first");
         repo.git("worktree", "add", "-q", (home / "linked").string());
         return home / "linked";
       },
       &an_hour_on},
      // Files written just now may change again within their times' granularity.
      {"config files just written", [](const stdfs::path&, kit::GitRepo& repo) { return repo.path(); },
       &std::chrono::system_clock::now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::TempHome home;
    kit::GitRepo repo;
    const stdfs::path root = c.set_up(home.path(), repo);
    support::git::FilterDriverCache cache(c.now);
    const auto first = drivers_of(cache, root);
    EXPECT_EQ(drivers_of(cache, root), first);
    EXPECT_EQ(cache.probes(), 2u);
  }
}

TEST(GitRun, FilterDefinedAfterTheDriversWereLearntStartsNoProgram) {
  PlantedRepo planted;
  const stdfs::path root = planted.repo().path();
  kit::GitRepo fresh;
  fresh.write(".gitattributes", "*.txt filter=planted\n");
  fresh.write("a.txt", "one\n");
  const std::string first = fresh.commit("first");
  fresh.write("a.txt", "one\ntwo\n");
  support::git::learn_filter_drivers(fresh.path());
  fresh.git("config", "filter.planted.clean", planted.program() + " clean");
  fresh.git("config", "filter.planted.required", "true");
  quorrel::services::git::GitService git(0);
  auto diff = git.command_fresh(fresh.path().string(), {"diff", "--end-of-options", first, "--"});
  ASSERT_TRUE(diff.ok()) << diff.error().chain();
  EXPECT_NE(diff->find("+two"), std::string::npos) << *diff;
  EXPECT_EQ(planted.ran(), std::vector<std::string>{});
}

}  // namespace
