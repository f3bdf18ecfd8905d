// Tests of child processes: exit codes, streams, input, time limits, path, descriptors.
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/process_ended.hpp"
#include "kit/temp_dir.hpp"
#include "kit/threads.hpp"
#include "support/workers.hpp"

extern char** environ;

namespace {

namespace process = support::process;
using namespace std::chrono_literals;

process::Output run_ok(process::Options options) {
  auto r = process::run(options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : process::Output{};
}

process::Output sh(const std::string& script) { return run_ok({.argv = {"sh", "-c", script}}); }

TEST(Process, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    const auto out = sh(c.script);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out.signal, c.signal) << c.script;
    EXPECT_FALSE(out.timed_out) << c.script;
    EXPECT_EQ(out.success(), c.exit_code == 0 && c.signal == 0) << c.script;
  }
}

TEST(Process, PassesArgumentsUnsplitAndSeparatesStreams) {
  const auto out = run_ok({.argv = {"sh", "-c", "printf '%s|' \"$@\"; printf oops >&2", "sh",
                                    "a b", "", "$HOME", "--x; rm -rf /"}});
  EXPECT_EQ(out.stdout_text, "a b||$HOME|--x; rm -rf /|");
  EXPECT_EQ(out.stderr_text, "oops");
  EXPECT_TRUE(out.success());
}

TEST(Process, DrainsLargeOutputOnBothStreamsAtOnce) {
  // Each stream gets far more than a pipe holds, written interleaved: reading one stream to
  // its end before the other would deadlock.
  const auto out = sh(
      "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
      "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text.size(), 64u * 65536u);
  EXPECT_EQ(out.stderr_text.size(), 64u * 65536u);
  EXPECT_EQ(out.stdout_text.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out.stderr_text.find_first_not_of('e'), std::string::npos);
}

TEST(Process, WritesStandardInputWhileReadingOutput) {
  std::string input;
  for (int i = 0; input.size() < 6'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  const auto out = run_ok({.argv = {"cat"}, .stdin_data = input});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text.size(), input.size());
  EXPECT_TRUE(out.stdout_text == input);

  // Without input the child reads an empty stream rather than our own.
  const auto none = run_ok({.argv = {"cat"}});
  EXPECT_EQ(none.stdout_text, "");
  EXPECT_EQ(none.exit_code, 0);
}

// Output taken as it comes reaches the reader whole and in order, and none of it is kept; a
// reader that refuses more ends the child, which would otherwise write for ever.
TEST(Process, HandsOutputOverAsItComesAndStopsTheChildWhenRefused) {
  std::string input;
  for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  std::string taken;
  std::size_t steps = 0;
  const auto out = run_ok({.argv = {"cat"},
                           .stdin_data = input,
                           .on_stdout = [&](std::string_view bytes) {
                             taken.append(bytes);
                             ++steps;
                             return true;
                           }});
  EXPECT_TRUE(out.success());
  EXPECT_TRUE(taken == input);
  EXPECT_GT(steps, 1u);
  EXPECT_EQ(out.stdout_text, "");

  std::size_t seen = 0;
  const auto stopped = run_ok({.argv = {"yes"}, .on_stdout = [&](std::string_view bytes) {
                                 seen += bytes.size();
                                 return seen < (1u << 20);
                               }});
  EXPECT_EQ(stopped.signal, SIGKILL);
  EXPECT_FALSE(stopped.success());
}

// What a child writes for a reader that takes it as it comes, and has not read yet, is held in
// memory: a reader slower than its child must hold that child back, not the whole output.
TEST(Process, AReaderSlowerThanItsChildHoldsLittleOfTheOutput) {
  // The kB the process holds in memory files (the output not yet read).
  const auto held_kb = [] {
    long kb = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(it->path(), link_ec).native().rfind("/memfd:", 0) != 0) continue;
      struct stat st{};
      if (::stat(it->path().c_str(), &st) == 0) kb += static_cast<long>(st.st_blocks) / 2;
    }
    return kb;
  };
  constexpr std::size_t kTotal = 48u << 20;
  std::size_t seen = 0;
  long most_kb = 0;
  std::uint64_t sum = 0;
  const auto out = run_ok({.argv = {"head", "-c", std::to_string(kTotal), "/dev/urandom"},
                           .on_stdout = [&](std::string_view bytes) {
                             for (const unsigned char c : bytes) sum += c;
                             seen += bytes.size();
                             most_kb = std::max(most_kb, held_kb());
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             return true;
                           }});
  EXPECT_TRUE(out.success()) << out.stderr_text;
  EXPECT_EQ(seen, kTotal);
  EXPECT_GT(sum, 0u);
  // Left to run, the child would have written nearly all of it before the reader got far.
  EXPECT_LT(most_kb, 24 * 1024);
  EXPECT_EQ(held_kb(), 0);
}

// A reader that throws is an error of the run, as always; the child it read must not be left
// behind, least of all held stopped or writing into memory for nobody.
TEST(Process, AReaderThatThrowsLeavesNoChildBehind) {
  kit::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  bool first = true;
  EXPECT_THROW(run_ok({.argv = {"sh", "-c", "echo $$ > '" + pid_file + "'; exec yes"},
                       .on_stdout = [&](std::string_view) -> bool {
                         // Far enough behind for the child to be held back before the next
                         // piece, which fails.
                         if (!first) throw std::runtime_error("reader failed");
                         first = false;
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         return true;
                       }}),
               std::runtime_error);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Ended and reaped by the run: not even a zombie is left.
  EXPECT_TRUE(kit::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
      << "pid " << pid << (kit::process_ended(pid) ? " left a zombie" : " still runs or is stopped");
}

// A reader that keeps up with its child never finds the output used up: the deadline must
// end the child all the same.
TEST(Process, TimeoutEndsAChildWhoseReaderKeepsUpWithIt) {
  std::atomic<bool> give_up{false};
  auto ran = std::async(std::launch::async, [&] {
    return run_ok({.argv = {"sh", "-c", "while :; do echo line; done"},
                   .timeout = 300ms,
                   .on_stdout = [&](std::string_view) {
                     std::this_thread::sleep_for(5ms);
                     return !give_up.load();
                   }});
  });
  const bool ended = kit::eventually([&] { return ran.wait_for(0s) == std::future_status::ready; });
  give_up = true;
  const auto out = ran.get();
  EXPECT_TRUE(ended) << "the deadline never fired";
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.signal, SIGTERM);
}

// The input is written on a thread of its own. When the system has room for only one more
// task, the child or that thread, no child may be left waiting for input nobody writes, nor a
// descriptor of ours open. A fresh user in a forked copy of this program makes the room small.
TEST(Process, NoRoomForTheInputWriterLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take up a user of its own";
  for (const rlim_t tasks : {1, 2}) {
    kit::TempDir dir;
    const auto report = dir.path() / "report";
    const int report_fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(report_fd, 0);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
      const auto count_fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
      };
      const std::string input(1 << 20, 'x');
      const rlimit limit{tasks, tasks};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(2);
      const auto before = count_fds();
      std::string outcome;
      try {
        outcome = process::run({.argv = {"cat"}, .stdin_data = input}).ok() ? "ran" : "failed";
      } catch (const std::exception&) {
        outcome = "threw";
      }
      const bool child_left = ::waitpid(-1, nullptr, WNOHANG) != -1;
      const std::string text = outcome + "\n" + (child_left ? "child left" : "no child") + "\n" +
                               (count_fds() == before ? "descriptors closed" : "descriptors left") + "\n";
      (void)!::write(report_fd, text.data(), text.size());
      ::_exit(0);  // a child left behind gets SIGTERM as this thread ends
    }
    ::close(report_fd);
    int status = 0;
    if (!kit::eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; })) {
      ADD_FAILURE() << "the stand-in did not end";
      ::kill(app, SIGKILL);
      ::waitpid(app, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "room for " << tasks;
    std::ifstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << "room for " << tasks;
    EXPECT_NE(lines[0], "ran") << "room for " << tasks;
    EXPECT_EQ(lines[1], "no child") << "room for " << tasks;
    EXPECT_EQ(lines[2], "descriptors closed") << "room for " << tasks;
  }
}

TEST(Process, ChildThatIgnoresItsInputIsNoCrash) {
  // The child exits without reading; writing the rest must not raise SIGPIPE in us.
  const auto out = run_ok({.argv = {"sh", "-c", "exit 4"}, .stdin_data = std::string(8 << 20, 'x')});
  EXPECT_EQ(out.exit_code, 4);
}

// The input is written on a kept thread, which blocks SIGPIPE while it writes: the next job on
// that thread gets it with the signal mask it had before.
TEST(Process, InputWriterGivesItsThreadBackWithTheSignalMaskItHad) {
  const auto out = run_ok({.argv = {"sh", "-c", "exit 4"}, .stdin_data = std::string(8 << 20, 'x')});
  EXPECT_EQ(out.exit_code, 4);
  ASSERT_TRUE(kit::eventually([] { return support::workers::idle() > 0; }));
  std::promise<bool> pipe_blocked;
  support::workers::run([&] {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    pipe_blocked.set_value(sigismember(&mask, SIGPIPE) == 1);
  });
  EXPECT_FALSE(pipe_blocked.get_future().get());
}

TEST(Process, TimeoutEndsTheChildWithSigterm) {
  const auto out = run_ok({.argv = {"sleep", "30"}, .timeout = 200ms});
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.signal, SIGTERM);
  EXPECT_FALSE(out.success());
}

TEST(Process, TimeoutEscalatesToSigkillWhenTermIsIgnored) {
  const auto out = run_ok({.argv = {"sh", "-c", "trap '' TERM; echo ready; sleep 30; sleep 30"},
                           .timeout = 300ms,
                           .kill_grace = 200ms});
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(out.stdout_text, "ready\n");  // output before the deadline is kept
}

TEST(Process, TimeoutReachesWhatTheChildStarted) {
  const auto out = run_ok({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}, .timeout = 300ms});
  EXPECT_TRUE(out.timed_out);
  const pid_t grandchild = std::stoi(out.stdout_text);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kit::process_ended(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "background child " << grandchild << " survived the deadline";
  if (!gone) ::kill(grandchild, SIGKILL);
}

// The leader obeys SIGTERM at the deadline, what it started ignores it: the group gets SIGKILL
// once the grace has passed all the same, or that child would outlive the application as well.
TEST(Process, TimeoutEndsWhatIgnoresSigtermAfterItsLeaderObeyed) {
  kit::TempDir dir;
  const std::string pid_file = (dir.path() / "left.pid").string();
  const auto out = run_ok({.argv = {"sh", "-c",
                                    "sh -c 'trap \"\" TERM; echo $$ > " + pid_file +
                                        "; while :; do sleep 0.05; done' >/dev/null 2>&1 & "
                                        "while [ ! -s " + pid_file + " ]; do sleep 0.01; done; echo ready; wait"},
                           .timeout = 300ms,
                           .kill_grace = 200ms});
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.stdout_text, "ready\n");
  pid_t left = 0;
  std::ifstream(pid_file) >> left;
  ASSERT_GT(left, 0);
  const bool gone = kit::eventually([&] { return kit::process_ended(left); });
  EXPECT_TRUE(gone) << "the child that ignores SIGTERM outlived its leader's deadline";
  if (!gone) ::kill(left, SIGKILL);
}

// A stopped child takes SIGTERM only once it runs again: it gets to end as it would at the
// deadline, not by the SIGKILL after the grace.
TEST(Process, TimeoutLetsAStoppedChildEndOnSigterm) {
  const auto out = run_ok({.argv = {"sh", "-c", "kill -STOP $$; sleep 30"}, .timeout = 300ms, .kill_grace = 20s});
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.signal, SIGTERM);
}

TEST(Process, FailsOnlyWhenTheProgramCannotStart) {
  kit::TempDir dir;
  const auto not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "echo hi\n";
  struct Case {
    process::Options options;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {{.argv = {"velk-no-such-program-here"}}, "failed to run velk-no-such-program-here: "},
      {{.argv = {"/nonexistent/bin/tool"}}, "failed to run /nonexistent/bin/tool: "},
      {{.argv = {not_executable.string()}}, "failed to run " + not_executable.string() + ": "},
      {{.argv = {"true"}, .cwd = dir.path() / "missing"}, "failed to run true: "},
      {{.argv = {}}, "failed to run"},
      {{.argv = {std::string("ec\0ho", 5)}}, "failed to run"},
      {{.argv = {"true"}, .env_set = {{"A=B", "c"}}}, "failed to run true: "},
  };
  for (const auto& c : cases) {
    auto r = process::run(c.options);
    ASSERT_FALSE(r.ok()) << c.expected_prefix;
    EXPECT_EQ(r.error().message().rfind(c.expected_prefix, 0), 0u) << r.error().message();
  }
  // A program that starts and fails is not an error of run.
  auto failing = process::run({.argv = {"false"}});
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing->exit_code, 1);
}

TEST(Process, RunsInTheGivenFolderWithTheGivenEnvironment) {
  kit::TempDir dir;
  const auto here = run_ok({.argv = {"pwd", "-P"}, .cwd = dir.path()});
  EXPECT_EQ(here.stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");

  ::setenv("VELK_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("VELK_PROCESS_TEST_DROP", "dropped", 1);
  const auto env = run_ok({.argv = {"sh", "-c",
                                    "echo \"$VELK_PROCESS_TEST_KEEP:${VELK_PROCESS_TEST_DROP-unset}:"
                                    "$VELK_PROCESS_TEST_NEW:$HOME\""},
                           .env_set = {{"VELK_PROCESS_TEST_NEW", "a b=c"}, {"HOME", "/elsewhere"}},
                           .env_remove = {"VELK_PROCESS_TEST_DROP"}});
  EXPECT_EQ(env.stdout_text, "kept:unset:a b=c:/elsewhere\n");
  ::unsetenv("VELK_PROCESS_TEST_KEEP");
  ::unsetenv("VELK_PROCESS_TEST_DROP");
}

TEST(Process, FindsProgramsOnThePathTheChildGets) {
  kit::FakeBin bin;
  bin.add("velk-fake-tool", "echo \"fake $1\"");
  ASSERT_TRUE(process::which("velk-fake-tool"));
  EXPECT_EQ(*process::which("velk-fake-tool"), bin.dir() / "velk-fake-tool");
  EXPECT_FALSE(process::which("velk-no-such-program-here"));
  EXPECT_EQ(process::which("sh").value_or("").filename(), "sh");
  EXPECT_EQ(run_ok({.argv = {"velk-fake-tool", "x y"}}).stdout_text, "fake x y\n");

  // A PATH given to the child is the one searched.
  kit::TempDir other;
  const auto tool = other.path() / "velk-other-tool";
  std::ofstream(tool) << "#!/bin/sh\necho other\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const auto out = run_ok({.argv = {"velk-other-tool"},
                           .env_set = {{"PATH", other.path().string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(out.stdout_text, "other\n");
}

TEST(Process, LeavesNoDescriptorOrZombieBehind) {
  // A descriptor someone opened without O_CLOEXEC must not reach the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const auto fd_path = "/proc/self/fd/" + std::to_string(stray);
  const auto out = sh("if [ -e " + fd_path + " ]; then echo leaked; else echo closed; fi");
  EXPECT_EQ(out.stdout_text, "closed\n");
  ::close(stray);

  const auto count_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = count_fds();
  for (int i = 0; i < 20; ++i) {
    (void)process::run({.argv = {"cat"}, .stdin_data = "x"});
    (void)process::run({.argv = {"sleep", "5"}, .timeout = 10ms, .kill_grace = 10ms});
    (void)process::run({.argv = {"velk-no-such-program-here"}});
  }
  EXPECT_EQ(count_fds(), before);
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Children as the application keeps them: a forked copy of this program stands in for the
// application, since the test's own process must live on.
class ChildrenOfTheApplication : public ::testing::Test {
 protected:
  // A shell child that records the signals it gets in `log` and stops only on TERM.
  std::vector<std::string> recording_child(const std::string& log, bool ignores_term = false) const {
    const std::string on_term = ignores_term ? "trap 'echo term >> " + log + "' TERM; "
                                             : "trap 'echo term >> " + log + "; exit 0' TERM; ";
    return {"sh", "-c",
            on_term + "trap 'echo alive >> " + log + "' WINCH; echo $$ > " + log +
                ".pid; while :; do sleep 0.05; done"};
  }

  static pid_t pid_in(const std::filesystem::path& file) {
    pid_t pid = 0;
    EXPECT_TRUE(kit::eventually([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> pid);
    })) << file;
    return pid;
  }

  static std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Starts the agent-like child with spawn_in_own_group from a thread that ends at once, as a
  // request's thread does, and returns once the kernel has let that thread go.
  static pid_t spawn_from_ended_thread(const std::vector<std::string>& argv) {
    pid_t pid = -1;
    pid_t tid = 0;
    std::thread([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      auto started = process::spawn_in_own_group(*process::which("sh"), argv, environ, {}, null_fd, null_fd, null_fd);
      ::close(null_fd);
      pid = started.ok() ? started.value() : -1;
    }).join();
    while (kit::thread_listed(tid)) std::this_thread::sleep_for(1ms);
    return pid;
  }

  kit::TempDir dir;
};

TEST_F(ChildrenOfTheApplication, EndWithTheApplicationNotWithTheThreadThatStartedThem) {
  const std::string agent_log = (dir.path() / "agent").string();
  const std::string git_log = (dir.path() / "git").string();
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    (void)spawn_from_ended_thread(recording_child(agent_log));
    // Waited for on this thread until the application dies.
    (void)process::run({.argv = recording_child(git_log)});
    ::_exit(0);
  }
  const pid_t agent = pid_in(agent_log + ".pid");
  const pid_t git = pid_in(git_log + ".pid");
  // Had the ended thread taken the agent with it, its TERM would be recorded before this.
  ::kill(agent, SIGWINCH);
  ASSERT_TRUE(kit::eventually([&] { return !lines_of(agent_log).empty(); }));
  EXPECT_EQ(lines_of(agent_log).front(), "alive");

  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  for (const pid_t child : {agent, git}) {
    EXPECT_TRUE(kit::eventually([&] { return kit::process_ended(child); })) << child << " outlived the application";
    if (!kit::process_ended(child)) ::kill(child, SIGKILL);
  }
  EXPECT_EQ(lines_of(agent_log), (std::vector<std::string>{"alive", "term"}));
  EXPECT_EQ(lines_of(git_log), (std::vector<std::string>{"term"}));
}

TEST_F(ChildrenOfTheApplication, ShutdownEndsEveryChildAndStartsNoMore) {
  const std::string agent_log = (dir.path() / "agent").string();
  const std::string stubborn_log = (dir.path() / "stubborn").string();
  const std::string git_log = (dir.path() / "git").string();
  const std::string browser_log = (dir.path() / "browser").string();
  const std::filesystem::path report = dir.path() / "report";
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    (void)spawn_from_ended_thread(recording_child(agent_log));
    (void)spawn_from_ended_thread(recording_child(stubborn_log, true));
    std::thread git([&] { (void)process::run({.argv = recording_child(git_log)}); });
    std::thread browser([&] { (void)process::run({.argv = recording_child(browser_log), .outlives_app = true}); });
    // Every child has begun its script: one ended before it wrote its pid would leave the test
    // waiting for the file.
    for (const auto& log : {agent_log, stubborn_log, git_log, browser_log}) (void)pid_in(log + ".pid");
    const std::size_t ended = process::end_all_children(300ms);
    auto after = process::run({.argv = {"true"}});
    std::ofstream(report) << ended << "\n" << (after.ok() ? std::string("started") : after.error().message()) << "\n";
    git.join();
    browser.detach();
    ::_exit(0);
  }
  ASSERT_TRUE(kit::eventually([&] { return lines_of(report).size() == 2; }));
  EXPECT_EQ(lines_of(report), (std::vector<std::string>{"3", "failed to run true: the application is shutting down"}));
  for (const char* log : {"agent", "stubborn", "git"}) {
    const pid_t child = pid_in(dir.path() / (std::string(log) + ".pid"));
    EXPECT_TRUE(kit::process_ended(child)) << log << " still runs";
  }
  // The stand-in ends on its own once its git child has gone.
  int status = 0;
  const bool ended = kit::eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; });
  EXPECT_TRUE(ended);
  if (!ended) {
    ::kill(app, SIGKILL);
    ::waitpid(app, &status, 0);
  }
  // The launcher that may outlive the application was left alone, then and when it ended.
  const pid_t browser = pid_in(browser_log + ".pid");
  EXPECT_FALSE(kit::process_ended(browser));
  EXPECT_EQ(lines_of(browser_log), std::vector<std::string>{});
  ::kill(browser, SIGKILL);
  for (const char* log : {"agent", "stubborn", "git"}) {
    const pid_t child = pid_in(dir.path() / (std::string(log) + ".pid"));
    if (!kit::process_ended(child)) ::kill(child, SIGKILL);
  }
}

// A leader that ends on SIGTERM may leave in its group what ignores it. The group gets SIGKILL
// after the grace all the same: for a child that a call waits on (and reaps as soon as it has
// ended) and for one that outlives the call that started it.
TEST_F(ChildrenOfTheApplication, ShutdownEndsWhatALeaderThatObeyedLeftInItsGroup) {
  const auto leader = [](const std::string& log) {
    return std::vector<std::string>{
        "sh", "-c",
        "sh -c 'trap \"\" TERM; echo $$ > " + log + ".left.pid; while :; do sleep 0.05; done' & echo $$ > " + log +
            ".pid; while :; do sleep 0.05; done"};
  };
  const std::string agent_log = (dir.path() / "agent").string();
  const std::string git_log = (dir.path() / "git").string();
  const std::filesystem::path report = dir.path() / "report";
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    (void)spawn_from_ended_thread(leader(agent_log));
    std::thread git([&] { (void)process::run({.argv = leader(git_log)}); });
    for (const auto& log : {agent_log, git_log}) {
      (void)pid_in(log + ".pid");
      (void)pid_in(log + ".left.pid");
    }
    std::ofstream(report) << process::end_all_children(300ms) << "\n";
    git.join();
    ::_exit(0);
  }
  ASSERT_TRUE(kit::eventually([&] { return lines_of(report).size() == 1; }));
  EXPECT_EQ(lines_of(report), std::vector<std::string>{"2"});
  for (const char* log : {"agent", "git"}) {
    for (const char* who : {".pid", ".left.pid"}) {
      const pid_t pid = pid_in(dir.path() / (std::string(log) + who));
      EXPECT_TRUE(kit::eventually([&] { return kit::process_ended(pid); })) << log << who << " still runs";
      if (!kit::process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  if (!kit::eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; })) {
    ADD_FAILURE() << "the stand-in did not end";
    ::kill(app, SIGKILL);
    ::waitpid(app, &status, 0);
  }
}

// A stopped child would take SIGTERM only once it runs again, and would be killed before it
// could clean up: it is let go on.
TEST_F(ChildrenOfTheApplication, ShutdownLetsAStoppedChildEndOnSigterm) {
  const std::string log = (dir.path() / "stopped").string();
  const std::filesystem::path report = dir.path() / "report";
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // It stops itself, with nothing of its own under way (stopped while it starts a command,
    // its shell would wait for that command instead).
    const pid_t child = spawn_from_ended_thread(
        {"sh", "-c", "trap 'echo term >> " + log + "; exit 0' TERM; echo $$ > " + log + ".pid; kill -STOP $$; exit 0"});
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOWAIT);
    std::ofstream(report) << process::end_all_children(10s) << "\n";
    ::_exit(0);
  }
  ASSERT_TRUE(kit::eventually([&] { return lines_of(report).size() == 1; }));
  EXPECT_EQ(lines_of(log), std::vector<std::string>{"term"});
  const pid_t child = pid_in(log + ".pid");
  if (!kit::process_ended(child)) ::kill(child, SIGKILL);
  int status = 0;
  if (!kit::eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; })) {
    ::kill(app, SIGKILL);
    ::waitpid(app, &status, 0);
  }
}

TEST(Process, ChildGetsDefaultSignalHandling) {
  // Servers ignore SIGPIPE and block signals on their threads; children must not inherit that.
  struct sigaction old_action {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const auto out = run_ok({.argv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  // "SigBlk:\t<hex mask>\nSigIgn:\t<hex mask>\n"; bit n-1 stands for signal n.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.stdout_text.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << out.stdout_text;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

}  // namespace

namespace {

TEST(Process, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = before;
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const auto raised = support::process::raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised, static_cast<std::uint64_t>(before.rlim_max));
}

}  // namespace
