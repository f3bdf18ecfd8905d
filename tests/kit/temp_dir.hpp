// Private temporary folder for tests, removed with its content.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace kit {

// A fresh private folder (0700) under the system temporary folder, removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velk-test");
  ~TempDir();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove();
  std::filesystem::path path_;
};

// Removes a folder tree even where a test left folders without write or search rights.
void remove_tree(const std::filesystem::path& path);

// The permission bits of a file or folder (links followed); a failed stat fails the test.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace kit
