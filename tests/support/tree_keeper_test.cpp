// Tests of the keeper of a child's process tree: what ends the tree, how, and how the keeper
// itself ends.
#include "support/tree_keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/eventually.hpp"
#include "kit/process_ended.hpp"
#include "kit/temp_dir.hpp"

namespace keeper_test {
namespace {

namespace fs = std::filesystem;
namespace process = support::process;


std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TreeKeeper : public ::testing::Test {
 protected:
  // A program that starts a tree and then runs `rest`: a child in its group and one in a
  // session of its own, both of which either ignore SIGTERM (noting it) or end on it.
  std::string tree_program(bool stubborn, const std::string& rest) const {
    const std::string d = dir.path().string();
    std::ofstream(dir.path() / "child.sh") << "trap 'echo term >> " << d << "/$1.log" << (stubborn ? "" : "; exit 0")
                                           << "' TERM\necho $$ > " << d << "/$1.pid\n"
                                           << "while :; do sleep 0.05; done\n";
    return "sh " + d + "/child.sh in_group &\n"
           "setsid sh " + d + "/child.sh escaped &\n"
           "echo $$ > " + d + "/program.pid\n"
           "while [ ! -s " + d + "/in_group.pid ] || [ ! -s " + d + "/escaped.pid ]; do sleep 0.01; done\n"
           "echo started > " + d + "/started\n" + rest;
  }

  // Runs the keeper with `sh -c script` in a forked copy of this program; its pid.
  static pid_t start_keeper(const std::string& script, int out_fd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
      ::dup2(null_fd, 2);
      char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
      process::keep_tree("/bin/sh", argv);
    }
    return pid;
  }

  std::vector<pid_t> tree() const {
    std::vector<pid_t> pids;
    for (const char* name : {"program", "in_group", "escaped"}) {
      pids.push_back(std::stoi(read_file(dir.path() / (std::string(name) + ".pid"))));
    }
    return pids;
  }

  bool started() const {
    return kit::eventually([&] { return fs::exists(dir.path() / "started"); });
  }

  // Waits for the keeper's end; its wait status.
  static std::optional<int> end_of(pid_t keeper) {
    int status = 0;
    if (!kit::eventually([&] { return ::waitpid(keeper, &status, WNOHANG) == keeper; })) {
      ::kill(keeper, SIGKILL);
      ::waitpid(keeper, nullptr, 0);
      return std::nullopt;
    }
    return status;
  }

  void expect_tree_gone() const {
    for (const pid_t pid : tree()) {
      EXPECT_TRUE(kit::eventually([&] { return kit::process_ended(pid); })) << pid << " outlived its keeper";
      if (!kit::process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }

  kit::TempDir dir;
};

TEST_F(TreeKeeper, EndsTheWholeTreeWhenAskedTermFirstOrAtOnce) {
  struct Case {
    int sig;
    bool stubborn;
    bool term_first;     // the tree got SIGTERM before anything else
    int program_signal;  // what ended the program, and so the keeper
  };
  const std::vector<Case> cases = {
      {SIGTERM, true, true, SIGTERM}, {SIGHUP, false, true, SIGTERM}, {SIGQUIT, false, true, SIGTERM},
      {SIGINT, false, true, SIGTERM}, {SIGUSR1, true, false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    const pid_t keeper = start_keeper(tree_program(c.stubborn, "exec sleep 1000\n"));
    ASSERT_TRUE(started());
    ::kill(keeper, c.sig);
    const auto status = end_of(keeper);
    ASSERT_TRUE(status.has_value()) << "the keeper did not end";
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), c.program_signal);
    expect_tree_gone();
    // The one in a session of its own was reached as well, and asked first when asked at all.
    EXPECT_EQ(read_file(dir.path() / "escaped.log"), c.term_first ? "term\n" : "");
  }
}

// A stopped process takes SIGTERM only once it runs again: it is let go on, and ends on it.
TEST_F(TreeKeeper, LetsAStoppedProcessEndOnSigterm) {
  // It stops itself, with nothing of its own under way (stopped while it starts a command, its
  // shell would wait for that command instead).
  const std::string d = dir.path().string();
  const pid_t keeper = start_keeper("setsid sh -c 'trap \"echo term >> " + d + "/stopped.log; exit 0\" TERM; echo $$ > " +
                                    d + "/stopped.pid; kill -STOP $$; exit 0' &\nexec sleep 1000\n");
  pid_t stopped = 0;
  ASSERT_TRUE(kit::eventually([&] {
    std::ifstream(dir.path() / "stopped.pid") >> stopped;
    if (stopped <= 0) return false;
    const std::string stat = read_file("/proc/" + std::to_string(stopped) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  }));
  ::kill(keeper, SIGTERM);
  ASSERT_TRUE(end_of(keeper).has_value()) << "the keeper did not end";
  EXPECT_TRUE(kit::eventually([&] { return kit::process_ended(stopped); }));
  EXPECT_EQ(read_file(dir.path() / "stopped.log"), "term\n");
}

TEST_F(TreeKeeper, EndsTheTreeWhenTheApplicationDies) {
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      // As the application starts it: the keeper is told of its parent's death.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string script = tree_program(true, "exec sleep 1000\n");
      char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
      process::keep_tree("/bin/sh", argv);
    }
    for (;;) ::pause();
  }
  ASSERT_TRUE(started());
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  expect_tree_gone();
  EXPECT_EQ(read_file(dir.path() / "escaped.log"), "term\n");
}

TEST_F(TreeKeeper, EndsAsTheProgramDidAndTakesWhatItLeftBehind) {
  struct Case {
    std::string end;
    bool exited;
    int code;  // exit status, or the signal
  };
  const std::vector<Case> cases = {
      {"exit 3\n", true, 3},
      {"exit 0\n", true, 0},
      {"ulimit -c 0; kill -SEGV $$\n", false, SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    const pid_t keeper = start_keeper(tree_program(false, c.end));
    ASSERT_TRUE(started());
    const auto status = end_of(keeper);
    ASSERT_TRUE(status.has_value()) << "the keeper did not end";
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), c.code);
      EXPECT_FALSE(WCOREDUMP(*status));
    }
    expect_tree_gone();
  }
}

// The program's output ends when the program and what it started have closed it: the keeper
// holds none of it.
TEST_F(TreeKeeper, HoldsNoneOfTheProgramsStreams) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t keeper = start_keeper("echo hello; exec sleep 1000", out[1]);
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string said;
  ASSERT_TRUE(kit::eventually([&] {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    return said == "hello\n";
  }));
  ::kill(keeper, SIGUSR1);
  bool ended = false;
  EXPECT_TRUE(kit::eventually([&] {
    char buf[64];
    ended = ::read(out[0], buf, sizeof buf) == 0;
    return ended;
  })) << "the output stayed open after the program had gone";
  ::close(out[0]);
  EXPECT_TRUE(end_of(keeper).has_value());
}

TEST(TreeKeeperArgv, StartsTheProgramUnderTheKeeperOnlyWhenOneIsSet) {
  process::set_tree_keeper({});
  EXPECT_EQ(process::kept_argv("/usr/bin/tool", {"tool", "a b"}), std::nullopt);
  process::set_tree_keeper("/opt/app/velk-code");
  EXPECT_EQ(process::kept_argv("/usr/bin/tool", {"tool", "a b"}),
            (std::vector<std::string>{"/opt/app/velk-code", "--keep-tree", "/usr/bin/tool", "tool", "a b"}));
  process::set_tree_keeper({});
}

}  // namespace
}  // namespace keeper_test
