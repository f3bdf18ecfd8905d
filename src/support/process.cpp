// Child processes: pipes, PATH lookup, spawning in a group, deadlines and output draining.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "support/children.hpp"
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
// Output taken as it comes goes into a file in memory that the child writes like any file and
// we read behind it, not through a pipe: on one core a pipe's wake-ups and page handling cost
// git's diff of 20 MB about half as much again as the diff itself, a file next to nothing.
// Read pages are given back as the reading goes on; a child this far ahead of its reader is
// stopped until the reader has caught up, so a slow reader never holds a whole output.
constexpr std::uint64_t kStreamedAhead = 4 * 1024 * 1024;
constexpr std::uint64_t kStreamedFreeStep = 1024 * 1024;
// How often the file is read while the child runs: soon after output came, less often while
// none does (the child's end wakes us at once).
constexpr auto kStreamedRead = std::chrono::milliseconds(2);
constexpr auto kStreamedIdleRead = std::chrono::milliseconds(16);
// Without such a file (no memfd): the pipe of output taken as it comes (the system caps it,
// 1 MiB by default); once it is drained, its output is let gather this long (or until the
// child ends): a child writing through stdio puts 4 KiB in at a time, and a reader woken for
// each piece costs the child more than the copy does.
constexpr int kStreamedPipeBytes = 1024 * 1024;
constexpr auto kStreamedGather = std::chrono::milliseconds(2);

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

}  // namespace

Result<int> spawn_in_own_group(const std::filesystem::path& exe,
                               const std::vector<std::string>& argv, char* const* envp,
                               const std::filesystem::path& cwd, int in_fd, int out_fd,
                               int err_fd) {
  std::vector<char*> argv_ptrs;
  for (const auto& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  children::StartPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = envp;
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.in_fd = in_fd;
  plan.out_fd = out_fd;
  plan.err_fd = err_fd;
  plan.death_signal = SIGTERM;
  if (!children::begin_start()) return Error(kShuttingDown);
  Result<int> started = children::start_kept(plan);
  children::end_start(started.ok() ? started.value() : -1);
  return started;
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
  Fd out_file;
  if (options.on_stdout) {
    const int made = ::memfd_create("velk-output", MFD_CLOEXEC);
    if (made >= 0) out_file = Fd(above_standard(made));
  }
  if ((options.stdin_data && !make_pipe(in_read, in_write)) ||
      (!out_file.valid() && !make_pipe(out_read, out_write)) || !make_pipe(err_read, err_write)) {
    return fail(errno_text(errno));
  }

  // The writer reads `stop` and the input: it is waited for on every way out of here. It is
  // had before the child is started: without a thread for it, no child is left waiting for
  // input that nobody writes.
  struct InputWriter {
    std::atomic<bool> stop{false};
    workers::Started job;
    ~InputWriter() {
      stop.store(true);
      job.wait();
    }
  } writer;
  if (options.stdin_data) {
    const int fd = in_write.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    try {
      writer.job = workers::start("velk-stdin", [fd, &data = *options.stdin_data, &stop = writer.stop] {
        write_input(fd, data, stop);
      });
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    (void)in_write.release();  // the writer closes it
  }

  std::vector<char*> env_ptrs;
  for (auto& entry : env) env_ptrs.push_back(entry.data());
  env_ptrs.push_back(nullptr);
  std::vector<char*> argv_ptrs;
  for (const auto& arg : options.argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  children::StartPlan plan;
  plan.exe = exe->c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  plan.in_fd = options.stdin_data ? in_read.get() : -1;
  plan.out_fd = out_file.valid() ? out_file.get() : out_write.get();
  plan.err_fd = err_write.get();
  // This thread waits here until the child is reaped, so the child may die with it.
  plan.death_signal = options.outlives_app ? 0 : options.parent_death_signal;
  if (!children::begin_start()) return fail(kShuttingDown);
  auto spawned = children::start_here(plan);
  children::end_start(spawned.ok() && !options.outlives_app ? spawned.value() : -1);
  if (!spawned.ok()) return fail(spawned.error().message());
  const pid_t pid = spawned.value();

  // A reader that takes the output as it comes wants it in large steps: a pipe of its own
  // default size makes the child wait every 64 KiB.
  const bool gather = options.on_stdout && out_read.valid() &&
                      ::fcntl(out_read.get(), F_SETPIPE_SZ, kStreamedPipeBytes) >= kStreamedPipeBytes;
  bool stdout_refused = false;

  // The child holds its ends now; ours must go, or we would never see end of file.
  in_read.reset();
  out_write.reset();
  err_write.reset();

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

  const auto try_reap = [&](bool wait) {
    std::optional<int> status;
    if (!reap(pid, wait, &status)) return;
    // Without a status it is not our child any more (someone else reaped it): nothing to wait for.
    if (status) {
      record_status(*status, out);
      last_activity = Clock::now();
    }
    reaped = true;
    process_fd.reset();
  };

  // Between SIGTERM and SIGKILL a leader that has ended stays unreaped while its group still
  // has members: they get the SIGKILL too, and the group's id stays ours until then.
  bool holding = false;
  const auto settle = [&] {
    holding = false;
    if (phase != Phase::terminating) return try_reap(false);
    const auto state = children::state_of(pid);
    if (state == children::State::running) return;
    // Reaped by someone else, the leader no longer keeps the group's id ours.
    if (state == children::State::ended && children::group_has_live_members(pid)) {
      holding = true;
    } else {
      try_reap(false);
    }
  };

  // Output handed to the reader. One that refuses more, or throws, ends the child: it would
  // otherwise write for nobody, or stay stopped behind the reading. What it threw is thrown
  // once the child is reaped.
  std::exception_ptr reader_threw;
  const auto hand_on = [&](std::string_view bytes) {
    bool more = false;
    try {
      more = options.on_stdout(bytes);
    } catch (...) {
      reader_threw = std::current_exception();
    }
    if (!more) {
      stdout_refused = true;
      if (!reaped) ::kill(-pid, SIGKILL);
    }
    return more;
  };

  char buf[65536];
  // The output file, read from where the last reading ended up to what the child has written.
  std::uint64_t file_read = 0, file_freed = 0;
  auto file_wait = kStreamedRead;
  // A child that writes as fast as its reader takes never lets the file run dry: the reading
  // gives way when the deadline or the end of its grace has come.
  const auto deadline_due = [&] {
    if (reaped || !has_deadline || phase == Phase::killed) return false;
    return Clock::now() >= (phase == Phase::running ? deadline : kill_at);
  };
  const auto read_file = [&] {
    if (!out_file.valid() || stdout_refused) return;
    bool stopped = false;
    bool got_any = false;
    while (true) {
      const ssize_t got = ::pread(out_file.get(), buf, sizeof buf, static_cast<off_t>(file_read));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      got_any = true;
      file_read += static_cast<std::uint64_t>(got);
      // Checked before each piece is handed on: the reader may take a while over it.
      struct stat st{};
      if (!stopped && !reaped && ::fstat(out_file.get(), &st) == 0 &&
          static_cast<std::uint64_t>(st.st_size) > file_read + kStreamedAhead) {
        stopped = ::kill(-pid, SIGSTOP) == 0;
      }
      if (!hand_on(std::string_view(buf, static_cast<std::size_t>(got)))) break;
      if (file_read - file_freed >= kStreamedFreeStep) {
        const std::uint64_t upto = file_read & ~(kStreamedFreeStep - 1);
        (void)::fallocate(out_file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(file_freed),
                          static_cast<off_t>(upto - file_freed));
        file_freed = upto;
      }
      if (deadline_due()) break;
    }
    if (stopped) ::kill(-pid, SIGCONT);
    if (got_any) last_activity = Clock::now();
    file_wait = got_any ? kStreamedRead : std::min(2 * file_wait, kStreamedIdleRead);
  };
  while (true) {
    if (!reaped) settle();
    read_file();
    const bool pipes_open = out_read.valid() || err_read.valid();
    auto now = Clock::now();
    if (reaped && (!pipes_open || now - last_activity >= kOrphanedPipeIdle)) break;

    if (!reaped && has_deadline) {
      if (phase == Phase::running && now >= deadline) {
        out.timed_out = true;
        ::kill(-pid, SIGTERM);
        ::kill(-pid, SIGCONT);  // a stopped process takes SIGTERM only once it runs again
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
    if (!reaped && (!process_fd.valid() || holding)) sooner(now + kReapInterval);
    if (!reaped && out_file.valid() && !stdout_refused) sooner(now + file_wait);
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
    if (!reaped && !holding && process_fd.valid()) fds[n++] = pollfd{process_fd.get(), POLLIN, 0};

    const int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool drained = false;
    for (nfds_t k = 0; k < n; ++k) {
      if (slot_of[k] < 0 || fds[k].revents == 0) continue;
      Fd& stream = *streams[slot_of[k]];
      const ssize_t got = ::read(stream.get(), buf, sizeof buf);
      if (got > 0) {
        if (slot_of[k] == 0 && options.on_stdout) {
          if (!stdout_refused) hand_on(std::string_view(buf, static_cast<std::size_t>(got)));
          drained = static_cast<std::size_t>(got) < sizeof buf;
        } else {
          sinks[slot_of[k]]->append(buf, static_cast<std::size_t>(got));
        }
        last_activity = Clock::now();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        stream.reset();
      }
    }
    // Only the child's end cuts the gathering short.
    if (gather && drained && !stdout_refused && !reaped && phase == Phase::running && !holding) {
      pollfd end{process_fd.valid() ? process_fd.get() : -1, POLLIN, 0};
      (void)::poll(&end, 1, static_cast<int>(kStreamedGather.count()));
    }
  }

  read_file();  // what the child wrote before it ended
  out_read.reset();
  err_read.reset();
  if (!reaped) {
    // Only reached when polling itself failed: end the child rather than wait on it blindly.
    ::kill(-pid, SIGKILL);
    try_reap(true);
  }
  writer.stop.store(true);
  writer.job.wait();
  if (reader_threw) std::rethrow_exception(reader_threw);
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
