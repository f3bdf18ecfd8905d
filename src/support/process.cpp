// Child processes: pipes, PATH lookup, spawning in a group, deadlines and output draining.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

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

// Writes the input on its own thread so a child that answers before reading everything
// cannot stall us. SIGPIPE stays blocked here: a child that stops reading is not a crash.
void write_input(int fd, const std::string& data, const std::atomic<bool>& stop) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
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
}

}  // namespace

Result<int> spawn_in_own_group(const std::filesystem::path& exe,
                               const std::vector<std::string>& argv, char* const* envp,
                               const std::filesystem::path& cwd, int in_fd, int out_fd,
                               int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (in_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Nothing of ours beyond the three streams reaches the child, whoever forgot O_CLOEXEC.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Default signal handling and an empty mask, whatever this process set up for itself.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &no_signals);
  ::posix_spawnattr_setsigdefault(&attr, &all_signals);

  std::vector<char*> argv_ptrs;
  for (const auto& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_err = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv_ptrs.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawn_err != 0) return Error(errno_text(spawn_err));
  return static_cast<int>(pid);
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
  auto spawned = spawn_in_own_group(*exe, options.argv, env_ptrs.data(), options.cwd,
                                    options.stdin_data ? in_read.get() : -1, out_write.get(),
                                    err_write.get());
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

  std::atomic<bool> stop_writer{false};
  std::thread writer;
  if (options.stdin_data) {
    const int fd = in_write.release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    writer = std::thread(write_input, fd, std::cref(*options.stdin_data), std::cref(stop_writer));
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
  stop_writer.store(true);
  if (writer.joinable()) writer.join();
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
