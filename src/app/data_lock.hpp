// The lock that keeps a data folder to one running copy of the application.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "support/error.hpp"
#include "support/fs.hpp"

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

 private:
  DataFolderLock() = default;
  support::fs::Fd fd_;
  std::optional<pid_t> holder_;
};

}  // namespace app::data_lock
