// Loopback HTTP server for the page: token, host and origin checks, commands, event streams.
#include "shell/transport.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/grants.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/caller.hpp"
#include "support/workers.hpp"

namespace shell {

namespace {

using nlohmann::json;

constexpr auto STREAM_IDLE = std::chrono::seconds(15);
constexpr auto WAIT_SLICE = std::chrono::milliseconds(200);
// Answers to collect later: how many may wait at once, and how long one that nobody collects
// is kept.
constexpr std::size_t MAX_TICKETS = 512;
constexpr auto TICKET_KEPT = std::chrono::minutes(5);
constexpr const char* ANSWER_EVENT = "ipc:answer";

// The front end's build marks its pages with this; each page served gets a fresh nonce in its
// place, which the policy below admits for the component kit's injected styles.
constexpr std::string_view NONCE_PLACEHOLDER = "__VELK_CSP_NONCE__";

// Extension bundles that the core hands out are evaluated from object addresses (blob:), which
// only the page's own script can make. Teammates' pictures live on the web (https: images).
std::string page_policy(const std::string& nonce) {
  return "default-src 'self'; script-src 'self' blob:; style-src 'self' 'nonce-" + nonce +
         "'; img-src 'self' data: https:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(dump(json{{"error", text}}), "application/json");
}

std::string failure_text(int status) {
  switch (status) {
    case 400: return "Bad request";
    case 404: return "Not found";
    case 413: return "The request body is too large";
    case 414: return "The request address is too long";
    case 416: return "Range not satisfiable";
    default: return fmt::format("The request failed ({})", status);
  }
}

// Why a request's body cannot be told apart from what follows it, if it cannot: two lengths,
// a length and a transfer coding together, or a length that is not plain digits.
std::optional<std::string> unclear_framing(const httplib::Request& req) {
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1 || codings > 1) return "The request gives its body's length more than once";
  if (lengths == 1 && codings == 1) return "The request gives both a length and a transfer coding";
  if (lengths == 1) {
    const std::string value = req.get_header_value("Content-Length");
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "The request's Content-Length is not a number";
    }
  }
  return std::nullopt;
}

bool is_ipc_path(const std::string& path) { return path == "/ipc" || path.starts_with("/ipc/"); }

std::string presented_token(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view bearer = "Bearer ";
  if (auth.size() > bearer.size() && auth.compare(0, bearer.size(), bearer) == 0) {
    return auth.substr(bearer.size());
  }
  return req.get_param_value("token");
}


using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t READ_CHUNK = 16 * 1024;
// Per wait for the next bytes of a body, or for room to write an answer.
constexpr int IO_TIMEOUT_MS = 5000;
constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 100;
constexpr int ACCEPT_BATCH = 64;

// One accepted connection. Between requests it waits in the poller (no worker); a worker
// takes it once a whole request header is in `buffer`.
struct Connection {
  int fd = -1;
  std::string client;
  std::uint64_t seq = 0;
  std::string buffer;  // read, not yet served
  std::size_t served = 0;
  Clock::time_point deadline;
  bool idle = false;          // kept alive, nothing of the next request yet
  bool close_after = false;  // the answer refused the request: its body stays unread
};

bool header_complete(const std::string& buffer) {
  return buffer.find("\r\n\r\n") != std::string::npos || buffer.find("\n\n") != std::string::npos;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

std::string ip_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

// Who is at the other end of loopback connections: the owner of the peer's socket, asked of
// the kernel by its exact address pair (one hash lookup, whatever the number of sockets, where
// reading the whole socket table grew with every connection a flood left behind).
class PeerOwners {
 public:
  PeerOwners() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ >= 0) {
      timeval wait{0, 200000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
  }
  ~PeerOwners() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  std::string client_of(int fd) {
    sockaddr_in peer{};
    sockaddr_in self{};
    socklen_t peer_len = sizeof peer;
    socklen_t self_len = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        peer.sin_family != AF_INET) {
      return "unknown peer";
    }
    if (auto uid = owner(peer, self)) return "uid " + std::to_string(*uid);
    return "address " + ip_text(peer);
  }

 private:
  // The owner of the TCP socket bound to `local` and connected to `remote`.
  std::optional<std::uint32_t> owner(const sockaddr_in& local, const sockaddr_in& remote) {
    if (fd_ < 0) return std::nullopt;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = ++seq_;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = local.sin_port;
    ask.request.id.idiag_dport = remote.sin_port;
    ask.request.id.idiag_src[0] = local.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, reply, sizeof reply, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // A late answer to an earlier question is skipped.
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return std::nullopt;
        }
        return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      }
    }
  }

  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// A short answer written straight to a connection that no worker serves.
void send_raw_error(int fd, int status, std::string_view reason, const std::string& text) {
  const std::string body = dump(json{{"error", text}});
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// httplib's view of a connection: first the bytes already read, then the socket.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& connection) : c_(connection) {}

  bool is_readable() const override {
    return pos_ < c_.buffer.size() || wait_for(c_.fd, POLLIN, IO_TIMEOUT_MS);
  }
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, IO_TIMEOUT_MS); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == c_.buffer.size()) {
      c_.buffer.clear();
      pos_ = 0;
      char chunk[READ_CHUNK];
      ssize_t n;
      do {
        if (!wait_for(c_.fd, POLLIN, IO_TIMEOUT_MS)) return -1;
        n = ::recv(c_.fd, chunk, sizeof chunk, 0);
      } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
      if (n <= 0) return n;
      c_.buffer.assign(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t n = std::min(size, c_.buffer.size() - pos_);
    std::memcpy(ptr, c_.buffer.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait_for(c_.fd, POLLOUT, IO_TIMEOUT_MS)) return -1;
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = ip_text(addr);
      port = ntohs(addr.sin_port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = ip_text(addr);
      port = ntohs(addr.sin_port);
    }
  }
  socket_t socket() const override { return c_.fd; }

  // What was read beyond this request belongs to the next one.
  void keep_rest() { c_.buffer.erase(0, pos_); }

 private:
  Connection& c_;
  std::size_t pos_ = 0;
};

thread_local Connection* serving = nullptr;

// The log's account of connections over a user's cap. Anyone on the machine may connect
// without a token, so a connect-and-close loop would otherwise write a line per connection:
// the first one of a burst is logged, the rest are counted and summed up once per window.
// Used by the poller only.
class CapNotices {
 public:
  static constexpr auto WINDOW = std::chrono::seconds(60);

  void displaced(const std::string& client, std::size_t cap, Clock::time_point now) {
    if (open_burst(now)) {
      spdlog::info("Closed the oldest waiting front-end connection of {}: it holds {} connections", client, cap);
      return;
    }
    ++displaced_;
    last_ = client;
  }
  void refused(const std::string& client, std::size_t cap, Clock::time_point now) {
    if (open_burst(now)) {
      spdlog::warn("Refused a front-end connection of {}: it holds {} connections already", client, cap);
      return;
    }
    ++refused_;
    last_ = client;
  }

  // When the poller must wake for the summary, if one is due.
  std::optional<Clock::time_point> due() const { return burst_ ? std::optional(ends_) : std::nullopt; }

  // Sums up the window that ended; a quiet window ends the burst.
  void flush(std::size_t cap, Clock::time_point now) {
    if (!burst_ || now < ends_) return;
    if (displaced_ + refused_ == 0) {
      burst_ = false;
      return;
    }
    spdlog::warn("Front-end connections over the cap of {} per user in the last {} s: closed {} waiting ones, "
                 "refused {} (the last of {})",
                 cap, std::chrono::duration_cast<std::chrono::seconds>(WINDOW).count(), displaced_, refused_, last_);
    displaced_ = refused_ = 0;
    ends_ = now + WINDOW;
  }

 private:
  // True when this notice starts a burst and is logged itself.
  bool open_burst(Clock::time_point now) {
    if (burst_) return false;
    burst_ = true;
    ends_ = now + WINDOW;
    return true;
  }

  bool burst_ = false;
  Clock::time_point ends_{};
  std::size_t displaced_ = 0;
  std::size_t refused_ = 0;
  std::string last_;
};

// httplib's parsing, routing and answers over connections of our own: request headers are
// read by one poller thread within a deadline, so a slow or silent peer holds no worker, and
// a refused request's body is never read.
class Front : public httplib::Server {
 public:
  explicit Front(const TransportLimits& limits) : limits_(limits) {}
  ~Front() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Binds 127.0.0.1 on a free port; returns the port, or 0.
  int bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return 0;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listen_fd_ = fd;
    svr_sock_ = fd;
    return ntohs(addr.sin_port);
  }

  // Runs the poller until stop(); then waits for the workers.
  void serve() {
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

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    // Event streams watch this and end.
    svr_sock_ = INVALID_SOCKET;
    wake();
  }

  // The answer being written refuses the request: the connection ends after it, and the
  // request's body is never read.
  static void close_after(httplib::Response& res) {
    res.set_header("Connection", "close");
    if (serving != nullptr) serving->close_after = true;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Not reached: connections are accepted by the poller.
    ::close(sock);
    return false;
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  void forget(Connection& c) {
    ::close(c.fd);
    std::lock_guard lock(mutex_);
    if (auto it = per_client_.find(c.client); it != per_client_.end() && --it->second == 0)
      per_client_.erase(it);
  }

  void poll_loop() {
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
  void accept_all() {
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
  // that waits for a request header gives way. False when none can.
  bool make_room_for(const std::string& client) {
    {
      std::lock_guard lock(mutex_);
      auto& count = per_client_[client];
      if (count < limits_.connections_per_client) {
        ++count;
        return true;
      }
    }
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second->client != client) continue;
      cap_notices_.displaced(client, limits_.connections_per_client, Clock::now());
      // Its place goes to the new connection.
      ::close(it->second->fd);
      waiting_.erase(it);
      return true;
    }
    std::lock_guard lock(mutex_);
    if (auto it = per_client_.find(client); it != per_client_.end() && it->second == 0)
      per_client_.erase(it);
    return false;
  }

  void read_ready(std::map<std::uint64_t, std::unique_ptr<Connection>>::iterator it) {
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

  void expire(Clock::time_point now) {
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

  void take_returned() {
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

  void dispatch(std::unique_ptr<Connection> c) {
    Connection* raw = c.release();
    pool_->enqueue([this, raw] { serve_one(std::unique_ptr<Connection>(raw)); });
  }

  // One request on a worker; the connection then goes back to the poller.
  void serve_one(std::unique_ptr<Connection> c) {
    ConnectionStream stream(*c);
    const bool last = ++c->served >= MAX_REQUESTS_PER_CONNECTION;
    bool closed = false;
    serving = c.get();
    const bool ok = process_request(stream, last, closed, {});
    serving = nullptr;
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

  const TransportLimits limits_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  PeerOwners owners_;  // poller only
  CapNotices cap_notices_;  // poller only
  std::unique_ptr<httplib::ThreadPool> pool_;
  // Poller only.
  std::map<std::uint64_t, std::unique_ptr<Connection>> waiting_;
  std::uint64_t next_seq_ = 1;
  // Shared with the workers.
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Connection>> returned_;
  std::map<std::string, std::size_t> per_client_;
};

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret; the content is compared without an early exit.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct IpcServer::Impl {
  Impl(const CommandRegistry& c, EventHub& e, const assets::AssetTable& a,
       quorrel::runtime::Runtime& r, std::string t, const TransportLimits& l)
      : commands(c), events(e), table(a), runtime(r), token(std::move(t)), limits(l), http(l) {}

  const CommandRegistry& commands;
  EventHub& events;
  const assets::AssetTable& table;
  quorrel::runtime::Runtime& runtime;
  const std::string token;
  const TransportLimits limits;
  Front http;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};

  // Commands whose answer the page collects later (see handle_command), by ticket. Shared
  // with the threads that run them, which may end after the server.
  // An answer as it is sent: kept as text, so that what it holds is known and bounded.
  struct Answer {
    int status = 200;
    std::string body;
  };
  struct Ticket {
    std::optional<Answer> result;
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point done_at{};
    std::string page;  // the page that asked, when it said
  };
  // A page's event streams: once the last has closed for a while, the page is gone (reloaded
  // or closed) and nobody will collect its answers.
  struct PageStreams {
    std::size_t open = 0;
    std::optional<std::chrono::steady_clock::time_point> closed_at;
  };
  // Its methods ending in _locked want `mutex` held.
  struct Tickets {
    explicit Tickets(const TransportLimits& limits)
        : page_gone_after(limits.page_gone_after), answers_held_bytes(limits.answers_held_bytes) {}

    const std::chrono::milliseconds page_gone_after;
    const std::size_t answers_held_bytes;
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, Ticket> open;
    std::map<std::string, PageStreams> pages;
    std::size_t held_bytes = 0;  // of the answers in `open`
    std::size_t running = 0;  // threads still running a command
    bool closed = false;      // no answer is announced any more

    // Whether the page's streams have all been closed for longer than a reconnect takes.
    bool page_gone_locked(const std::string& page, std::chrono::steady_clock::time_point now) const {
      if (page.empty()) return false;
      const auto it = pages.find(page);
      return it != pages.end() && it->second.open == 0 && it->second.closed_at &&
             now - *it->second.closed_at >= page_gone_after;
    }

    // Drops answers that nobody will collect: those kept past their time, and those of pages
    // that have gone; a gone page's commands that still run are called off.
    void forget_unclaimed_locked(std::chrono::steady_clock::time_point now) {
      for (auto it = open.begin(); it != open.end();) {
        Ticket& ticket = it->second;
        const bool page_gone = page_gone_locked(ticket.page, now);
        if (ticket.result && (page_gone || now - ticket.done_at > TICKET_KEPT)) {
          held_bytes -= ticket.result->body.size();
          it = open.erase(it);
          continue;
        }
        if (page_gone) ticket.gone->store(true);
        ++it;
      }
      std::erase_if(pages, [&](const auto& entry) {
        return entry.second.open == 0 && entry.second.closed_at && now - *entry.second.closed_at >= page_gone_after;
      });
    }

    // Keeps an answer within the bytes answers may hold together: the oldest answers still
    // waiting give way, each replaced by a short one that says why.
    void keep_answer_locked(Ticket& ticket, Answer answer) {
      const Answer dropped{422, dump(json{{"error", fmt::format("The answer was not kept: answers waiting to be "
                                                               "collected held more than {} bytes",
                                                               answers_held_bytes)}})};
      const auto too_much = [&] { return held_bytes + answer.body.size() > answers_held_bytes; };
      while (too_much()) {
        Ticket* oldest = nullptr;
        for (auto& [id, other] : open) {
          if (&other == &ticket || !other.result || other.result->body.size() <= dropped.body.size()) continue;
          if (oldest == nullptr || other.done_at < oldest->done_at) oldest = &other;
        }
        if (oldest == nullptr) break;
        held_bytes -= oldest->result->body.size();
        oldest->result = dropped;
        held_bytes += dropped.body.size();
      }
      if (too_much()) answer = dropped;
      held_bytes += answer.body.size();
      ticket.result = std::move(answer);
      ticket.done_at = std::chrono::steady_clock::now();
    }
  };
  std::shared_ptr<Tickets> tickets = std::make_shared<Tickets>(limits);

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port.load()); }

  // The gate in front of every /ipc route. True when the request may go on.
  bool admit(const httplib::Request& req, httplib::Response& res) const {
    const std::string expected_host = "127.0.0.1:" + std::to_string(port.load());
    if (req.get_header_value("Host") != expected_host) {
      send_error(res, 403, "Forbidden host");
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
      send_error(res, 403, "Forbidden origin");
      return false;
    }
    if (!constant_time_equal(presented_token(req), token)) {
      send_error(res, 401, "Missing or wrong token");
      return false;
    }
    return true;
  }

  void handle_command(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    json args = json::object();
    if (!req.body.empty()) {
      auto parsed = support::json::parse(req.body);
      if (parsed.ok()) args = std::move(parsed).value();
      if (!parsed.ok() || !args.is_object()) {
        send_error(res, 400, fmt::format("The arguments of {} must be a JSON object", name));
        return;
      }
    }
    if (stopping.load()) {
      send_error(res, 503, "The application is shutting down");
      return;
    }
    // Every caller that got this far holds the launch token: it is the main window's own page.
    if (auto admitted = grants::GrantTable::built_in().admit(name, grants::Caller{});
        !admitted.ok()) {
      send_error(res, 403, admitted.error().message());
      return;
    }
    spdlog::debug("The page called {}", name);
    if (req.get_header_value("X-Answer") == "later") {
      start_later(name, std::move(args), page_of(req.get_header_value("X-Page")), res);
      return;
    }

    struct Waiter {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<CommandResult> result;
    };
    auto waiter = std::make_shared<Waiter>();
    // A page that stopped waiting (aborted, timed out, closed) is not served.
    support::caller::Watch watch(
        [fd = serving != nullptr ? serving->fd : -1] { return support::caller::socket_closed(fd, true); });
    Responder responder(name, [waiter](CommandResult result) {
      std::lock_guard lock(waiter->mutex);
      waiter->result.emplace(std::move(result));
      waiter->cv.notify_all();
    });
    if (!commands.invoke(name, std::move(args), std::move(responder), runtime)) {
      send_error(res, 404, fmt::format("Command {} not found", name));
      return;
    }
    std::unique_lock lock(waiter->mutex);
    while (!waiter->result && !stopping.load()) waiter->cv.wait_for(lock, WAIT_SLICE);
    if (!waiter->result) {
      send_error(res, 503, "The application is shutting down");
      return;
    }
    write_result(*waiter->result, res);
  }

  // The page's connections to this server are few (a browser opens six per host), and a
  // command that waits on the network would hold one for its whole wait: enough of them and
  // even a local command waits in the browser. Such a command is answered at once with a
  // ticket and runs on a thread of its own; its end is announced on the event stream, and the
  // page collects the answer (answer_ticket) or calls it off (cancel_ticket).
  void start_later(const std::string& name, json args, const std::string& page, httplib::Response& res) {
    if (!commands.contains(name)) {
      send_error(res, 404, fmt::format("Command {} not found", name));
      return;
    }
    const std::string id = support::ids::random_hex(16);
    std::shared_ptr<std::atomic<bool>> gone;
    {
      std::lock_guard lock(tickets->mutex);
      const auto now = std::chrono::steady_clock::now();
      tickets->forget_unclaimed_locked(now);
      if (tickets->closed) {
        send_error(res, 503, "The application is shutting down");
        return;
      }
      if (tickets->open.size() >= MAX_TICKETS) {
        send_error(res, 503, fmt::format("{} commands already wait for their answer", MAX_TICKETS));
        return;
      }
      auto& ticket = tickets->open[id];
      ticket.page = page;
      gone = ticket.gone;
      ++tickets->running;
    }
    Responder responder(name, [shared = tickets, &hub = events, id](CommandResult result) {
      // Made into text before the lock: an answer can be large.
      Answer answer = result.ok() ? Answer{200, dump(result.value())} : Answer{422, dump(json{{"error", result.error().message()}})};
      std::lock_guard lock(shared->mutex);
      auto it = shared->open.find(id);
      if (it == shared->open.end()) return;
      if (it->second.gone->load() || shared->page_gone_locked(it->second.page, std::chrono::steady_clock::now())) {
        shared->open.erase(it);
        return;
      }
      shared->keep_answer_locked(it->second, std::move(answer));
      // Under the lock: once the server has stopped, the hub is not told any more.
      if (!shared->closed) (void)hub.emit(ANSWER_EVENT, json{{"ticket", id}});
    });
    support::workers::run([this, shared = tickets, name, args = std::move(args), responder, gone]() mutable {
      {
        support::caller::Watch watch([gone] { return gone->load(); });
        if (!commands.invoke(name, std::move(args), responder, runtime))
          responder.answer(CommandResult(support::Error(fmt::format("Command {} not found", name))));
      }
      std::lock_guard lock(shared->mutex);
      --shared->running;
      shared->ended.notify_all();
    });
    res.status = 202;
    // In a header too: the page reads it even when it stops waiting before the body is in.
    res.set_header("X-Ticket", id);
    res.set_content(dump(json{{"ticket", id}}), "application/json");
  }

  // 200 or 422 with the answer, once; 202 while the command runs; 404 for a ticket that is
  // not (or no longer) open.
  void answer_ticket(const std::string& id, httplib::Response& res) {
    std::optional<Answer> result;
    {
      std::lock_guard lock(tickets->mutex);
      auto it = tickets->open.find(id);
      if (it == tickets->open.end()) {
        send_error(res, 404, "No command waits under this ticket");
        return;
      }
      if (!it->second.result) {
        res.status = 202;
        res.set_content(dump(json{{"ticket", id}}), "application/json");
        return;
      }
      result = std::move(it->second.result);
      tickets->held_bytes -= result->body.size();
      tickets->open.erase(it);
    }
    res.status = result->status;
    res.set_content(std::move(result->body), "application/json");
  }

  // The page stopped waiting: a command that has not begun is dropped, an answer is not kept.
  void cancel_ticket(const std::string& id, httplib::Response& res) {
    std::lock_guard lock(tickets->mutex);
    if (auto it = tickets->open.find(id); it != tickets->open.end()) {
      it->second.gone->store(true);
      if (it->second.result) {
        tickets->held_bytes -= it->second.result->body.size();
        tickets->open.erase(it);
      }
    }
    res.status = 204;
  }

  // Stops announcing answers and waits for the commands that still run, as the workers that
  // run commands are waited for.
  void close_tickets() {
    std::unique_lock lock(tickets->mutex);
    tickets->closed = true;
    tickets->ended.wait(lock, [&] { return tickets->running == 0; });
  }

  static void write_result(const CommandResult& result, httplib::Response& res) {
    if (result.ok()) {
      res.status = 200;
      res.set_content(dump(result.value()), "application/json");
    } else {
      send_error(res, 422, result.error().message());
    }
  }

  // A page names itself on its stream and on the commands it collects later; anything that is
  // not a short plain name counts as no name.
  static std::string page_of(const std::string& value) {
    const bool plain = !value.empty() && value.size() <= 64 &&
                       std::all_of(value.begin(), value.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                c == '-' || c == '_';
                       });
    return plain ? value : std::string();
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    auto sub = events.subscribe(std::max<std::size_t>(1, std::min(limits.event_streams, limits.workers - 1)));
    const std::string page = page_of(req.get_param_value("page"));
    if (!page.empty()) {
      std::lock_guard lock(tickets->mutex);
      auto& streams = tickets->pages[page];
      ++streams.open;
      streams.closed_at.reset();
    }
    auto greeted = std::make_shared<bool>(false);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, greeted](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            // Sent at once, so a client knows that it is subscribed.
            *greeted = true;
            static constexpr std::string_view hello = "retry: 2000\n\n";
            return sink.write(hello.data(), hello.size());
          }
          bool open = true;
          const auto frames =
              sub->next(std::chrono::duration_cast<std::chrono::milliseconds>(STREAM_IDLE), open);
          for (const auto& f : frames) {
            if (!sink.write(f.data(), f.size())) return false;
          }
          if (!open) {
            sink.done();
            return true;
          }
          if (frames.empty()) {
            // A comment line: finds clients that went away without closing.
            static constexpr std::string_view ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          return true;
        },
        [this, sub, page](bool) {
          events.unsubscribe(sub);
          if (page.empty()) return;
          std::lock_guard lock(tickets->mutex);
          const auto now = std::chrono::steady_clock::now();
          auto& streams = tickets->pages[page];
          if (streams.open > 0 && --streams.open == 0) streams.closed_at = now;
          tickets->forget_unclaimed_locked(now);
        });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    const bool brotli = assets::accepts_brotli(req.get_header_value("Accept-Encoding"));
    auto reply = table.answer(req.target, brotli);
    if (!reply.ok()) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    res.status = 200;
    res.set_header("X-Content-Type-Options", "nosniff");
    if (reply->key.ends_with(".html")) {
      // Every page gets a nonce of its own, so pages go out decoded and never cached.
      std::string body(reply->body);
      if (reply->brotli) {
        auto decoded = assets::brotli_decompress(reply->body);
        if (!decoded.ok()) {
          res.status = 404;
          res.set_content("Not found", "text/plain");
          return;
        }
        body = std::move(decoded).value();
      }
      const std::string nonce = support::ids::random_base64(18);
      replace_all(body, NONCE_PLACEHOLDER, nonce);
      res.set_header("Content-Security-Policy", page_policy(nonce));
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::move(body), reply->mime);
      return;
    }
    // Built files whose names change with their content never change under their name.
    res.set_header("Cache-Control", assets::is_hashed_asset(reply->key)
                                        ? "public, max-age=31536000, immutable"
                                        : "no-cache");
    res.set_header("Vary", "Accept-Encoding");
    if (reply->brotli) res.set_header("Content-Encoding", "br");
    const std::string_view body = reply->body;
    if (body.empty()) {
      res.set_content(std::string(), reply->mime);
      return;
    }
    // A body of known length from a provider goes out as it is: the HTTP layer compresses only
    // bodies it holds itself, and the stored stream must not be compressed a second time.
    res.set_content_provider(
        body.size(), reply->mime,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= body.size()) return false;
          return sink.write(body.data() + offset, std::min(length, body.size() - offset));
        });
  }
};

IpcServer::IpcServer(const CommandRegistry& commands, EventHub& events,
                     const assets::AssetTable& table, quorrel::runtime::Runtime& runtime,
                     std::string token, TransportLimits limits)
    : impl_(std::make_unique<Impl>(commands, events, table, runtime, std::move(token), limits)) {}

IpcServer::~IpcServer() { stop(); }

std::string IpcServer::origin() const { return impl_->origin(); }

support::Status IpcServer::start() {
  if (port_ != 0) return support::ok_status();
  auto& http = impl_->http;
  Impl* impl = impl_.get();
  http.set_payload_max_length(impl->limits.max_body_bytes);
  // Runs on the header alone, before any byte of the body is read.
  const auto gate = [impl](const httplib::Request& req, httplib::Response& res) {
    if (auto unclear = unclear_framing(req)) {
      send_error(res, 400, *unclear);
      Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool has_body = req.has_header("Transfer-Encoding") ||
                          (req.has_header("Content-Length") &&
                           req.get_header_value("Content-Length") != "0");
    if (!is_ipc_path(req.path)) {
      if (!has_body) return httplib::Server::HandlerResponse::Unhandled;
      // Only commands take a body, and only from the page.
      send_error(res, 405, "Only commands carry a request body");
      Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!impl->admit(req, res)) {
      Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::uint64_t length = 0;
    const std::string declared = req.get_header_value("Content-Length");
    const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    (void)end;
    if (ec == std::errc() && length > impl->limits.max_body_bytes) {
      send_error(res, 413, fmt::format("The request body is larger than the limit of {} bytes",
                                       impl->limits.max_body_bytes));
      Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  };
  http.set_pre_routing_handler(gate);
  // A client that asks before sending its body gets the refusal instead of the go-ahead.
  http.set_expect_100_continue_handler([gate](const httplib::Request& req, httplib::Response& res) {
    return gate(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
  });
  // Answers that the library makes itself (a body over the limit, a malformed request) get
  // the same error body as ours.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    // After a request it could not read, the connection's bytes no longer say where the next
    // request begins.
    if (res.status == 400) Front::close_after(res);
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    send_error(res, res.status, failure_text(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Before the commands' route: no command name holds a slash.
  http.Post(R"(/ipc/answer/([0-9a-f]{1,64}))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->answer_ticket(req.matches[1], res);
  });
  http.Post(R"(/ipc/cancel/([0-9a-f]{1,64}))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->cancel_ticket(req.matches[1], res);
  });
  http.Post(R"(/ipc/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle_command(req, res);
  });
  http.Get("/ipc/events",
           [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_events(req, res); });
  http.Get(R"(/ipc(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
    send_error(res, 404, "Not found");
  });
  http.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle_asset(req, res);
  });

  const int port = http.bind_loopback();
  if (port <= 0) return support::Error("Could not bind the front-end server to 127.0.0.1");
  impl_->port = port;
  port_ = port;
  thread_ = std::thread([impl] {
    impl->http.serve();
    impl->finished = true;
  });
  return support::ok_status();
}

void IpcServer::stop() {
  if (stopped_.exchange(true)) return;
  impl_->stopping = true;
  impl_->events.close();
  if (thread_.joinable()) {
    impl_->http.stop();
    thread_.join();
  }
  impl_->close_tickets();
}

}  // namespace shell
