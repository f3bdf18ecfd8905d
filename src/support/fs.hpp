// File helpers: atomic writes, private folders, safe names, opens that stay beneath a root.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support::fs {

// The calls by which the writers here put bytes on the disk: the system's, unless a caller
// hands in others (a test's disk that fills up).
class DiskWriter {
 public:
  virtual ~DiskWriter() = default;
  virtual ssize_t write(int fd, const void* data, std::size_t size) const;
  virtual int fsync(int fd) const;
};
const DiskWriter& system_disk();

// Whether atomic_write waits for the disk. Unsynced suits a file rewritten on every operation
// whose loss in a crash costs only repeated work; readers still see the old or the new file.
enum class Durability { synced, unsynced };

// Writes the whole content through a temporary file in the same folder (flushed, fsynced,
// then renamed over the target), so readers see either the old file or the new one.
// Creates missing parent folders, each named durably when synced (as far as the file system
// allows). The file gets the given mode.
Status atomic_write(const std::filesystem::path& path, std::string_view content,
                    mode_t mode = 0644, Durability durability = Durability::synced,
                    const DiskWriter& disk = system_disk());

// Writes the whole content to a new temporary file beside `path`, named the way
// remove_stale_temp_files knows, with exactly the given mode and flushed to disk; returns its
// path. For callers that publish it themselves (a hard link that must not replace anything).
// Nothing stays behind on failure.
Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& path, std::string_view content,
                                                mode_t mode = 0644);

// One step by which written data reaches the disk, in the order the helpers here take them.
struct SyncStep {
  enum class Kind { file, folder, rename, link };
  Kind kind;
  // The file synced (a temporary one under the name it is written for), the folder synced,
  // or the name a rename or link made.
  std::filesystem::path path;
};

// Installs the function every helper here reports its syncs, renames and links to, in the
// order they happen (an empty one removes it). A caller that must make data durable before
// what points to it can have that order checked.
void set_sync_recorder(std::function<void(const SyncStep&)> recorder);

// fsyncs an open file, reported under `path`.
Status sync_file(int fd, const std::filesystem::path& path);

// fsyncs a folder, so that names made, renamed or removed in it last.
Status sync_folder(const std::filesystem::path& dir);

// Appends whole lines to a file that readers take line by line (a log, a resume file), open
// as `fd` with O_RDWR | O_APPEND, and syncs it; a file that was empty (so maybe new) has its
// folder synced too. When the file does not end with a line feed (a line cut short by a
// crash), one goes first, so that line never swallows the text. An append lands whole or not
// at all: a failed write or sync cuts the file back to the length it had, so no cut record
// stays to spoil the next append. Returns that length, for cut_back; a failed write's error
// is the system's reason ("No space left on device").
Result<std::uint64_t> append_lines(int fd, const std::filesystem::path& path, std::string_view text,
                                   const DiskWriter& disk = system_disk());

// Cuts the file open as `fd` back to `length` and syncs it: takes back an append whose
// caller could not finish what the append was for.
Status cut_back(int fd, const std::filesystem::path& path, std::uint64_t length,
                const DiskWriter& disk = system_disk());

// Gives the file `temp` the name `path` with a hard link, which never replaces an existing
// file, then makes the new name durable (folder synced). Returns 0 or the errno of the link;
// `temp` stays.
int link_durably(const std::filesystem::path& temp, const std::filesystem::path& path);

// Reads a whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Removes the temporary files that atomic_write left in `dir` when its process died before the
// rename (those of live processes stay); returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

// Renames a file that cannot be used to "<path>.<label>-<UTC time>" (a number added when that
// name is taken), so that it is kept for the user instead of being replaced; returns the new path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view label);
// "<label>-<UTC time>" as move_aside names it ("unreadable-20261218T081500Z").
std::string aside_suffix(std::string_view label);

// Makes the folder, missing parents 0700, and sets its mode; refuses one another user owns.
// Each folder it makes is named durably (its parent synced, as far as the file system allows)
// before anything goes into it.
Status create_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// Fails, saying why, unless `dir` is a folder owned by the effective user that neither its
// group nor others may write (a link to it only when the user owns the link too): what such a
// folder holds may have been put there or replaced by someone else.
Status check_private_dir(const std::filesystem::path& dir);

// The whole file, when it is a regular file (not a link) owned by the effective user that
// neither its group nor others may write; otherwise fails with the reason alone (the caller
// names the file). A missing file fails with ErrorKind::not_found. For files whose content
// the application trusts (tokens, keys).
Result<std::string> read_private_file(const std::filesystem::path& path);

// A single safe file-name component: [A-Za-z0-9._-]+, not "." or "..".
bool is_safe_name_component(std::string_view name);

// base/relative when relative stays inside base lexically (no absolute path, no "..").
Result<std::filesystem::path> confine(const std::filesystem::path& base, std::string_view relative);

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `relative` beneath the folder open as `root_fd` the way openat(2) would with `flags`
// and `mode`, except that no symbolic link is followed on the way or at the end and nothing
// outside the folder is reached, even while another process swaps folders for links. The
// path must be relative and free of ".." (so a path already resolved against the folder is
// what it takes). Errors read "<reason> (os error <n>)"; a link on the way is ELOOP.
Result<Fd> open_beneath(int root_fd, const std::filesystem::path& relative, int flags, mode_t mode = 0);
// The same with the folder given by path (the folder itself may be reached through links).
Result<Fd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        int flags, mode_t mode = 0);
// The component-by-component form open_beneath falls back to on kernels without openat2.
Result<Fd> open_beneath_walk(int root_fd, const std::filesystem::path& relative, int flags,
                             mode_t mode = 0);

// The whole regular file `relative` beneath `root`, opened as open_beneath does.
Result<std::string> read_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// The whole regular file `relative` names under `root`, links inside the folder followed as
// long as they stay in it: the path is resolved, refused when it resolves outside, and the
// resolved file is then opened as read_beneath does, so nothing swapped in meanwhile leads out.
Result<std::string> read_within(const std::filesystem::path& root, const std::filesystem::path& relative);

// atomic_write of `relative` beneath `root`: missing folders on the way are made with
// `dir_mode`, no link is followed, and the file gets exactly `mode` whatever the umask.
Status write_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                     std::string_view content, mode_t mode, mode_t dir_mode = 0700);

}  // namespace support::fs
