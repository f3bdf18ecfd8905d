// The keeper of a child's process tree: a subreaper that runs the program and ends all it
// started.
#include "support/tree_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace support::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long the keeper waits for a child's end before it looks at its tree again.
constexpr auto kLookInterval = std::chrono::milliseconds(20);

std::mutex keeper_mutex;
std::optional<std::filesystem::path> keeper_executable;

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  bool zombie;
};

std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) continue;
    out.push_back({static_cast<pid_t>(std::atol(entry->d_name)), static_cast<pid_t>(parent),
                   state == 'Z' || state == 'X'});
  }
  ::closedir(proc);
  return out;
}

// The processes below this one that still run. Whatever lost its parent on the way has come to
// us, the subreaper, so the tree has no gaps.
std::vector<pid_t> live_descendants() {
  const std::vector<ProcessEntry> all = all_processes();
  std::vector<pid_t> parents{::getpid()};
  std::vector<pid_t> live;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const ProcessEntry& p : all) {
      if (p.parent != parents[i]) continue;
      parents.push_back(p.pid);
      if (!p.zombie) live.push_back(p.pid);
    }
  }
  return live;
}

class Keeper {
 public:
  explicit Keeper(pid_t program) : program_(program) {}

  // Reaps whatever of ours has ended, the program's status kept.
  void reap_ended() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0 || (r < 0 && errno == EINTR)) {
      if (r == program_) status_ = status;
    }
  }
  bool program_ended() const { return status_.has_value(); }

  // SIGTERM to the whole tree, then SIGKILL to what is left once `grace` has passed (at once
  // when it is zero, or when SIGUSR1 comes meanwhile), until nothing is left.
  void end_tree(std::chrono::milliseconds grace) {
    if (grace.count() > 0) {
      for (const pid_t pid : live_descendants()) {
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);  // a stopped process takes SIGTERM only once it runs again
      }
      const auto deadline = Clock::now() + grace;
      while (Clock::now() < deadline) {
        if (wait_for_a_child() == SIGUSR1) break;
        reap_ended();
        if (live_descendants().empty()) break;
      }
    }
    // Round by round: what a killed process leaves comes to us and is found in the next one.
    for (;;) {
      reap_ended();
      const std::vector<pid_t> left = live_descendants();
      if (left.empty()) break;
      for (const pid_t pid : left) ::kill(pid, SIGKILL);
      (void)wait_for_a_child();
    }
    reap_ended();
  }

  // Ends this process as the program ended.
  [[noreturn]] void exit_as_program() const {
    if (!status_) ::_exit(127);
    if (WIFEXITED(*status_)) ::_exit(WEXITSTATUS(*status_));
    const int sig = WTERMSIG(*status_);
    // The same signal, without a core file of ours.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }

 private:
  // The signal that came (SIGCHLD or SIGUSR1), or 0 after kLookInterval.
  static int wait_for_a_child() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGUSR1);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kLookInterval).count();
    const timespec wait{0, static_cast<long>(ns)};
    const int sig = ::sigtimedwait(&set, nullptr, &wait);
    return sig < 0 ? 0 : sig;
  }

  const pid_t program_;
  std::optional<int> status_;
};

}  // namespace

[[noreturn]] void keep_tree(const char* program, char* const* argv) {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&handled, sig);
  sigset_t was;
  ::sigprocmask(SIG_BLOCK, &handled, &was);
  // Without it the keeper still ends what stays below the program.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &was, nullptr);
    ::execv(program, argv);
    ::dprintf(2, "Cannot run %s: %s\n", program, std::strerror(errno));
    ::_exit(127);
  }
  if (child < 0) {
    ::dprintf(2, "Cannot start %s: %s\n", program, std::strerror(errno));
    ::_exit(127);
  }
  // The standard streams are the program's: held here as well, they would stay open after it
  // and what it started had ended.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2 && null_fd >= 0; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);

  Keeper keeper(child);
  for (;;) {
    const int sig = ::sigwaitinfo(&handled, nullptr);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      keeper.reap_ended();
      if (!keeper.program_ended()) continue;
      keeper.end_tree(kKeeperGrace);
    } else {
      keeper.end_tree(sig == SIGUSR1 ? std::chrono::milliseconds(0) : kKeeperGrace);
    }
    break;
  }
  keeper.exit_as_program();
}

void set_tree_keeper(std::filesystem::path executable) {
  std::lock_guard lock(keeper_mutex);
  if (executable.empty()) {
    keeper_executable.reset();
  } else {
    keeper_executable = std::move(executable);
  }
}

std::optional<std::filesystem::path> tree_keeper() {
  std::lock_guard lock(keeper_mutex);
  return keeper_executable;
}

std::optional<std::vector<std::string>> kept_argv(const std::filesystem::path& program,
                                                  const std::vector<std::string>& argv) {
  const auto keeper = tree_keeper();
  if (!keeper) return std::nullopt;
  std::vector<std::string> out{keeper->string(), std::string(kKeepTreeArgument), program.string()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace support::process
