// Memory of the headless application under oversized input from peers that are not signed in:
// starts `velk-code --headless` (beside this program, or the path given as the first argument)
// in a home of its own, then
//   1. sends 6 rounds of 8 parallel 60 MiB command bodies without the launch token to the
//      front end's server, and
//   2. opens 6 socket connections that each send a handshake and then 60 MiB of a line that
//      never ends, and closes them.
// Prints the anonymous memory (Pss_Anon from /proc/<pid>/smaps_rollup) at the start, after
// each part and after the connections closed, each as a ratio to the start. Asserts nothing.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"
#include "bench_util.hpp"
#include "support/unix_socket.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBody = std::size_t{60} * 1024 * 1024;
constexpr int kRounds = 6;
constexpr int kParallel = 8;
constexpr int kLines = 6;

int connect_tcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends until done or the peer stops taking bytes.
void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes.
void drain(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

void print(const char* what, long kb, long start_kb) {
  std::printf("%-44s Pss_Anon %8.1f MB  (%.2f of the start)\n", what,
              static_cast<double>(kb) / 1024.0, static_cast<double>(kb) / static_cast<double>(start_kb));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path app = bench::application_path(argc, argv);
  if (app.empty()) return 1;
  const std::string h = bench::isolated_home();
  if (h.empty()) return 1;
  const std::filesystem::path socket = support::paths::ostrel_socket_path();

  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::freopen("/dev/null", "w", stderr);
    ::execl(app.c_str(), app.c_str(), "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  const auto finish = [&](int code) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(h, ec);
    return code;
  };

  // The front end's address is on the application's standard output; the rest is drained.
  int port = 0;
  {
    std::string text;
    const std::regex address(R"(Open the front end at http://127\.0\.0\.1:(\d+)/)");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::smatch m;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (std::regex_search(text, m, address)) {
        port = std::stoi(m[1]);
        break;
      }
    }
  }
  if (port == 0) {
    std::fprintf(stderr, "the application did not tell its front-end address\n");
    return finish(1);
  }
  std::thread([fd = out[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }).detach();
  for (int i = 0; i < 600; ++i) {
    const int fd = support::unix_socket::connect(socket);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(3s);
  const long start = bench::pss_anon_kb(pid);
  if (start <= 0) {
    std::fprintf(stderr, "no Pss_Anon in smaps_rollup\n");
    return finish(1);
  }
  print("start", start, start);

  const std::string body(kBody, 'x');
  const std::string head = "POST /ipc/send_message HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  long peak = start;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> senders;
    for (int i = 0; i < kParallel; ++i) {
      senders.emplace_back([&] {
        const int fd = connect_tcp(port);
        if (fd < 0) return;
        std::thread reader([fd] { drain(fd); });
        send_all(fd, head.data(), head.size());
        send_all(fd, body.data(), body.size());
        reader.join();
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
    peak = std::max(peak, bench::pss_anon_kb(pid));
  }
  std::this_thread::sleep_for(1s);
  print("after 6 x 8 x 60 MiB bodies without token", bench::pss_anon_kb(pid), start);

  std::vector<int> lines;
  for (int i = 0; i < kLines; ++i) {
    const int fd = support::unix_socket::connect(socket);
    if (fd < 0) continue;
    const std::string hello = R"({"action":"handshake","data":{"clientType":"bench"},"domain":"system"})" "\n";
    send_all(fd, hello.data(), hello.size());
    lines.push_back(fd);
  }
  std::vector<std::thread> writers;
  for (int fd : lines) writers.emplace_back([fd, &body] { send_all(fd, body.data(), body.size()); });
  for (auto& t : writers) t.join();
  std::this_thread::sleep_for(1s);
  print("while 6 socket lines of 60 MiB are unfinished", bench::pss_anon_kb(pid), start);
  for (int fd : lines) ::close(fd);
  std::this_thread::sleep_for(2s);
  print("after those connections closed", bench::pss_anon_kb(pid), start);
  return finish(0);
}
