// The lock that keeps a data folder to one running copy of the application.
#include "app/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace app::data_lock {

namespace fs = std::filesystem;

namespace {

std::string quoted_path(const fs::path& path) { return fmt::format("\"{}\"", path.string()); }

// The pid the holder wrote, if the file holds one.
std::optional<pid_t> read_holder_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || end == text || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

fs::path lock_path(const fs::path& data_dir) { return data_dir / "sockets" / "ostrel.lock"; }

support::Result<DataFolderLock> DataFolderLock::acquire(const fs::path& data_dir) {
  const auto fail = [&](const std::string& why) {
    return support::make_error("Cannot lock the data folder {}: {}", quoted_path(data_dir), why);
  };
  std::error_code ec;
  // What a folder others may write holds may be theirs: a planted address, a replaced store.
  // Such a folder is not used; one that is merely readable by others is made private.
  if (fs::is_directory(data_dir, ec)) {
    if (auto own = support::fs::check_private_dir(data_dir); !own.ok()) {
      return support::make_error("The data folder {} is not safe to use: {}. Check what it holds, make it "
                                 "yours alone (chmod 700), then start again",
                                 quoted_path(data_dir), own.error().message());
    }
  }
  if (auto made = support::fs::create_private_dir(data_dir); !made.ok()) return fail(made.error().message());
  const fs::path path = lock_path(data_dir);
  if (auto made = support::fs::create_private_dir(path.parent_path(), 0700); !made.ok()) {
    return fail(made.error().message());
  }
  support::fs::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(fmt::format("cannot open {}: {}", quoted_path(path), std::strerror(errno)));
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  DataFolderLock lock;
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return fail(fmt::format("cannot lock {}: {}", quoted_path(path), std::strerror(errno)));
    lock.holder_ = read_holder_pid(fd.get());
    return lock;
  }
  // For a second start to name the running copy; the lock holds without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  lock.fd_ = std::move(fd);
  return lock;
}

}  // namespace app::data_lock
