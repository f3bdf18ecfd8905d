// The front-end server's poller and workers: connections accepted, capped, read up to a header, served, kept alive.
#include "shell/transport/front.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "shell/transport/http.hpp"

namespace shell::transport {

namespace {

constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 100;
constexpr int ACCEPT_BATCH = 64;

thread_local Connection* front_serving = nullptr;

}  // namespace

Front::~Front() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int Front::bind_loopback(int preferred) {
  int fd = preferred > 0 ? loopback_listener(preferred) : -1;
  if (fd < 0) fd = loopback_listener(0);
  if (fd < 0) return 0;
  return adopt_listener(fd);
}

int Front::adopt_listener(int fd) {
  // The poller accepts in batches until the queue is empty.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return 0;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = fd;
  svr_sock_ = fd;
  return ntohs(addr.sin_port);
}

void Front::serve() {
  pool_ = std::make_unique<httplib::ThreadPool>(limits_.workers);
  poll_loop();
  for (auto& [seq, c] : waiting_) forget(*c);
  waiting_.clear();
  ::close(listen_fd_);
  pool_->shutdown();
  // forget() takes the lock itself: the connections are moved out before they are closed.
  std::vector<std::unique_ptr<Connection>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(returned_);
  }
  for (auto& c : left) forget(*c);
}

void Front::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Event streams watch this and end.
  svr_sock_ = INVALID_SOCKET;
  wake();
}

void Front::close_after(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (front_serving != nullptr) front_serving->close_after = true;
}

int Front::serving_fd() { return front_serving != nullptr ? front_serving->fd : -1; }

bool Front::process_and_close_socket(socket_t sock) {
  // Not reached: connections are accepted by the poller.
  ::close(sock);
  return false;
}

void Front::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool Front::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Front::forget(Connection& c) {
  ::close(c.fd);
  std::lock_guard lock(mutex_);
  if (auto it = per_client_.find(c.client); it != per_client_.end() && --it->second == 0)
    per_client_.erase(it);
}

void Front::poll_loop() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> order;
  while (!stopped()) {
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
    order.clear();
    auto now = Clock::now();
    auto wake_at = now + std::chrono::hours(1);
    for (const auto& [seq, c] : waiting_) {
      fds.push_back({c->fd, POLLIN, 0});
      order.push_back(seq);
      wake_at = std::min(wake_at, c->deadline);
    }
    if (const auto due = cap_notices_.due()) wake_at = std::min(wake_at, *due);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (r < 0 && errno != EINTR) {
      spdlog::error("The front-end server cannot wait for its connections: {}", std::strerror(errno));
      return;
    }
    if (stopped()) return;
    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = 0; r > 0 && i < order.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto it = waiting_.find(order[i]);
      if (it != waiting_.end()) read_ready(it);
    }
    take_returned();
    if (r > 0 && (fds[0].revents & POLLIN) != 0) accept_all();
    const auto after = Clock::now();
    expire(after);
    cap_notices_.flush(limits_.connections_per_client, after);
  }
}

// A bounded batch per round, so a flood of connections cannot keep the poller from the
// requests already waiting.
void Front::accept_all() {
  for (int batch = 0; batch < ACCEPT_BATCH; ++batch) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        spdlog::warn("The front-end server could not accept a connection: {}", std::strerror(errno));
      return;
    }
    // Answers are written in pieces (header, then body): none may wait for an ack.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->client = owners_.client_of(fd);
    c->seq = next_seq_++;
    c->deadline = Clock::now() + limits_.header_deadline;
    if (!make_room_for(c->client)) {
      cap_notices_.refused(c->client, limits_.connections_per_client, Clock::now());
      send_raw_error(fd, 503, "Service Unavailable", "Too many connections");
      ::close(fd);
      continue;
    }
    waiting_.emplace(c->seq, std::move(c));
  }
}

// Counts one more connection of the client; past the cap the oldest of its connections
// that has sent nothing yet gives way. One whose request has begun to arrive, read or not,
// is answered: it never gives way. False when none can.
bool Front::make_room_for(const std::string& client) {
  {
    std::lock_guard lock(mutex_);
    auto& count = per_client_[client];
    if (count < limits_.connections_per_client) {
      ++count;
      return true;
    }
  }
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    Connection& c = *it->second;
    if (c.client != client || !c.buffer.empty()) continue;
    char byte = 0;
    ssize_t n;
    do {
      n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) continue;
    // Nothing came, or the peer has gone: its place goes to the new connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      cap_notices_.displaced(client, limits_.connections_per_client, Clock::now());
    }
    ::close(c.fd);
    waiting_.erase(it);
    return true;
  }
  std::lock_guard lock(mutex_);
  if (auto it = per_client_.find(client); it != per_client_.end() && it->second == 0)
    per_client_.erase(it);
  return false;
}

void Front::read_ready(std::map<std::uint64_t, std::unique_ptr<Connection>>::iterator it) {
  Connection& c = *it->second;
  char chunk[READ_CHUNK];
  ssize_t n;
  do {
    n = ::recv(c.fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    forget(c);
    waiting_.erase(it);
    return;
  }
  if (c.idle) {
    c.idle = false;
    c.deadline = Clock::now() + limits_.header_deadline;
  }
  c.buffer.append(chunk, static_cast<std::size_t>(n));
  if (header_complete(c.buffer)) {
    auto taken = std::move(it->second);
    waiting_.erase(it);
    dispatch(std::move(taken));
  } else if (c.buffer.size() > MAX_HEADER_BYTES) {
    send_raw_error(c.fd, 431, "Request Header Fields Too Large", "The request header is too large");
    forget(c);
    waiting_.erase(it);
  }
}

void Front::expire(Clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Connection& c = *it->second;
    if (c.deadline > now) {
      ++it;
      continue;
    }
    if (!c.idle) {
      spdlog::debug("A front-end request header did not arrive in time (from {})", c.client);
      send_raw_error(c.fd, 408, "Request Timeout", "The request header did not arrive in time");
    }
    forget(c);
    it = waiting_.erase(it);
  }
}

void Front::take_returned() {
  std::vector<std::unique_ptr<Connection>> back;
  {
    std::lock_guard lock(mutex_);
    back.swap(returned_);
  }
  const auto now = Clock::now();
  for (auto& c : back) {
    if (header_complete(c->buffer)) {
      dispatch(std::move(c));
      continue;
    }
    c->idle = c->buffer.empty();
    c->deadline = now + (c->idle ? limits_.keep_alive : limits_.header_deadline);
    const auto seq = c->seq;
    waiting_.emplace(seq, std::move(c));
  }
}

void Front::dispatch(std::unique_ptr<Connection> c) {
  Connection* raw = c.release();
  pool_->enqueue([this, raw] { serve_one(std::unique_ptr<Connection>(raw)); });
}

// One request on a worker; the connection then goes back to the poller.
void Front::serve_one(std::unique_ptr<Connection> c) {
  ConnectionStream stream(*c);
  const bool last = ++c->served >= MAX_REQUESTS_PER_CONNECTION;
  bool closed = false;
  front_serving = c.get();
  const bool ok = process_request(stream, last, closed, {});
  front_serving = nullptr;
  stream.keep_rest();
  if (!ok || closed || last || c->close_after) {
    // The answer leaves before the close, which resets a connection with unread bytes.
    ::shutdown(c->fd, SHUT_WR);
    forget(*c);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      returned_.push_back(std::move(c));
    }
  }
  if (c) {
    forget(*c);
    return;
  }
  wake();
}

}  // namespace shell::transport
