// Test helpers for the front-end transport: raw connections, a headless shell and its client, an event reader.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/gate.hpp"
#include "kit/temp_home.hpp"
#include "shell/app.hpp"
#include "shell/small_front_end.hpp"

namespace shell_test {

using nlohmann::json;

// A raw connection to the front-end server, for requests no well-behaved client would send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or the text holds `until`); a generous limit keeps a
  // server that never answers from hanging the test.
  std::string read(const std::string& until = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (until.empty() || received_.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        timed_out_ = true;
        break;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    return received_;
  }
  bool closed() const { return closed_; }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
  bool timed_out_ = false;
};

// Runs `step` again and again on a thread of its own until destroyed.
class Repeat {
 public:
  explicit Repeat(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!done_.load()) step();
        }) {}
  ~Repeat() {
    done_ = true;
    thread_.join();
  }
  Repeat(const Repeat&) = delete;
  Repeat& operator=(const Repeat&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline std::string dump_error(const std::string& text) { return json{{"error", text}}.dump(); }

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A headless shell with the given transport limits.
struct LimitedShell {
  explicit LimitedShell(const shell::TransportLimits& limits) {
    front_end.add("/index.html", "<!DOCTYPE html><html></html>");
    shell::AppConfig config;
    config.headless = true;
    config.exit_on_signals = false;
    config.host_name = "127.0.0.1";  // what the test's client names
    config.assets = &front_end.table();
    config.transport = limits;
    app = std::make_unique<shell::App>(config);
    app->commands().add("echo", shell::CommandKind::Immediate,
                        [](const json& args) { return shell::CommandResult(args); });
    EXPECT_TRUE(app->start().ok());
    port = std::stoi(app->address().substr(app->address().rfind(':') + 1));
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  shell_test::SmallFrontEnd front_end;
  std::unique_ptr<shell::App> app;
  int port = 0;
};

// A headless shell serving a small front end, with a few commands, and a client for it.
class ShellTransportTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    front_end_.add("/index.html", "<!DOCTYPE html><html></html>")
        .add("/assets/app.js", "console.log(1)");
    shell::AppConfig config;
    config.headless = true;
    config.exit_on_signals = false;
    config.host_name = "127.0.0.1";  // what the test's client names
    config.assets = &front_end_.table();
    app_ = std::make_unique<shell::App>(config);
    app_->commands().add("echo", shell::CommandKind::Immediate, [this](const json& args) {
      ++echo_calls_;
      return shell::CommandResult(args);
    });
    app_->commands().add("fail", shell::CommandKind::Task, [](const json&) {
      return shell::CommandResult(support::Error("boom: {\"status\":409}"));
    });
    app_->commands().add("throws", shell::CommandKind::Task, [](const json&) -> shell::CommandResult {
      throw std::runtime_error("it threw");
    });
    ASSERT_TRUE(app_->start().ok());
    port_ = std::stoi(app_->address().substr(app_->address().rfind(':') + 1));
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + app_->token()}}; }

  httplib::Result post(const std::string& command, const std::string& body,
                       httplib::Headers headers) const {
    return client().Post(("/ipc/" + command).c_str(), headers, body, "application/json");
  }

  shell_test::SmallFrontEnd front_end_;
  std::unique_ptr<shell::App> app_;
  int port_ = 0;
  std::atomic<int> echo_calls_{0};
};

// The event stream as a page reads it, on a thread of its own.
class EventReader {
 public:
  EventReader(int port, const std::string& token)
      : thread_([this, port, token] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(std::chrono::seconds(60));
          c.Get("/ipc/events", {{"Authorization", "Bearer " + token}}, [this](const char* data, size_t n) {
            std::lock_guard lock(mutex_);
            received_.append(data, n);
            cv_.notify_all();
            return !stop_.load();
          });
        }) {}
  // Ends with the shell, or at the stream's next keep-alive.
  ~EventReader() {
    stop_ = true;
    thread_.join();
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return received_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens the gate when the test ends, however it ends, so that the shell can stop.
struct OpenAtEnd {
  kit::Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// Commands held at a gate: how many are held now, and the most that were at once. Shared with
// the commands, which may outlive a failed test.
struct Held {
  kit::Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};

  void hold() {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    gate.wait();
    --running;
  }
};

}  // namespace shell_test
