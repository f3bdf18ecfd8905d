// Child processes: pipes, PATH lookup, spawning in a group, deadlines and output draining.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "support/workers.hpp"

extern char** environ;

namespace support::process {

namespace {

using Clock = std::chrono::steady_clock;

// Once the child has ended, output still held open by something it left behind is waited
// for only this long without a byte arriving.
constexpr auto kOrphanedPipeIdle = std::chrono::milliseconds(200);
// Without a process descriptor, how often a running child is checked for its end.
constexpr auto kReapInterval = std::chrono::milliseconds(10);
// The pipe of output taken as it comes (the system caps it, 1 MiB by default).
constexpr int kStreamedPipeBytes = 1024 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int err) { return std::strerror(err); }

// Keeps our pipe ends off 0-2, so the child's dup2 onto its standard streams never clobbers
// a descriptor it still has to move.
int above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(above_standard(fds[0]));
  write_end = Fd(above_standard(fds[1]));
  return read_end.valid() && write_end.valid();
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> search_path(std::string_view program, std::string_view path_var,
                                                 const std::filesystem::path& cwd) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::filesystem::path p(program);
    if (p.is_relative() && !cwd.empty()) p = cwd / p;
    if (is_executable_file(p)) return std::filesystem::path(program);
    return std::nullopt;
  }
  std::size_t pos = 0;
  while (pos <= path_var.size()) {
    const std::size_t colon = std::min(path_var.find(':', pos), path_var.size());
    std::filesystem::path dir(path_var.substr(pos, colon - pos));
    pos = colon + 1;
    if (dir.empty()) dir = ".";
    // A relative entry names a folder under the child's working folder; the program is
    // started after the change of folder, so the relative name is what it gets.
    auto candidate = dir / program;
    auto on_disk = candidate.is_relative() && !cwd.empty() ? cwd / candidate : candidate;
    if (is_executable_file(on_disk)) return candidate;
  }
  return std::nullopt;
}

std::string current_path_var() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? std::string(p) : std::string("/usr/local/bin:/usr/bin:/bin");
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

int open_process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

void record_status(int status, Output& out) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.exit_code = -1;
  }
}

// Writes the input on a thread of its own so a child that answers before reading everything
// cannot stall us. SIGPIPE is blocked meanwhile: a child that stops reading is not a crash.
// The thread is a kept one: its signal mask is given back as it was.
void write_input(int fd, const std::string& data, const std::atomic<bool>& stop) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t was;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &was);
  std::size_t off = 0;
  while (off < data.size() && !stop.load()) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::write(fd, data.data() + off, std::min<std::size_t>(data.size() - off, 65536));
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;  // EPIPE: the child closed its input
    }
  }
  ::close(fd);
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

constexpr const char* kShuttingDown = "the application is shutting down";
// After SIGKILL, how long the shutdown waits for the killed children to be gone.
constexpr auto kKilledChildWait = std::chrono::milliseconds(500);

// What the child does between clone and exec, all of it prepared beforehand: until it execs,
// the child shares our memory and may only make system calls.
struct ChildStartPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: ours
  int in_fd = -1;             // negative: /dev/null
  int out_fd = -1;
  int err_fd = -1;
  // The child gets SIGTERM when the thread that starts it ends (the kernel's rule), so only a
  // thread that outlives the child may ask for it.
  bool die_with_app = true;
  pid_t app_pid = 0;
  // errno of the step that failed, written by the child before it exits.
  volatile int error = 0;
};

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
  auto* plan = static_cast<ChildStartPlan*>(arg);
  // Default handling of every signal; the mask, blocked in full by the parent, is emptied last.
  const KernelSigactionOfChild default_action;
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(unsigned long));
    }
  }
  long step = ::syscall(SYS_setpgid, 0, 0);
  if (step == 0 && plan->die_with_app) {
    step = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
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

// Starts the child on the calling thread, the way posix_spawn does (the thread waits until the
// child has exec'd or failed), but with the parent-death signal, which posix_spawn cannot ask.
Result<int> start_child(ChildStartPlan& plan) {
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

enum class ChildState { running, ended, gone };

// `gone`: reaped already (or never ours); `ended`: exited, not yet reaped.
ChildState child_state(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return ChildState::gone;
  return info.si_pid == 0 ? ChildState::running : ChildState::ended;
}

// Every child leads a group of its own; a signal to the group reaches what it started too.
void signal_child_group(pid_t pid, int sig) {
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

  // False once the shutdown has begun; otherwise end_start must follow.
  bool begin_start() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++starting_;
    return true;
  }
  // `pid` is the started child, or negative when none started or it is not to be ended.
  void end_start(pid_t pid) {
    std::lock_guard lock(mutex_);
    // Children reaped by their owners without a word go here (the agent's are).
    std::erase_if(pids_, [](pid_t p) { return child_state(p) == ChildState::gone; });
    if (pid > 0) pids_.insert(pid);
    --starting_;
    started_.notify_all();
  }
  void forget(pid_t pid) {
    std::lock_guard lock(mutex_);
    // One entry: a new child may already have been given the same pid.
    if (const auto it = pids_.find(pid); it != pids_.end()) pids_.erase(it);
  }
  // Refuses further children, waits for those being started, and lists the children.
  std::vector<pid_t> close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    started_.wait(lock, [this] { return starting_ == 0; });
    return {pids_.begin(), pids_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable started_;
  bool closed_ = false;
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

  Result<int> start(ChildStartPlan& plan) {
    Job job{&plan, std::nullopt};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    changed_.notify_all();
    changed_.wait(lock, [&job] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    ChildStartPlan* plan;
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
      Result<int> started = start_child(*job->plan);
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

}  // namespace

Result<int> spawn_in_own_group(const std::filesystem::path& exe,
                               const std::vector<std::string>& argv, char* const* envp,
                               const std::filesystem::path& cwd, int in_fd, int out_fd,
                               int err_fd) {
  std::vector<char*> argv_ptrs;
  for (const auto& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  ChildStartPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = envp;
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.in_fd = in_fd;
  plan.out_fd = out_fd;
  plan.err_fd = err_fd;
  if (!LiveChildren::get().begin_start()) return Error(kShuttingDown);
  Result<int> started = Error(kShuttingDown);
  try {
    started = KeptSpawnThread::get().start(plan);
  } catch (const std::system_error& e) {
    started = make_error("cannot start the thread that starts children: {}", e.what());
  }
  LiveChildren::get().end_start(started.ok() ? started.value() : -1);
  return started;
}

std::size_t end_all_children(std::chrono::milliseconds grace) {
  const std::vector<pid_t> pids = LiveChildren::get().close();
  std::vector<pid_t> running;
  for (const pid_t pid : pids) {
    const ChildState state = child_state(pid);
    if (state == ChildState::gone) continue;
    signal_child_group(pid, SIGTERM);
    if (state == ChildState::running) running.push_back(pid);
  }
  const std::size_t count = running.size();
  const auto still_running = [&running] {
    std::erase_if(running, [](pid_t pid) { return child_state(pid) != ChildState::running; });
    return !running.empty();
  };
  const auto wait_until = [&](Clock::time_point deadline) {
    while (still_running() && Clock::now() < deadline) std::this_thread::sleep_for(kReapInterval);
  };
  wait_until(Clock::now() + grace);
  for (const pid_t pid : running) signal_child_group(pid, SIGKILL);
  // What is killed stops at its next step; the caller may remove what it wrote once it has.
  wait_until(Clock::now() + kKilledChildWait);
  return count;
}

std::optional<std::filesystem::path> which(std::string_view program) {
  return search_path(program, current_path_var(), {});
}

Result<Output> run(const Options& options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    return make_error("failed to run: no program given");
  }
  const std::string& program = options.argv[0];
  const auto fail = [&](std::string_view reason) {
    return make_error("failed to run {}: {}", program, reason);
  };
  for (const auto& arg : options.argv) {
    if (has_nul(arg)) return fail("argument contains a NUL byte");
  }

  // The child's environment: ours, less what is removed or replaced, plus the additions.
  std::vector<std::string> env;
  std::optional<std::string> child_path;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (options.env_set.count(name) != 0) continue;
    if (std::find(options.env_remove.begin(), options.env_remove.end(), name) !=
        options.env_remove.end()) {
      continue;
    }
    if (name == "PATH") child_path = std::string(entry.substr(5));
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env_set) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return fail(fmt::format("invalid environment variable name \"{}\"", name));
    }
    if (name == "PATH") child_path = value;
    env.push_back(name + "=" + value);
  }

  const auto exe = search_path(program, child_path.value_or("/usr/local/bin:/usr/bin:/bin"),
                               options.cwd);
  if (!exe) return fail(errno_text(ENOENT));

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if ((options.stdin_data && !make_pipe(in_read, in_write)) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    return fail(errno_text(errno));
  }

  std::vector<char*> env_ptrs;
  for (auto& entry : env) env_ptrs.push_back(entry.data());
  env_ptrs.push_back(nullptr);
  std::vector<char*> argv_ptrs;
  for (const auto& arg : options.argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  ChildStartPlan plan;
  plan.exe = exe->c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  plan.in_fd = options.stdin_data ? in_read.get() : -1;
  plan.out_fd = out_write.get();
  plan.err_fd = err_write.get();
  // This thread waits here until the child is reaped, so the child may die with it.
  plan.die_with_app = !options.outlives_app;
  if (!LiveChildren::get().begin_start()) return fail(kShuttingDown);
  auto spawned = start_child(plan);
  const bool kept = spawned.ok() && !options.outlives_app;
  LiveChildren::get().end_start(kept ? spawned.value() : -1);
  if (!spawned.ok()) return fail(spawned.error().message());
  const pid_t pid = spawned.value();

  // A reader that takes the output as it comes wants it in large steps: a pipe of its own
  // default size makes the child wait every 64 KiB.
  if (options.on_stdout) (void)::fcntl(out_read.get(), F_SETPIPE_SZ, kStreamedPipeBytes);
  bool stdout_refused = false;

  // The child holds its ends now; ours must go, or we would never see end of file.
  in_read.reset();
  out_write.reset();
  err_write.reset();

  // The writer reads `stop` and the input: it is waited for on every way out of here.
  struct InputWriter {
    std::atomic<bool> stop{false};
    workers::Started job;
    ~InputWriter() {
      stop.store(true);
      job.wait();
    }
  } writer;
  if (options.stdin_data) {
    const int fd = in_write.release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    writer.job = workers::start("velk-stdin", [fd, &data = *options.stdin_data, &stop = writer.stop] {
      write_input(fd, data, stop);
    });
  }

  Output out;
  Fd process_fd(open_process_fd(pid));
  Fd* streams[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};

  const auto start = Clock::now();
  const bool has_deadline = options.timeout.count() > 0;
  const auto deadline = start + options.timeout;
  enum class Phase { running, terminating, killed } phase = Phase::running;
  Clock::time_point kill_at{};
  bool reaped = false;
  Clock::time_point last_activity{};

  const auto try_reap = [&](int flags) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      record_status(status, out);
      reaped = true;
      last_activity = Clock::now();
      process_fd.reset();
    } else if (r < 0) {
      reaped = true;  // not our child any more (someone else reaped it); nothing to wait for
      process_fd.reset();
    }
  };

  char buf[65536];
  while (true) {
    if (!reaped) try_reap(WNOHANG);
    const bool pipes_open = out_read.valid() || err_read.valid();
    auto now = Clock::now();
    if (reaped && (!pipes_open || now - last_activity >= kOrphanedPipeIdle)) break;

    if (!reaped && has_deadline) {
      if (phase == Phase::running && now >= deadline) {
        out.timed_out = true;
        ::kill(-pid, SIGTERM);
        phase = Phase::terminating;
        kill_at = now + options.kill_grace;
      }
      if (phase == Phase::terminating && now >= kill_at) {
        ::kill(-pid, SIGKILL);
        phase = Phase::killed;
      }
    }

    // Next moment something has to happen without an event to wake us.
    std::optional<Clock::time_point> wake;
    const auto sooner = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (reaped) sooner(last_activity + kOrphanedPipeIdle);
    if (!reaped && phase == Phase::running && has_deadline) sooner(deadline);
    if (!reaped && phase == Phase::terminating) sooner(kill_at);
    if (!reaped && !process_fd.valid()) sooner(now + kReapInterval);
    int wait_ms = -1;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    pollfd fds[3];
    int slot_of[3] = {-1, -1, -1};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!streams[i]->valid()) continue;
      fds[n] = pollfd{streams[i]->get(), POLLIN, 0};
      slot_of[n++] = i;
    }
    if (!reaped && process_fd.valid()) fds[n++] = pollfd{process_fd.get(), POLLIN, 0};

    const int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (slot_of[k] < 0 || fds[k].revents == 0) continue;
      Fd& stream = *streams[slot_of[k]];
      const ssize_t got = ::read(stream.get(), buf, sizeof buf);
      if (got > 0) {
        if (slot_of[k] == 0 && options.on_stdout) {
          if (!stdout_refused && !options.on_stdout(std::string_view(buf, static_cast<std::size_t>(got)))) {
            stdout_refused = true;
            if (!reaped) ::kill(-pid, SIGKILL);
          }
        } else {
          sinks[slot_of[k]]->append(buf, static_cast<std::size_t>(got));
        }
        last_activity = Clock::now();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        stream.reset();
      }
    }
  }

  out_read.reset();
  err_read.reset();
  if (!reaped) {
    // Only reached when polling itself failed: end the child rather than wait on it blindly.
    ::kill(-pid, SIGKILL);
    try_reap(0);
  }
  if (kept) LiveChildren::get().forget(pid);
  writer.stop.store(true);
  writer.job.wait();
  return out;
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace support::process
