// The front-end server's connections: reading and writing them, their owners, the cap's log lines.
#include "shell/transport/connections.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "shell/transport/http.hpp"

namespace shell::transport {

namespace {

std::string connection_ip_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

// A blank line with bare line feeds ends a header too. The whole buffer is searched on each call,
// so an end split between two reads is still found.
bool header_complete(const std::string& buffer) {
  return buffer.find("\r\n\r\n") != std::string::npos || buffer.find("\n\n") != std::string::npos;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or socket error counts as ready: the caller's next recv or send then reports it at
    // once instead of waiting out the timeout.
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Called from the poller, so it must not block: a full socket buffer drops or cuts the answer, and
// the result is ignored. The caller still has to close the connection.
void send_raw_error(int fd, int status, std::string_view reason, const std::string& text) {
  const std::string body = dump(nlohmann::json{{"error", text}});
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

PeerOwners::PeerOwners() {
  // Without this socket fd_ stays -1, owner() finds nothing and client_of() names peers by
  // address.
  fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd_ >= 0) {
    // At most 200 ms per receive, since the poller asks while accepting and a lost reply would
    // otherwise stall every connection.
    timeval wait{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
}

PeerOwners::~PeerOwners() {
  if (fd_ >= 0) ::close(fd_);
}

// The text is also the key under which Front counts connections, so all peers that get the same
// fallback text share one cap.
std::string PeerOwners::client_of(int fd) {
  sockaddr_in peer{};
  sockaddr_in self{};
  socklen_t peer_len = sizeof peer;
  socklen_t self_len = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      peer.sin_family != AF_INET) {
    return "unknown peer";
  }
  // The peer's end goes in as the local one. For a client on port 40000 connected to port 8080,
  // the kernel is asked for the socket 40000 -> 8080; the other way round it would name this
  // server's own socket.
  if (auto uid = owner(peer, self)) return "uid " + std::to_string(*uid);
  return "address " + connection_ip_text(peer);
}

std::optional<std::uint32_t> PeerOwners::owner(const sockaddr_in& local, const sockaddr_in& remote) {
  if (fd_ < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  // A new number for each question lets a reply that came after its timeout be told from the
  // current one.
  ask.header.nlmsg_seq = ++seq_;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the lookup is not limited to established connections.
  ask.request.idiag_states = ~0u;
  // Ports and addresses stay in network byte order on both sides, so nothing is converted.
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
      // An error message, such as the one for no matching socket, ends the lookup without an
      // owner.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    }
  }
}

bool ConnectionStream::is_readable() const {
  // Buffered bytes are checked first: a body that arrived with its header leaves the socket
  // silent, and polling would wait 5 s for nothing.
  return pos_ < c_.buffer.size() || wait_for(c_.fd, POLLIN, IO_TIMEOUT_MS);
}

bool ConnectionStream::is_writable() const { return wait_for(c_.fd, POLLOUT, IO_TIMEOUT_MS); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  // The socket is read only when the buffer is used up. Clearing it and resetting pos_ go
  // together, because keep_rest() later erases exactly the first pos_ bytes.
  if (pos_ == c_.buffer.size()) {
    c_.buffer.clear();
    pos_ = 0;
    char chunk[READ_CHUNK];
    ssize_t n;
    do {
      if (!wait_for(c_.fd, POLLIN, IO_TIMEOUT_MS)) return -1;
      n = ::recv(c_.fd, chunk, sizeof chunk, 0);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
    // Zero means the peer closed its side. The buffer is empty by now, so nothing is left over for
    // a next request.
    if (n <= 0) return n;
    c_.buffer.assign(chunk, static_cast<std::size_t>(n));
  }
  // May return less than asked: with 100 bytes left and 4096 wanted, it gives 100 and does not
  // wait for more.
  const std::size_t n = std::min(size, c_.buffer.size() - pos_);
  std::memcpy(ptr, c_.buffer.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

// Returns what the socket took, which can be less than size. The timeout applies to each wait, not
// to the whole answer.
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  for (;;) {
    if (!wait_for(c_.fd, POLLOUT, IO_TIMEOUT_MS)) return -1;
    const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    ip = connection_ip_text(addr);
    port = ntohs(addr.sin_port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    ip = connection_ip_text(addr);
    port = ntohs(addr.sin_port);
  }
}

void CapNotices::displaced(const std::string& client, std::size_t cap, Clock::time_point now) {
  if (open_burst(now)) {
    spdlog::info("Closed the oldest waiting front-end connection of {}: it holds {} connections", client, cap);
    return;
  }
  ++displaced_;
  last_ = client;
}

// Shares its burst with displaced(): a refusal that follows a logged displacement is only counted.
void CapNotices::refused(const std::string& client, std::size_t cap, Clock::time_point now) {
  if (open_burst(now)) {
    spdlog::warn("Refused a front-end connection of {}: it holds {} connections already", client, cap);
    return;
  }
  ++refused_;
  last_ = client;
}

// With a burst opened at 0 s by a logged notice and 41 more after it, the call at 60 s reports
// those 41 and opens a window to 120 s. If that one stays quiet, the burst ends and the next
// notice is logged at once.
void CapNotices::flush(std::size_t cap, Clock::time_point now) {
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

bool CapNotices::open_burst(Clock::time_point now) {
  if (burst_) return false;
  burst_ = true;
  ends_ = now + WINDOW;
  return true;
}

}  // namespace shell::transport
