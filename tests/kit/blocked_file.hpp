// Test helper: a file that cannot be written, as on a full or read-only disk.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace kit {

// Makes every write of `path` fail, the way a full or read-only disk does, by whatever means
// also stop root: a folder with something in it stands where the file must go. The file that
// was there comes back when the scope ends.
class BlockedFile {
 public:
  explicit BlockedFile(std::filesystem::path path) : path_(std::move(path)), saved_(path_.string() + ".saved") {
    std::error_code ec;
    had_file_ = std::filesystem::exists(path_, ec);
    if (had_file_) std::filesystem::rename(path_, saved_);
    std::filesystem::create_directories(path_ / "in-the-way");
  }
  ~BlockedFile() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (had_file_) std::filesystem::rename(saved_, path_, ec);
  }
  BlockedFile(const BlockedFile&) = delete;
  BlockedFile& operator=(const BlockedFile&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::path saved_;
  bool had_file_ = false;
};

}  // namespace kit
