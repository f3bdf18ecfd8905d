// Stop signals written into a pipe by their handlers.
#include "support/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace support::stop_signals {

namespace {

constexpr std::array<int, 4> kStops = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Made once and kept: a handler may still write into it after unwatch().
int read_end = -1;
int write_end = -1;

std::mutex mutex;
bool watching = false;
std::array<struct sigaction, kStops.size()> before{};

void on_signal(int sig) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  // Full, the pipe already holds a stop that has not been taken.
  (void)!::write(write_end, &number, 1);
  errno = saved;
}

}  // namespace

int watch() {
  std::lock_guard lock(mutex);
  if (read_end < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    read_end = fds[0];
    write_end = fds[1];
  }
  if (watching) return read_end;
  watching = true;
  for (std::size_t i = 0; i < kStops.size(); ++i) {
    ::sigaction(kStops[i], nullptr, &before[i]);
    if (before[i].sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = on_signal;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    ::sigaction(kStops[i], &handler, nullptr);
  }
  return read_end;
}

int take(int fd) {
  int last = 0;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      last = buf[n - 1];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return last;
  }
}

void unwatch() {
  std::lock_guard lock(mutex);
  if (!watching) return;
  watching = false;
  for (std::size_t i = 0; i < kStops.size(); ++i) ::sigaction(kStops[i], &before[i], nullptr);
  (void)take(read_end);
}

}  // namespace support::stop_signals
