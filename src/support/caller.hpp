// Whether the caller of the request that the calling thread serves is still there.
#pragma once

#include <functional>

// A transport that serves one caller per thread says how to tell that the caller left (closed
// its connection); work queued for a caller that left is dropped instead of run.
namespace support::caller {

// For the scope, `gone` tells whether the caller of this thread's request has left.
class Watch {
 public:
  explicit Watch(std::function<bool()> gone);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  std::function<bool()> previous_;
};

// The calling thread's check, empty when no transport installed one; copy it to ask later.
std::function<bool()> gone_check();

// True when the peer of a connected stream socket has closed it. A peer that only shut its
// sending side may still wait for the answer (a line tool on the local socket), unless
// `half_close_ends` says that such a peer has gone too (an HTTP client never half-closes).
bool socket_closed(int fd, bool half_close_ends = false);

}  // namespace support::caller
