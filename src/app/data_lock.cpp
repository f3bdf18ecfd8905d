// The lock that keeps a data folder to one running copy of the application.
#include "app/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "quorrel/runtime.hpp"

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

// What the user can do about a data folder that is refused: a mode is changed with chmod,
// but an owner only by the owner or an administrator.
std::string advice_for(const fs::path& data_dir) {
  struct stat link {};
  struct stat target {};
  const bool foreign = (::lstat(data_dir.c_str(), &link) == 0 && link.st_uid != ::geteuid()) ||
                       (::stat(data_dir.c_str(), &target) == 0 && target.st_uid != ::geteuid());
  if (foreign) {
    return "It is not yours: check what it holds, then have it removed or handed to you (chown) by its owner "
           "or an administrator, and start again";
  }
  return "Check what it holds, make it yours alone (chmod 700), then start again";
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
      return support::make_error("The data folder {} is not safe to use: {}. {}", quoted_path(data_dir),
                                 own.error().message(), advice_for(data_dir));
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
  lock.data_dir_ = data_dir;
  return lock;
}

bool DataFolderLock::in_place() const {
  if (!fd_.valid()) return false;
  struct stat held {};
  struct stat at_path {};
  if (::fstat(fd_.get(), &held) != 0) return false;
  if (::stat(lock_path(data_dir_).c_str(), &at_path) != 0) return false;
  return held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino;
}

namespace {

void look_again(quorrel::runtime::Runtime& runtime, const DataFolderLock& lock, std::chrono::milliseconds interval,
                std::shared_ptr<std::function<void()>> gone) {
  auto timer = std::make_shared<asio::steady_timer>(runtime.context(), interval);
  timer->async_wait([&runtime, &lock, interval, gone, timer](const std::error_code& ec) {
    if (ec) return;
    if (!lock.in_place()) return (*gone)();
    look_again(runtime, lock, interval, gone);
  });
}

}  // namespace

void watch_in_place(quorrel::runtime::Runtime& runtime, const DataFolderLock& lock,
                    std::chrono::milliseconds interval, std::function<void()> gone) {
  look_again(runtime, lock, interval, std::make_shared<std::function<void()>>(std::move(gone)));
}

}  // namespace app::data_lock
