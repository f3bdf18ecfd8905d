#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support::fs {

// Writes the whole content through a temporary file in the same folder (flushed, fsynced,
// then renamed over the target), so readers see either the old file or the new one.
// Creates missing parent folders. The file gets the given mode.
Status atomic_write(const std::filesystem::path& path, std::string_view content,
                    mode_t mode = 0644);

// Reads a whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Removes the temporary files that atomic_write left in `dir` when its process died before the
// rename (those of live processes stay); returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

// Creates the folder and its parents, then sets the folder's own mode.
Status create_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// A single safe file-name component: [A-Za-z0-9._-]+, not "." or "..".
bool is_safe_name_component(std::string_view name);

// base/relative when relative stays inside base lexically (no absolute path, no "..").
Result<std::filesystem::path> confine(const std::filesystem::path& base, std::string_view relative);

}  // namespace support::fs
