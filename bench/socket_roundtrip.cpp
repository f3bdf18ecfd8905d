// Round trip of a small engine request over the real local socket: one client, then 32
// clients at once. Prints the median and the 99th percentile; asserts nothing.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "paths.hpp"
#include "process_manager.hpp"
#include "quorrel/state.hpp"
#include "router.hpp"
#include "tovik/ipc_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 500 && fd_ < 0; ++attempt) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (fd_ < 0) {
      std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
      std::exit(1);
    }
  }
  ~Client() { ::close(fd_); }

  void send_line(const std::string& line) {
    const std::string out = line + "\n";
    std::size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      off += static_cast<std::size_t>(n);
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

  std::string handshake() {
    send_line(R"({"action":"handshake","data":{"clientType":"bench"},"domain":"system"})");
    return json::parse(read_line())["data"]["quv"].get<std::string>();
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Round-trip times in microseconds of `count` requests on one connection.
std::vector<double> run_client(const std::filesystem::path& socket, int count) {
  Client c(socket);
  const std::string quv = c.handshake();
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string request = R"({"domain":"sync","action":"status","quv":")" + quv +
                                R"(","_msgId":)" + std::to_string(i) + "}";
    const auto start = Clock::now();
    c.send_line(request);
    (void)c.read_line();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return times;
}

void report(const char* label, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(times.size() - 1));
    return times[i];
  };
  std::printf("%-12s requests %6zu  median %9.1f us  p99 %9.1f us\n", label, times.size(), at(0.5),
              at(0.99));
}

}  // namespace

int main() {
  // A home of its own, so the bench never touches the user's data or a running instance.
  char home_template[] = "/tmp/velk-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (home == nullptr) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_CACHE_HOME", (std::string(home) + "/.cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/.local/share").c_str(), 1);

  // The bridge prints a few lines per request; keep them out of the results.
  std::fflush(stdout);
  const int results_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);

  auto pm = std::make_shared<process_manager::ProcessManager>();
  auto state = quorrel::state::QuorrelState::create();
  if (!state.ok()) {
    std::fprintf(stderr, "engine: %s\n", state.error().chain().c_str());
    return 1;
  }
  *pm->quorrel_state.lock() = std::shared_ptr<quorrel::state::QuorrelState>(std::move(state).value());
  pm->router.lock()->emplace();
  auto server = tovik::ipc_server::TovikIPCServer::create(paths::ostrel_socket_path());
  if (!server.ok()) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->router_callback = commands::extensions::create_router_callback({}, pm);
  *pm->ipc_server.lock() = *server;
  std::thread([s = *server] { (void)s->start(); }).detach();
  const auto socket = paths::ostrel_socket_path();

  (void)run_client(socket, 200);  // warm-up
  auto single = run_client(socket, 5000);

  constexpr int kClients = 32;
  std::vector<std::vector<double>> per_client(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] { per_client[static_cast<std::size_t>(i)] = run_client(socket, 500); });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& v : per_client) all.insert(all.end(), v.begin(), v.end());

  std::fflush(stdout);
  ::dup2(results_fd, STDOUT_FILENO);
  report("1 client", std::move(single));
  report("32 clients", std::move(all));
  std::fflush(stdout);

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::_Exit(0);  // the accept thread never returns
}
