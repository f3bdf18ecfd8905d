// Tests of the page's event stream: events as they reach it, and streams that leave workers for commands.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/transport/fixture.hpp"

namespace {

using nlohmann::json;
using shell_test::RawConnection;
using shell_test::LimitedShell;
using shell_test::ShellTransportTest;

TEST_F(ShellTransportTest, EmittedEventReachesConnectedStream) {
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  std::thread reader([&] {
    auto c = client();
    c.Get("/ipc/events", auth(), [&](const char* data, size_t n) {
      std::lock_guard lock(mutex);
      received.append(data, n);
      cv.notify_all();
      return true;
    });
  });
  const auto wait_for = [&](const std::string& needle) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60),
                       [&] { return received.find(needle) != std::string::npos; });
  };
  // The stream greets at once, so from here on the client is subscribed.
  ASSERT_TRUE(wait_for("retry:"));
  ASSERT_TRUE(app_->emit("tovik:connected", json{{"clientType", "vscode"}, {"quvId", "vscode-1"}}).ok());
  ASSERT_TRUE(app_->emit("x-output", "line one\nline two").ok());
  ASSERT_TRUE(wait_for("x-output"));
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(received.find(
                  R"(data: {"event":"tovik:connected","payload":{"clientType":"vscode","quvId":"vscode-1"}})"
                  "\n\n"),
              std::string::npos)
        << received;
    // A payload with line breaks still travels as one data line.
    EXPECT_NE(received.find(R"(data: {"event":"x-output","payload":"line one\nline two"})"
                            "\n\n"),
              std::string::npos)
        << received;
  }
  // Stopping the shell ends the stream, so the reader returns.
  app_.reset();
  reader.join();
}

// Event streams hold a worker each for their life: past their own limit the oldest ends, so
// commands and the page's files always find a worker.
TEST(ShellTransportLimits, EventStreamsLeaveWorkersForCommands) {
  shell::TransportLimits limits;
  limits.workers = 4;
  limits.event_streams = 2;
  LimitedShell shell(limits);
  const std::string events = "GET /ipc/events HTTP/1.1\r\nAuthorization: Bearer " + shell.app->token() + "\r\n" +
                             shell.host() + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (std::size_t i = 0; i < limits.workers; ++i) {
    streams.push_back(std::make_unique<RawConnection>(shell.port));
    ASSERT_TRUE(streams.back()->send(events));
    ASSERT_NE(streams.back()->read("retry:").find("retry:"), std::string::npos) << i;
  }
  // The two oldest ended their answer; the two newest go on.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(streams[i]->read("\r\n0\r\n\r\n").find("\r\n0\r\n\r\n"), std::string::npos);
  }
  httplib::Client client("127.0.0.1", shell.port);
  client.set_read_timeout(std::chrono::seconds(20));
  auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + shell.app->token()}},
                         R"({"n":1})", "application/json");
  ASSERT_TRUE(res) << "a command found no worker";
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(shell.app->emit("still-there", json::object()).ok());
  for (std::size_t i = 2; i < streams.size(); ++i)
    EXPECT_NE(streams[i]->read("still-there").find("still-there"), std::string::npos) << i;
}

}  // namespace
