// Addresses of and connections to local Unix sockets.
#pragma once

// Addresses of and connections to local (Unix) sockets.

#include <sys/un.h>

#include <filesystem>
#include <optional>

namespace support::unix_socket {

// The address of the socket file at `path`; none when the path does not fit an address
// (a cut path would name another file).
std::optional<sockaddr_un> address(const std::filesystem::path& path);

// A close-on-exec connection to the socket at `path` (`extra_flags`, e.g. SOCK_NONBLOCK, go
// to socket()), or -1 with errno saying why: ENAMETOOLONG for a path that does not fit.
int connect(const std::filesystem::path& path, int extra_flags = 0);

}  // namespace support::unix_socket
