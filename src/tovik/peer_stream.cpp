#include "tovik/peer_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovik::ipc_server {

PeerStream::PeerStream(int fd, std::chrono::milliseconds write_timeout)
    : fd_(fd), write_timeout_(write_timeout) {}

PeerStream::~PeerStream() {
  if (fd_ >= 0) ::close(fd_);
}

void PeerStream::shutdown() {
  shut_down_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

support::Status PeerStream::write_line(std::string_view text) {
  std::lock_guard lock(write_mutex_);
  if (shut_down_) return support::Error("connection closed");
  static const char newline = '\n';
  struct iovec iov[2] = {{const_cast<char*>(text.data()), text.size()},
                         {const_cast<char*>(&newline), 1}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    struct msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = static_cast<std::size_t>(2 - first);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The time-out counts from the last progress: a slow reader that keeps reading stays.
        struct pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(write_timeout_.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          const std::string why =
              r == 0 ? "peer took no data for " + std::to_string(write_timeout_.count()) +
                           " ms; connection dropped"
                     : std::string(std::strerror(errno));
          shut_down_ = true;
          ::shutdown(fd_, SHUT_RDWR);
          return support::Error(why);
        }
        continue;
      }
      return support::Error(std::strerror(errno));
    }
    auto sent = static_cast<std::size_t>(n);
    while (first < 2 && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      iov[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return {};
}

LineReader::LineReader(int fd, std::size_t max_line_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes) {}

LineReader::Outcome LineReader::read_line(std::string& line) {
  line.clear();
  bool too_long = false;
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error_ = std::strerror(errno);
        return Outcome::Error;
      }
      if (n == 0) {
        if (too_long) return Outcome::TooLong;
        return any ? Outcome::Line : Outcome::EndOfStream;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    any = true;
    const char* start = buffer_ + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const std::size_t chunk = nl != nullptr ? static_cast<std::size_t>(nl - start) : len_ - pos_;
    if (!too_long) {
      if (line.size() + chunk > max_line_bytes_) {
        too_long = true;
        std::string().swap(line);
      } else {
        line.append(start, chunk);
      }
    }
    if (nl != nullptr) {
      pos_ += chunk + 1;
      return too_long ? Outcome::TooLong : Outcome::Line;
    }
    pos_ = len_;
  }
}

}  // namespace tovik::ipc_server
