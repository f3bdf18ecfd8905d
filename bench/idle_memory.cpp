// Idle memory of the headless application: starts `velk-code --headless` (beside this
// program, or the path given as the first argument) in a home of its own, waits until it
// serves the front end and its socket, lets it settle, and prints its anonymous memory
// (Pss_Anon) and its resident size from /proc/<pid>/smaps_rollup: idle, while 256 socket
// clients are connected and have each sent a few requests, and two seconds after they have
// left; then the same burst again while one more client stays connected all along (an editor
// is open all day), two seconds after the burst has left. Asserts nothing.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"
#include "bench_util.hpp"
#include "support/unix_socket.hpp"

namespace {

using namespace std::chrono_literals;

constexpr double kBudgetMb = 10.0;
constexpr int kBurstClients = 256;
constexpr int kBurstRequests = 20;

// The number of threads of the process.
int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// The kB figures of smaps_rollup by name ("Rss", "Pss_Anon", ...).
std::map<std::string, long> rollup(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    long kb = 0;
    if (fields >> name >> kb && !name.empty() && name.back() == ':') {
      name.pop_back();
      out[name] = kb;
    }
  }
  return out;
}

bool socket_answers(const std::filesystem::path& path) {
  const int fd = support::unix_socket::connect(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int connect_to(const std::filesystem::path& path) {
  const int fd = support::unix_socket::connect(path);
  if (fd < 0) return -1;
  // A reply that never comes fails the client instead of hanging the benchmark.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_line(int fd, const std::string& line) {
  const std::string out = line + "\n";
  std::size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line; false when the connection ends first.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

// One client of the burst: connects, shakes hands and sends its requests one at a time,
// under the id the handshake gave it (replies go to that id).
int burst_client(const std::filesystem::path& socket) {
  const int fd = connect_to(socket);
  if (fd < 0) return -1;
  std::string line;
  if (!send_line(fd, R"({"action":"handshake","data":{"clientType":"bench"},"domain":"system"})") ||
      !read_line(fd, line)) {
    ::close(fd);
    return -1;
  }
  const std::string key = "\"quv\":\"";
  const auto at = line.find(key);
  if (at == std::string::npos) {
    ::close(fd);
    return -1;
  }
  const std::string quv = line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
  for (int i = 0; i < kBurstRequests; ++i) {
    const std::string request = R"({"domain":"sync","action":"status","quv":")" + quv +
                                R"(","_msgId":)" + std::to_string(i) + "}";
    if (!send_line(fd, request) || !read_line(fd, line)) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path app = bench::application_path(argc, argv);
  if (app.empty()) return 1;

  const std::string h = bench::isolated_home();
  if (h.empty()) return 1;
  const std::filesystem::path socket = support::paths::ostrel_socket_path();

  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(app.c_str(), app.c_str(), "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool up = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    if (socket_answers(socket)) {
      up = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    std::fprintf(stderr, "the application did not open %s\n", socket.c_str());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }

  // Start-up finishes in the background; idle means after it, with nothing asked of it.
  std::this_thread::sleep_for(3s);
  const auto figures = rollup(pid);
  const int idle_threads = threads_of(pid);

  // The burst: every client connected at once, then all of them gone.
  const auto burst = [&] {
    std::vector<int> fds(kBurstClients, -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kBurstClients; ++i)
      clients.emplace_back([&, i] { fds[static_cast<std::size_t>(i)] = burst_client(socket); });
    for (auto& t : clients) t.join();
    return fds;
  };
  std::vector<int> fds = burst();
  int connected = 0;
  for (int fd : fds) connected += fd >= 0 ? 1 : 0;
  const auto during = rollup(pid);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::this_thread::sleep_for(2s);
  const auto after = rollup(pid);

  // Again, with one client connected before, through and after the burst.
  const int keeper = burst_client(socket);
  fds = burst();
  int kept_connected = keeper >= 0 ? 1 : 0;
  for (int fd : fds) kept_connected += fd >= 0 ? 1 : 0;
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::this_thread::sleep_for(2s);
  const auto after_kept = rollup(pid);
  // And once the burst's threads, kept a while for more work, have ended.
  for (int i = 0; i < 80 && threads_of(pid) > idle_threads + 2; ++i) std::this_thread::sleep_for(500ms);
  const auto ended_kept = rollup(pid);
  if (keeper >= 0) ::close(keeper);

  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  if (::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(h, ec);

  const auto kb_of = [](const std::map<std::string, long>& of, const char* name) {
    auto it = of.find(name);
    return it == of.end() ? -1L : it->second;
  };
  const auto kb = [&](const char* name) { return kb_of(figures, name); };
  if (kb("Pss_Anon") < 0) {
    std::fprintf(stderr, "no Pss_Anon in smaps_rollup\n");
    return 1;
  }
  const double anon_mb = static_cast<double>(kb("Pss_Anon")) / 1024.0;
  std::printf("idle Pss_Anon %7.1f MB  (%.2f of the %.0f MB budget)\n", anon_mb,
              anon_mb / kBudgetMb, kBudgetMb);
  std::printf("idle Rss      %7.1f MB  (for reference: mostly shared-library pages)\n",
              static_cast<double>(kb("Rss")) / 1024.0);
  const double during_mb = static_cast<double>(kb_of(during, "Pss_Anon")) / 1024.0;
  const double after_mb = static_cast<double>(kb_of(after, "Pss_Anon")) / 1024.0;
  std::printf("burst Pss_Anon %6.1f MB  with %d of %d clients connected (%d requests each)\n",
              during_mb, connected, kBurstClients, kBurstRequests);
  std::printf("after Pss_Anon %6.1f MB  2 s after they left: %.2fx idle, %.2fx the budget (limit 1.50x)\n",
              after_mb, after_mb / anon_mb, after_mb / kBudgetMb);
  const double kept_mb = static_cast<double>(kb_of(after_kept, "Pss_Anon")) / 1024.0;
  std::printf("kept  Pss_Anon %6.1f MB  2 s after a second burst left, one client staying: %.2fx idle\n", kept_mb,
              kept_mb / anon_mb);
  const double ended_mb = static_cast<double>(kb_of(ended_kept, "Pss_Anon")) / 1024.0;
  std::printf("ended Pss_Anon %6.1f MB  once the burst's threads have ended, one client staying: %.2fx idle\n",
              ended_mb, ended_mb / anon_mb);
  return connected == kBurstClients && kept_connected == kBurstClients + 1 ? 0 : 1;
}
