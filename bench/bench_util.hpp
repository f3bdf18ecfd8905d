// Benchmark helpers: the application to start, an isolated home, timing, a scratch folder.
#pragma once

// Small pieces the benchmarks share: timing and a scratch folder removed on exit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/unix_socket.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>


namespace bench {

// The application a memory benchmark starts: the first argument, else the one built beside
// the benchmark. Empty, with a message, when there is none.
inline std::filesystem::path application_path(int argc, char** argv) {
  std::filesystem::path app =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velk-code";
  if (!std::filesystem::exists(app)) {
    std::fprintf(stderr, "no application at %s\n", app.c_str());
    return {};
  }
  return app;
}

// The variables isolated_home() sets, put back as they were when this goes: the bench's own
// in-process timings must not run in a home a started application had, since gone, nor see
// their settings change from one run to the next.
class KeptEnvironment {
 public:
  KeptEnvironment() {
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "VELK_API_URL", "TMPDIR"}) {
      const char* value = std::getenv(name);
      kept_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~KeptEnvironment() {
    for (const auto& [name, value] : kept_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  KeptEnvironment(const KeptEnvironment&) = delete;
  KeptEnvironment& operator=(const KeptEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

// `home` as the home of this process and of what it starts, its folders under it; nothing
// leaves the machine: the cloud address is a closed loopback port.
inline void home_in(const std::string& h) {
  ::setenv("HOME", h.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
  ::setenv("VELK_API_URL", "http://127.0.0.1:9", 1);
}

// A fresh home for the started application (see home_in). Empty when no folder could be made.
inline std::string isolated_home() {
  char home_template[] = "/tmp/velk-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (home == nullptr) return {};
  const std::string h = home;
  home_in(h);
  // The application skips files under the temporary folder: the benchmarks' repositories lie
  // in /tmp, so its temporary folder is one of its own.
  const std::string tmp = h + "/tmp";
  if (::mkdir(tmp.c_str(), 0700) != 0) return {};
  ::setenv("TMPDIR", tmp.c_str(), 1);
  return h;
}

inline double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds `body` took; a failing body ends the benchmark.
inline double time_ms(const std::function<bool()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!body()) std::exit(1);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A fresh folder under /tmp named after `tag`, removed with everything in it at scope end.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& tag) {
    std::string tmpl = "/tmp/velk-bench-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Runs `argv` in `dir` with its output thrown away, as a baseline that a shell's
// `> /dev/null` would time: no reader of ours slows it down. False when it fails.
inline bool run_to_null(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process's resident anonymous memory in kB (RssAnon of /proc/<pid>/status), -1 if unknown.
inline long rss_anon_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// A process's proportional anonymous memory in kB (Pss_Anon of /proc/<pid>/smaps_rollup), -1
// if unknown.
inline long pss_anon_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss_Anon:", 0) == 0) return std::strtol(line.c_str() + 9, nullptr, 10);
  }
  return -1;
}

// What a process holds in files in memory (memfd), in kB: the output a child writes for it
// to read, which no RSS figure counts while it is not mapped.
inline long memory_files_kb(pid_t pid) {
  long kb = 0;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).native().rfind("/memfd:", 0) != 0) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) == 0) kb += static_cast<long>(st.st_blocks) / 2;
  }
  return kb;
}

// The anonymous memory of an upload and what it holds in memory files, in kB; -1 if unknown.
inline long upload_memory_kb(pid_t pid) {
  const long anon = rss_anon_kb(pid);
  return anon < 0 ? -1 : anon + memory_files_kb(pid);
}

// `app --headless` started in the current home, its output thrown away; -1 on failure.
inline pid_t start_headless(const std::filesystem::path& app) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(app.c_str(), app.c_str(), "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Ends a started application: SIGTERM, then SIGKILL after five seconds.
inline void stop_app(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A connection to `socket` once it answers, within a minute; -1 if it never does.
inline int connect_when_up(const std::filesystem::path& socket) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const int fd = support::unix_socket::connect(socket);
    if (fd >= 0 || std::chrono::steady_clock::now() >= deadline) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One connection to a line-per-message socket; any failure ends the benchmark.
class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd) {
    if (fd_ < 0) {
      std::fprintf(stderr, "cannot connect\n");
      std::exit(1);
    }
  }
  ~LineClient() { ::close(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void send_line(const std::string& line) {
    const std::string out = line + "\n";
    std::size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads lines until the reply to `action` (broadcasts may come first) and returns it.
  std::string read_reply(const std::string& action) {
    const std::string key = "\"action\":\"" + action + "\"";
    for (;;) {
      std::string line = read_line();
      if (line.find(key) != std::string::npos) return line;
    }
  }

  std::string read_line() {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed\n");
        std::exit(1);
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace bench
