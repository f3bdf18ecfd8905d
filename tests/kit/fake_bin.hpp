// Fake executables put first on PATH, recording the arguments of every call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kit/env.hpp"
#include "kit/temp_dir.hpp"

namespace kit {

// Fake executables in a temporary folder put first on PATH (PATH restored on destruction).
// Every fake records the arguments of each call before it runs; `calls(name)` reads them.
class FakeBin {
 public:
  FakeBin();
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // The folder on PATH.
  const std::filesystem::path& dir() const { return bin_; }

  // Writes an executable `#!/bin/sh` script `name` running `body` (with "$@" as given).
  std::filesystem::path add(const std::string& name, std::string_view body);

  // A fake that prints `out` to standard output and `err` to standard error, then exits
  // with `exit_code`. Bytes are passed through unchanged.
  std::filesystem::path add_fixed(const std::string& name, std::string_view out,
                                  int exit_code = 0, std::string_view err = {});

  // The arguments of every recorded call of `name`, oldest first, program name excluded.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;

 private:
  TempDir root_;
  ScopedEnv env_;
  std::filesystem::path bin_;
  std::filesystem::path data_;
};

}  // namespace kit
