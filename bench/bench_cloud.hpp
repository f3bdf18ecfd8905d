// A loopback stand-in for the cloud service, for benchmarks that time the path to an upload.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_archive.hpp"
#include "bench_util.hpp"
#include "support/fs.hpp"
#include "support/time.hpp"

namespace bench {

// Answers sign-in with tokens, notes when each POST arrived by path (its body read in full),
// keeps the event stream open for push_event(), and answers everything else with an empty
// success. Paths are matched without the "/v2". The body of the latest diff upload is kept in
// a file (on a memory file system where there is one), so that its archive can be read back
// without adding to the memory of a process that measures its own.
//
// HTTP/1.1 with keep-alive and bodies of a stated length, which is all the application sends.
// Bodies are read in large steps and dropped, as a service's front reads them: a stand-in that
// read 4 kB a step (with a poll before each) took 40 ms of its own for a 20 MB upload that a
// plain reader takes in 15, and that time went into every figure.
class FakeCloud {
 public:
  using Clock = std::chrono::steady_clock;

  FakeCloud() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("the loopback cloud could not listen");
    }
    port_ = ntohs(addr.sin_port);
    std::error_code ec;
    std::string kept = (std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp") + std::string("/velk-bench-cloud-XXXXXX");
    if (::mkdtemp(kept.data()) == nullptr) {
      ::close(listener_);
      throw std::runtime_error("the loopback cloud has no folder for what it receives");
    }
    kept_ = kept;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeCloud() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // wakes recv()
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    std::error_code ec;
    std::filesystem::remove_all(kept_, ec);
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the service answers to a sign-in: a user and tokens good for a day.
  static nlohmann::json auth_reply() {
    using namespace std::chrono_literals;
    const auto token = [](const std::string& value, std::chrono::hours life) {
      return nlohmann::json{
          {"token", value},
          {"expires", support::time::rfc3339(std::chrono::system_clock::now() + life)}};
    };
    return {{"user", {{"_id", "u1"}, {"email", "bench@example.com"}, {"name", "Bench"}}},
            {"tokens", {{"access", token("access", 24h)}, {"refresh", token("refresh", 720h)}}}};
  }

  // Shakes hands on `editor` as an editor would and signs the application in at this cloud;
  // returns the client id the handshake gave.
  static std::string sign_in(LineClient& editor) {
    editor.send_line(R"({"action":"handshake","data":{"clientType":"bench"},"domain":"system"})");
    const std::string quv = nlohmann::json::parse(editor.read_line())["data"]["quv"].get<std::string>();
    editor.send_line(nlohmann::json{{"domain", "auth"}, {"action", "login"}, {"quv", quv},
                                    {"data", {{"email", "bench@example.com"}, {"password", "x"}}}}
                         .dump());
    (void)editor.read_reply("login");
    return quv;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    arrived_.clear();
  }

  // What a POST to `path` is answered with from now on, in place of "{}".
  void set_reply(const std::string& path, const nlohmann::json& reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = reply.dump();
  }

  // The same for a GET.
  void set_get_reply(const std::string& path, const nlohmann::json& reply) {
    std::lock_guard lock(mutex_);
    replies_["GET " + path] = reply.dump();
  }

  // Sends `message` down the application's event stream, waiting up to `limit` for the
  // application to open one (a new sign-in reopens it a while later); when it was sent, or
  // nothing when no stream was open.
  std::optional<Clock::time_point> push_event(const nlohmann::json& message, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return events_ >= 0; });
    const auto sent = Clock::now();
    if (events_ < 0 || !send_all(events_, "data: " + nlohmann::json{{"message", message}}.dump() + "\n\n")) {
      return std::nullopt;
    }
    return sent;
  }

  // An outage: while on, every request but the sign-in is answered 503, and turning it on
  // drops the event stream, as a service that goes away would.
  void set_outage(bool on) {
    std::lock_guard lock(mutex_);
    outage_ = on;
    if (on && events_ >= 0) ::shutdown(events_, SHUT_RDWR);
  }

  // The archive of the latest diff upload, read back whole; see require_whole.
  bool require_whole_upload(std::size_t least, const std::string& what) {
    std::string boundary;
    {
      std::lock_guard lock(mutex_);
      boundary = upload_boundary_;
    }
    return require_whole(read_archive_part(kept_ / "peers.body", boundary, "zipFile"), least, what);
  }

  // When a POST to `path` arrived, waiting up to `limit` for it.
  std::optional<Clock::time_point> wait_for(const std::string& path, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return arrived_.count(path) != 0; });
    const auto it = arrived_.find(path);
    if (it == arrived_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // A reply goes out in one write; without this a pipelined one could wait for an ack.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // One connection's requests in turn, until the client closes it or sends what is not spoken.
  void serve(int fd) {
    std::string buffer;
    std::vector<char> step(1 << 20);
    const auto fill = [&]() -> bool {
      const ssize_t n = ::recv(fd, step.data(), step.size(), 0);
      if (n <= 0) return false;
      buffer.append(step.data(), static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > (1 << 16) || !fill()) return finish(fd);
      }
      const std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      const std::size_t method_end = head.find(' ');
      const std::size_t target_end = head.find(' ', method_end + 1);
      if (method_end == std::string::npos || target_end == std::string::npos) return finish(fd);
      const std::string method = head.substr(0, method_end);
      std::string path = head.substr(method_end + 1, target_end - method_end - 1);
      path = path.substr(0, path.find('?'));
      std::size_t length = 0;
      bool expect_continue = false, chunked = false, close_after = false;
      std::string boundary;
      for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        at = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "content-type" && value.find("boundary=") != std::string::npos) {
          boundary = value.substr(value.find("boundary=") + 9);
        }
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "expect") expect_continue = value == "100-continue";
        if (name == "transfer-encoding") chunked = value != "identity";
        if (name == "connection") close_after = value == "close";
      }
      if (chunked) {
        (void)send_all(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return finish(fd);
      }
      if (expect_continue && buffer.size() < length && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return finish(fd);
      }
      // The body, read in full and dropped; a diff upload's is kept. It arrived with its last
      // byte, before that byte is kept.
      const bool keep = method == "POST" && path == "/repos/peers";
      support::fs::Fd kept;
      if (keep) {
        const std::filesystem::path file = kept_ / "peers.body";
        ::unlink(file.c_str());
        kept = support::fs::Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      }
      const auto keep_bytes = [&](const char* data, std::size_t n) {
        while (kept.valid() && n > 0) {
          const ssize_t w = ::write(kept.get(), data, n);
          if (w <= 0) return;
          data += w;
          n -= static_cast<std::size_t>(w);
        }
      };
      Clock::time_point body_end = Clock::now();
      if (buffer.size() >= length) {
        keep_bytes(buffer.data(), length);
        buffer.erase(0, length);
      } else {
        std::size_t left = length - buffer.size();
        keep_bytes(buffer.data(), buffer.size());
        buffer.clear();
        while (left > 0) {
          const ssize_t n = ::recv(fd, step.data(), std::min(step.size(), left), 0);
          if (n <= 0) return finish(fd);
          left -= static_cast<std::size_t>(n);
          body_end = Clock::now();
          keep_bytes(step.data(), static_cast<std::size_t>(n));
        }
      }
      kept = support::fs::Fd();
      bool down = false;
      {
        std::lock_guard lock(mutex_);
        down = outage_;
      }
      int status = 200;
      std::string body = "{}";
      if (down && !(method == "POST" && path == "/auth/login")) {
        status = 503;
        body = R"({"error":"unavailable"})";
      } else if (method == "GET" && path == "/sse/events") {
        return stream_events(fd);
      } else if (method == "POST" && path == "/auth/login") {
        body = auth_reply().dump();
      } else if (method == "POST") {
        {
          std::lock_guard lock(mutex_);
          arrived_[path] = body_end;
          if (keep) upload_boundary_ = boundary;
          if (const auto canned = replies_.find(path); canned != replies_.end()) body = canned->second;
        }
        changed_.notify_all();
      } else if (method == "GET") {
        std::lock_guard lock(mutex_);
        if (const auto canned = replies_.find("GET " + path); canned != replies_.end()) body = canned->second;
      } else if (method != "PUT") {
        status = 404;
        body.clear();
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : status == 503 ? " Service Unavailable" : " Not Found") +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!send_all(fd, reply) || close_after) return finish(fd);
    }
  }

  // The event stream stays open until the client leaves, with a heartbeat as the service sends
  // one: an application that hears nothing for a while reconnects, and an event pushed then
  // would be lost, as would the upload a run waits for.
  void stream_events(int fd) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n")) {
      return finish(fd);
    }
    {
      std::lock_guard lock(mutex_);
      events_ = fd;
    }
    changed_.notify_all();
    char ignored[256];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20'000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        std::lock_guard lock(mutex_);
        if (!send_all(fd, ": heartbeat\n\n")) break;
        continue;
      }
      if (ready < 0 || ::recv(fd, ignored, sizeof ignored, 0) <= 0) break;
    }
    {
      std::lock_guard lock(mutex_);
      if (events_ == fd) events_ = -1;
    }
    finish(fd);
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::set<int> open_;                   // connections still served
  int events_ = -1;                      // the event stream's connection, while open
  bool outage_ = false;                  // answering 503 to all but the sign-in
  std::vector<std::thread> connections_;  // one per connection, joined at the end
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> arrived_;
  std::map<std::string, std::string> replies_;
  std::filesystem::path kept_;    // where the latest diff upload's body is kept
  std::string upload_boundary_;   // its multipart boundary
};

}  // namespace bench
