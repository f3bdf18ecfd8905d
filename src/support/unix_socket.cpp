// Unix socket addresses that refuse over-long paths, and close-on-exec connects.
#include "support/unix_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support::unix_socket {

// Builds a socket address from a path and opens a stream connection to it. The path must leave
// room in sun_path for its terminating zero, so one exactly as long as the array is refused too.
std::optional<sockaddr_un> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

int connect(const std::filesystem::path& path, int extra_flags) {
  const auto addr = address(path);
  if (!addr) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // close() may overwrite errno, so the reason connect() failed is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace support::unix_socket
