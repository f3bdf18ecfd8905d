// Tests of the transport's connections: looking up their owners under a flood, and the log of those over the cap.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/logging.hpp"
#include "kit/temp_home.hpp"
#include "shell/transport/fixture.hpp"

namespace {

using nlohmann::json;
using shell_test::Repeat;
using shell_test::LimitedShell;

// Another local user looping connect/close at the port: every accepted connection's owner is
// looked up, and the signed-in page's calls must keep answering while the loop runs.
TEST(ShellTransportLimits, ConnectCloseLoopDoesNotStallSignedInCalls) {
  shell::TransportLimits limits;
  // Here the loop runs as the same user as the page; the per-user cap is tested elsewhere.
  limits.connections_per_client = std::size_t{1} << 20;
  LimitedShell shell(limits);

  std::atomic<long> made{0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(shell.port));
  const Repeat loop([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++made;
    ::close(fd);
  });

  // Let the loop fill the kernel's socket table first; each closed connection stays in it.
  const auto filled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (made.load() < 20000 && std::chrono::steady_clock::now() < filled)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    httplib::Client client("127.0.0.1", shell.port);
    client.set_connection_timeout(std::chrono::seconds(20));
    client.set_read_timeout(std::chrono::seconds(20));
    auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + shell.app->token()}},
                           R"({"n":1})", "application/json");
    ASSERT_TRUE(res) << "the call got no answer while the loop ran (" << made.load()
                     << " connections made)";
    EXPECT_EQ(res->status, 200);
  }
}

// Another local user needs no token to connect. Three connect/close loops of theirs, each
// connection over their cap, leave the log a line and a summary, not a line per connection.
TEST(ShellTransportLimits, AnotherUsersConnectCloseLoopsDoNotFloodTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  kit::TempDir dir;
  const auto logs = dir.path() / "logs";
  testing::internal::CaptureStdout();
  auto logging = support::logging::init({logs, std::nullopt});
  ASSERT_TRUE(logging.file_logging);
  const auto log_size = [&] {
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) total += entry.file_size();
    return total;
  };
  LimitedShell shell{shell::TransportLimits{}};
  const std::uintmax_t before = log_size();

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(shell.port));
  std::vector<pid_t> loops;
  for (int i = 0; i < 3; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Nothing here allocates: another thread may have held malloc's lock at the fork.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      timespec end{};
      ::clock_gettime(CLOCK_MONOTONIC, &end);
      end.tv_sec += 5;
      for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) break;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(fd);
      }
      ::_exit(0);
    }
    loops.push_back(child);
  }
  for (const pid_t child : loops) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The page still gets its answers, and whatever the loops caused is in the file.
  httplib::Client client("127.0.0.1", shell.port);
  auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + shell.app->token()}}, "{}",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  logging.guard.release();
  testing::internal::GetCapturedStdout();
  EXPECT_LT(log_size() - before, 100u * 1024);
}

}  // namespace
