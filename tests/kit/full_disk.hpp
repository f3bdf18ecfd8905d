// Test helper: a disk that fills up, for the file writers that take a support::fs::DiskWriter.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>

#include "support/fs.hpp"

namespace kit {

// Writes reach the real files until the room left is used up: the write that does not fit
// goes in part and the next one fails with ENOSPC, as on a full file system. Writes to a
// file whose path holds the refused part fail at once. Room can be given back.
class FullDisk : public support::fs::DiskWriter {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  explicit FullDisk(std::size_t room = kUnlimited) : room_(room) {}

  void set_room(std::size_t room) { room_ = room; }
  void refuse(std::string path_part) { refused_ = std::move(path_part); }

  ssize_t write(int fd, const void* data, std::size_t size) const override {
    if (size > 0 && (room_ == 0 || (!refused_.empty() && path_of(fd).find(refused_) != std::string::npos))) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t done = ::write(fd, data, std::min(size, room_));
    if (done > 0 && room_ != kUnlimited) room_ -= static_cast<std::size_t>(done);
    return done;
  }

 private:
  static std::string path_of(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  mutable std::size_t room_;
  std::string refused_;
};

}  // namespace kit
