// Test helpers: a peer on the local socket posing as an editor or extension; a server runner.
#pragma once

// A peer on the local socket for tests: an editor or extension process as seen from outside.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/eventually.hpp"
#include "support/unix_socket.hpp"
#include "tovik/ipc_server.hpp"

namespace socket_test {

using namespace std::chrono_literals;
using nlohmann::json;

// Polls until the condition holds or the limit passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kit::kPatience) {
  return kit::eventually(condition, limit);
}

class Peer {
 public:
  explicit Peer(const std::filesystem::path& path) {
    eventually([&] {
      fd_ = support::unix_socket::connect(path);
      return fd_ >= 0;
    });
    EXPECT_GE(fd_, 0) << "cannot connect to " << path;
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed: " << std::strerror(errno);
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_line(std::string_view line) { send_raw(std::string(line) + "\n"); }
  void send_json(const json& j) { send_line(j.dump()); }

  // The next line without its line feed; nothing on time-out or end of stream.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kit::kPatience) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  json read_json(std::chrono::milliseconds timeout = kit::kPatience) {
    auto line = read_line(timeout);
    if (!line) {
      ADD_FAILURE() << "no line arrived";
      return json();
    }
    return json::parse(*line);
  }

  // True when the server closed the connection without sending another line.
  bool closed_without_reply(std::chrono::milliseconds timeout = kit::kPatience) {
    auto line = read_line(timeout);
    if (line) ADD_FAILURE() << "unexpected line: " << *line;
    return !line && eof_;
  }

  // Nothing arrives within the window.
  bool silent_for(std::chrono::milliseconds window) {
    auto line = read_line(window);
    if (line) ADD_FAILURE() << "unexpected line: " << *line;
    return !line;
  }

  std::string handshake(std::optional<std::string> client_type = "vscode") {
    json data = json::object();
    if (client_type) data["clientType"] = *client_type;
    send_json({{"action", "handshake"}, {"data", data}, {"domain", "system"}});
    const json reply = read_json();
    return reply["data"]["quv"].get<std::string>();
  }

  std::string extension_handshake(const std::string& id, const json& domains) {
    send_json({{"action", "handshake"},
               {"data", {{"clientType", "extension"}, {"extensionId", id}, {"domains", domains}}},
               {"domain", "system"}});
    const json reply = read_json();
    return reply["data"].value("quv", "");
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// Runs the server's accept loop on a thread of its own and waits until it answers.
inline void run_server(const std::shared_ptr<tovik::ipc_server::TovikIPCServer>& server) {
  std::thread([server] { (void)server->start(); }).detach();
  int probe = -1;
  ASSERT_TRUE(eventually([&] {
    probe = support::unix_socket::connect(server->socket_path());
    return probe >= 0;
  }));
  // The probe counts against this process from when the server takes it in until it has seen
  // it close: a test that counts its own connections starts after both.
  const bool taken = eventually([&] { return server->open_connections() == 1; });
  ::close(probe);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

}  // namespace socket_test
