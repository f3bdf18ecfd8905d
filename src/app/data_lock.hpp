// The lock that keeps a data folder to one running copy of the application.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace quorrel::runtime {
class Runtime;
}

// One copy of the application per data folder: two would each keep their own picture of the
// settings store and undo each other's writes.
namespace app::data_lock {

// The lock file, in the socket's folder: a sign-out empties the data folder but keeps that
// one, and a lock on a removed file would let a second copy in.
std::filesystem::path lock_path(const std::filesystem::path& data_dir);

// An advisory lock on a data folder, held while this object lives and dropped by the kernel
// however the process ends.
class DataFolderLock {
 public:
  // Creates the data folder (0700) and the socket's folder when missing and tries the lock
  // without waiting. Held by another process: a value whose held() is false. Fails when the
  // lock file cannot be made or locked at all.
  static support::Result<DataFolderLock> acquire(const std::filesystem::path& data_dir);

  bool held() const { return fd_.valid(); }
  // When another process holds the lock: its pid, if it wrote one.
  std::optional<pid_t> holder() const { return holder_; }

  // The lock is held by file, not by path: once the data folder is moved or removed, a new
  // start would find no lock at the path and share the folder. False when the file held is
  // no longer the one at lock_path(data_dir).
  bool in_place() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  DataFolderLock() = default;
  support::fs::Fd fd_;
  std::optional<pid_t> holder_;
  std::filesystem::path data_dir_;
};

// Looks every `interval` on `runtime` whether `lock` is still in place; the first time it is
// not, calls `gone` once (on a worker of the run time) and looks no more. `lock` must outlive
// the run time.
void watch_in_place(quorrel::runtime::Runtime& runtime, const DataFolderLock& lock,
                    std::chrono::milliseconds interval, std::function<void()> gone);

}  // namespace app::data_lock
