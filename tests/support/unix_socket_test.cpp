// Addresses of and connections to local sockets: long paths are refused, never cut.

#include "support/unix_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"

namespace {

namespace us = support::unix_socket;

TEST(UnixSocket, AddressesTakeWholePathsOnly) {
  const std::size_t room = sizeof(sockaddr_un{}.sun_path);  // with the terminating NUL
  struct Case {
    std::string path;
    bool fits;
  };
  // The cases sit on both sides of the limit. A slash and room - 2 letters make room - 1
  // characters, which with the NUL fill sun_path exactly; one letter more leaves no place for the
  // NUL.
  const Case cases[] = {
      {"/tmp/s.sock", true},
      {"/" + std::string(room - 2, 'a'), true},
      {"/" + std::string(room - 1, 'a'), false},
      {"/" + std::string(4 * room, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size());
    const auto addr = us::address(c.path);
    ASSERT_EQ(addr.has_value(), c.fits);
    if (addr) {
      EXPECT_EQ(addr->sun_family, AF_UNIX);
      // Reading sun_path as a C string checks the terminator along with the characters.
      EXPECT_EQ(std::string(addr->sun_path), c.path);
    }
  }
}

TEST(UnixSocket, ConnectsToAListenerAndSaysWhyWhenItCannot) {
  kit::TempDir dir;
  const auto path = dir.path() / "s.sock";
  const auto addr = us::address(path);
  ASSERT_TRUE(addr);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding creates the socket file that connect looks up by path.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  // The kernel completes the connection from the listen queue, so no accept and no second thread
  // are needed.
  const int fd = us::connect(path);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);

  EXPECT_EQ(us::connect(dir.path() / "none.sock"), -1);
  // errno tells the causes apart, since both failures return -1; it is read before another call
  // can change it.
  EXPECT_EQ(errno, ENOENT);
  // A path cut to fit could name another socket: it is refused instead.
  EXPECT_EQ(us::connect(path.string() + std::string(200, 'x')), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  ::close(listener);
}

}  // namespace
