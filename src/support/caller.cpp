// The calling thread's watch on its caller.
#include "support/caller.hpp"

#include <poll.h>

#include <utility>

namespace support::caller {

namespace {
thread_local std::function<bool()> current;
}  // namespace

Watch::Watch(std::function<bool()> gone) : previous_(std::exchange(current, std::move(gone))) {}
Watch::~Watch() { current = std::move(previous_); }

std::function<bool()> gone_check() { return current; }

bool socket_closed(int fd, bool half_close_ends) {
  if (fd < 0) return false;
  pollfd p{fd, static_cast<short>(half_close_ends ? POLLRDHUP : 0), 0};
  // POLLHUP comes only once both directions are shut; a half-close gives POLLRDHUP alone.
  const short ends = static_cast<short>(POLLHUP | POLLERR | POLLNVAL | (half_close_ends ? POLLRDHUP : 0));
  return ::poll(&p, 1, 0) > 0 && (p.revents & ends) != 0;
}

}  // namespace support::caller
