// Tests of the front-end server's poller: header deadlines, slow peers that hold no worker, the per-user cap.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/transport/fixture.hpp"

namespace {

using nlohmann::json;
using shell_test::RawConnection;
using shell_test::Repeat;
using shell_test::dump_error;
using shell_test::LimitedShell;
using shell_test::ShellTransportTest;

TEST(ShellTransportLimits, RequestHeaderMustArriveWithinTheDeadline) {
  shell::TransportLimits limits;
  limits.header_deadline = std::chrono::milliseconds(200);
  LimitedShell shell(limits);

  RawConnection silent(shell.port);
  RawConnection partial(shell.port);
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\n" + shell.host()));
  for (auto* conn : {&silent, &partial}) {
    const std::string answer = conn->read();
    EXPECT_TRUE(conn->closed());
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_NE(answer.find(dump_error("The request header did not arrive in time")),
              std::string::npos);
  }

  // A header that arrives in time is served.
  RawConnection prompt(shell.port);
  ASSERT_TRUE(prompt.send("GET / HTTP/1.1\r\n" + shell.host() + "Connection: close\r\n\r\n"));
  EXPECT_EQ(prompt.read().rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST_F(ShellTransportTest, TricklingHeadersHoldNoWorker) {
  // More than there are workers, each adding a header line now and then without end.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\n"));
  }
  const Repeat trickle([&] {
    for (auto& conn : slow) conn->send("X-Slow: 1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });

  auto res = post("echo", R"({"n":1})", auth());
  ASSERT_TRUE(res) << "the signed-in page's call must not wait behind the slow peers";
  EXPECT_EQ(res->status, 200);
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(ShellTransportLimits, OneClientsConnectionsAreCapped) {
  shell::TransportLimits limits;
  limits.connections_per_client = 3;
  {
    LimitedShell shell(limits);
    // Connections that never send a request give way, oldest first, to new ones.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawConnection>(shell.port));
    httplib::Client client("127.0.0.1", shell.port);
    auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + shell.app->token()}},
                           "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(idle[0]->read(), "");
    EXPECT_TRUE(idle[0]->closed());
  }
  {
    // When every connection is busy, a new one is refused.
    LimitedShell shell(limits);
    const std::string events = "GET /ipc/events HTTP/1.1\r\nAuthorization: Bearer " + shell.app->token() + "\r\n" +
                               shell.host() + "\r\n";
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 3; ++i) {
      streams.push_back(std::make_unique<RawConnection>(shell.port));
      ASSERT_TRUE(streams.back()->send(events));
      ASSERT_NE(streams.back()->read("retry:").find("retry:"), std::string::npos);
    }
    RawConnection extra(shell.port);
    const std::string answer = extra.read();
    EXPECT_TRUE(extra.closed());
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find(dump_error("Too many connections")), std::string::npos);
  }
}

// One process's burst of whole requests, far more at once than its cap: every connection gets
// an answer, served or refused, and none whose request had arrived is closed without one.
TEST(ShellTransportLimits, EveryRequestThatArrivedIsAnswered) {
  shell::TransportLimits limits;
  limits.connections_per_client = 4;
  LimitedShell shell(limits);
  const std::string hello = "POST /ipc/echo HTTP/1.1\r\n" + shell.host() + "Authorization: Bearer " +
                            shell.app->token() +
                            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 200; ++i) {
    connections.push_back(std::make_unique<RawConnection>(shell.port));
    ASSERT_TRUE(connections.back()->send(hello));
  }
  int served = 0;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const std::string answer = connections[i]->read();
    const bool ok = answer.rfind("HTTP/1.1 200 ", 0) == 0;
    served += ok;
    EXPECT_TRUE(ok || answer.rfind("HTTP/1.1 503 ", 0) == 0) << "connection " << i << " got: " << answer;
  }
  EXPECT_GT(served, 0);
}

}  // namespace
