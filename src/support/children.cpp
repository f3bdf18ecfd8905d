// Starting children (clone with a parent-death signal), the register of children the shutdown
// ends, reaping, and the shutdown itself.
#include "support/children.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/workers.hpp"

namespace support::process {

namespace children {

namespace {

using Clock = std::chrono::steady_clock;

// How often the shutdown looks whether its children's groups have gone.
constexpr auto kGroupCheckInterval = std::chrono::milliseconds(20);
// After SIGKILL, how long the shutdown waits for the killed children to be gone.
constexpr auto kKilledChildWait = std::chrono::milliseconds(500);

// The kernel's struct sigaction; all zero is SIG_DFL, no flags, an empty mask.
struct KernelSigactionOfChild {
  unsigned long handler = 0, flags = 0, restorer = 0, mask = 0;
};

#define VELK_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread")))

// Puts `fd` at `target` for exec; the descriptor already there loses its close-on-exec mark.
// 0, or -1 with errno set.
VELK_CHILD_CODE inline __attribute__((always_inline)) long place_fd_for_child(int fd, int target) {
  const long r = fd == target ? ::syscall(SYS_fcntl, target, F_SETFD, 0) : ::syscall(SYS_dup3, fd, target, 0);
  return r < 0 ? -1 : 0;
}

// Runs in the child on a stack of its own, sharing our memory until exec: system calls only,
// no library state touched (no allocation, no lock, no handler of ours).
VELK_CHILD_CODE int child_after_clone(void* arg) {
  auto* plan = static_cast<StartPlan*>(arg);
  // Default handling of every signal; the mask, blocked in full by the parent, is emptied last.
  const KernelSigactionOfChild default_action;
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(unsigned long));
    }
  }
  long step = ::syscall(SYS_setpgid, 0, 0);
  if (step == 0 && plan->death_signal != 0) {
    step = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, plan->death_signal, 0, 0, 0);
    // The application may have died before the signal was asked for: nothing would end us.
    if (step == 0 && ::syscall(SYS_getppid) != plan->app_pid) {
      plan->error = ESRCH;
      ::syscall(SYS_exit_group, 127);
    }
  }
  if (step == 0 && plan->in_fd < 0) {
    const long null_fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
    step = null_fd < 0 ? -1 : place_fd_for_child(static_cast<int>(null_fd), 0);
  } else if (step == 0) {
    step = place_fd_for_child(plan->in_fd, 0);
  }
  if (step == 0) step = place_fd_for_child(plan->out_fd, 1);
  if (step == 0) step = place_fd_for_child(plan->err_fd, 2);
  if (step == 0 && plan->cwd != nullptr) step = ::syscall(SYS_chdir, plan->cwd);
  if (step == 0) {
    // Nothing of ours beyond the three streams reaches the child, whoever forgot O_CLOEXEC.
    (void)::syscall(SYS_close_range, 3u, ~0u, 0u);
    const std::uint64_t no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
    ::syscall(SYS_execve, plan->exe, plan->argv, plan->envp);
  }
  plan->error = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

#undef VELK_CHILD_CODE

std::string errno_text(int err) { return std::strerror(err); }

// Every child leads a group of its own; a signal to the group reaches what it started too.
void signal_group(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// Children started and not yet reaped, which the application's shutdown ends.
class LiveChildren {
 public:
  // Never destroyed: a thread may start a child while the process exits.
  static LiveChildren& get() {
    static auto* live = new LiveChildren();
    return *live;
  }

  bool begin_start() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++starting_;
    return true;
  }
  void end_start(pid_t pid) {
    std::lock_guard lock(mutex_);
    // Children reaped without a word (by whoever got to them first) go here.
    std::erase_if(pids_, [](pid_t p) { return state_of(p) == State::gone; });
    if (pid > 0) pids_.insert(pid);
    --starting_;
    changed_.notify_all();
  }
  // Takes `pid` off the register before its owner reaps it. A shutdown under way has listed it
  // and signals its group by the leader's pid: the leader stays unreaped until that is done.
  void release(pid_t pid) {
    std::unique_lock lock(mutex_);
    if (pids_.find(pid) == pids_.end()) return;
    if (closed_) changed_.wait(lock, [this] { return finished_; });
    // One entry: a new child may already have been given the same pid.
    if (const auto it = pids_.find(pid); it != pids_.end()) pids_.erase(it);
  }
  // Refuses further children, waits for those being started, and lists the children.
  std::vector<pid_t> close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait(lock, [this] { return starting_ == 0; });
    return {pids_.begin(), pids_.end()};
  }
  // The shutdown has sent its last signal: the children may be reaped.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool finished_ = false;
  int starting_ = 0;
  std::multiset<pid_t> pids_;
};

// Children that outlive the call that started them (the coding agent) are started from this
// job's thread, which it keeps as long as the process lives (the job never returns): the
// kernel sends the parent-death signal when the thread that started a child ends, not its
// process.
class KeptSpawnThread {
 public:
  // The thread of this process; a process made by fork gets one of its own.
  static KeptSpawnThread& get() {
    static std::mutex made;
    static KeptSpawnThread* current = nullptr;
    std::lock_guard lock(made);
    if (current == nullptr || current->owner_ != ::getpid()) {
      auto fresh = std::make_unique<KeptSpawnThread>();
      workers::run([kept = fresh.get()] { kept->serve(); });
      // The one a parent process left us by fork has no thread here and is left as it is.
      current = fresh.release();
    }
    return *current;
  }

  Result<int> start(StartPlan& plan) {
    Job job{&plan, std::nullopt};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    changed_.notify_all();
    changed_.wait(lock, [&job] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    StartPlan* plan;
    std::optional<Result<int>> result;
  };

  void serve() {
    // Signals are for the other threads.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Result<int> started = start_here(*job->plan);
      lock.lock();
      job->result = std::move(started);
      changed_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;
};

// The process group of `pid` from /proc, or nothing when it has gone or is a zombie.
std::optional<pid_t> live_group_of(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
  const char* close = std::strrchr(buf, ')');
  char state = 0;
  long ppid = 0, group = 0;
  if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &group) != 3) return std::nullopt;
  if (state == 'Z' || state == 'X') return std::nullopt;
  return static_cast<pid_t>(group);
}

// Whether a process that is not a zombie is left in any of the groups.
bool any_left_in(const std::vector<pid_t>& groups) {
  if (groups.empty()) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const auto group = live_group_of(entry->d_name);
    if (group && std::find(groups.begin(), groups.end(), *group) != groups.end()) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

void wait_while_left(const std::vector<pid_t>& groups, Clock::time_point deadline) {
  while (any_left_in(groups) && Clock::now() < deadline) std::this_thread::sleep_for(kGroupCheckInterval);
}

}  // namespace

Result<int> start_here(StartPlan& plan) {
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Error(errno_text(errno));
  plan.app_pid = ::getpid();
  plan.error = 0;
  // No handler of ours may run in the child while it shares our memory.
  const std::uint64_t all_signals = ~std::uint64_t{0};
  std::uint64_t old_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all_signals, &old_mask, sizeof old_mask);
  // Like posix_spawn (the thread waits until the child has exec'd or failed), but with the
  // parent-death signal, which posix_spawn cannot ask for.
  const int pid = ::clone(child_after_clone, static_cast<char*>(stack) + kStackBytes,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_err = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, sizeof old_mask);
  ::munmap(stack, kStackBytes);
  if (pid < 0) return Error(errno_text(clone_err));
  if (plan.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error(errno_text(plan.error));
  }
  return pid;
}

Result<int> start_kept(StartPlan& plan) {
  try {
    return KeptSpawnThread::get().start(plan);
  } catch (const std::system_error& e) {
    return make_error("cannot start the thread that starts children: {}", e.what());
  }
}

bool begin_start() { return LiveChildren::get().begin_start(); }

void end_start(pid_t pid) { LiveChildren::get().end_start(pid); }

State state_of(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return State::gone;
  return info.si_pid == 0 ? State::running : State::ended;
}

bool group_has_live_members(pid_t group) { return any_left_in({group}); }

}  // namespace children

bool reap(pid_t pid, bool wait, std::optional<int>* status) {
  using children::State;
  if (wait) {
    // Waits for the end without reaping: the register may have to keep the pid ours a while.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  } else if (children::state_of(pid) == State::running) {
    return false;
  }
  children::LiveChildren::get().release(pid);
  int ended = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &ended, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid && status != nullptr) *status = ended;
  return r != 0;
}

std::size_t end_all_children(std::chrono::milliseconds grace) {
  using children::Clock;
  using children::State;
  auto& live = children::LiveChildren::get();
  const std::vector<pid_t> pids = live.close();
  // Children not yet reaped: their pids stay theirs, and so the ids of their groups.
  std::vector<pid_t> groups;
  std::size_t running = 0;
  for (const pid_t pid : pids) {
    const State state = children::state_of(pid);
    if (state == State::gone) continue;
    children::signal_group(pid, SIGTERM);
    // A stopped process takes SIGTERM only once it runs again.
    children::signal_group(pid, SIGCONT);
    groups.push_back(pid);
    if (state == State::running) ++running;
  }
  children::wait_while_left(groups, Clock::now() + grace);
  for (const pid_t pid : groups) children::signal_group(pid, SIGKILL);
  live.finish();
  // What is killed stops at its next step; the caller may remove what it wrote once it has.
  children::wait_while_left(groups, Clock::now() + children::kKilledChildWait);
  return running;
}

}  // namespace support::process
