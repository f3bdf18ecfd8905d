// Atomic file writes, stale temporary file clean-up, private folders and confined opens.
#include "support/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "support/ids.hpp"

namespace support::fs {

namespace {
// Puts content on disk so that a reader meets a whole file, and opens or reads files under checks
// of owner, mode and place. Replacing writes go through an exclusively created temporary file that
// is filled, synced when asked, closed, renamed over the target and followed by a folder sync;
// appends instead work on the caller's descriptor and truncate on failure. Checks are made on the
// descriptor already open, so they concern the very file or folder then used. Descents beneath a
// root move from one folder descriptor to the next without following links. The shared state is a
// recorder slot, told of syncs, renames and links, and a flag remembering that openat2 is absent.
std::string errno_text(int err) { return std::strerror(err); }

// The mutex guards the recorder itself; installed mirrors whether there is one, so that
// report_sync can leave without taking the lock in the usual case of none.
struct SyncRecorderSlot {
  std::mutex mutex;
  std::function<void(const SyncStep&)> recorder;
  std::atomic<bool> installed{false};
};

// Never destroyed: a helper may report from a thread that outlives static destruction.
SyncRecorderSlot& sync_recorder_slot() {
  // Initialisation of a local static is thread-safe, so two threads reporting first at once still
  // share one slot.
  static SyncRecorderSlot* const slot = new SyncRecorderSlot;
  return *slot;
}

// The recorder runs with the slot's mutex held, which keeps reports from several threads in one
// sequence. It must therefore not call a helper that reports or set_sync_recorder, since locking
// this mutex again from the same thread would deadlock.
void report_sync(SyncStep::Kind kind, const std::filesystem::path& path) {
  SyncRecorderSlot& slot = sync_recorder_slot();
  if (!slot.installed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(slot.mutex);
  // Checked again under the lock, because the recorder may have been removed between the load of
  // the flag and this point.
  if (slot.recorder) slot.recorder(SyncStep{kind, path});
}

// The folder a name lives in, "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& parent) {
  // A bare name such as "notes.txt" has an empty parent path, and open("") fails with ENOENT, so
  // the current folder has to be spelled out.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The pid lets remove_stale_temp_files ask whether the writer still lives, and the random part
// keeps concurrent writes of one process apart. Process 4711 gives ".tmp-4711-" and then hex
// digits; a change to this shape must be made in that parser too.
std::string temp_suffix() { return fmt::format(".tmp-{}-{}", ::getpid(), ids::random_hex(8)); }

// Creates `tmp` in the folder open as `dir_fd` (AT_FDCWD for a path) with exactly `mode`, writes
// the content and flushes it to disk. Returns 0, or the errno with the failed step in `stage`
// ("create", "set mode of", "write", "sync", "close"); a failed file is removed again.
int write_temp_at(int dir_fd, const std::string& tmp, std::string_view content, mode_t mode, int extra_flags,
                  const char*& stage, bool sync = true, const DiskWriter& disk = system_disk()) {
  // Set before the open, so a failure there already carries its step; the later steps set theirs
  // on failing.
  stage = "create";
  // O_EXCL makes the open fail when anything has this name, even a dangling link, so the bytes go
  // to a file made by this very call.
  const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extra_flags, mode);
  if (fd < 0) return errno;
  auto fail = [&](const char* what) {
    // errno is saved first, because close and unlinkat may overwrite it and the caller would then
    // report the wrong reason.
    const int err = errno;
    stage = what;
    ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return err;
  };
  // The umask may have narrowed the mode; secrets need exactly what was asked.
  if (::fchmod(fd, mode) != 0) return fail("set mode of");
  std::size_t off = 0;
  // A write may take fewer bytes than offered: of 100 bytes it may take 60, and the next round
  // offers the 40 from offset 60. Empty content skips the loop and leaves an empty file.
  while (off < content.size()) {
    const ssize_t n = disk.write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is offered again.
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (sync && disk.fsync(fd) != 0) return fail("sync");
  // Some file systems report a delayed write error only at close, so the result counts. The fail
  // helper is not used here because it would close again, and after a failed close on Linux the
  // number may already belong to a file another thread opened.
  if (::close(fd) != 0) {
    const int err = errno;
    stage = "close";
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return err;
  }
  return 0;
}

// The temporary name is the target's full path with a suffix, which keeps both in one folder and
// so on one file system, as rename and link require. On success the caller owns the file and has
// to rename, link or remove it.
Result<std::string> write_temp_for(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                   bool sync = true, const DiskWriter& disk = system_disk()) {
  std::string tmp = path.string() + temp_suffix();
  const char* stage = nullptr;
  if (const int err = write_temp_at(AT_FDCWD, tmp, content, mode, 0, stage, sync, disk); err != 0) {
    // A failed creation names the temporary file, since that is the name the system refused; the
    // later steps name the target the caller knows.
    if (std::string_view(stage) == "create") return make_error("failed to create {}: {}", tmp, errno_text(err));
    return make_error("failed to {} {}: {}", stage, path.string(), errno_text(err));
  }
  if (sync) report_sync(SyncStep::Kind::file, path);
  return tmp;
}

// Makes the missing folders of `dir` with `mode` (exactly, whatever the umask, when `exact`).
// A folder made is synced into its parent before the next is made in it, when `durable`:
// otherwise a crash can lose the folder with everything later written and synced inside it.
Status make_missing_dirs(const std::filesystem::path& dir, mode_t mode, bool exact, bool durable);
}  // namespace

ssize_t DiskWriter::write(int fd, const void* data, std::size_t size) const { return ::write(fd, data, size); }

int DiskWriter::fsync(int fd) const { return ::fsync(fd); }

const DiskWriter& system_disk() {
  static const DiskWriter disk;
  return disk;
}

void set_sync_recorder(std::function<void(const SyncStep&)> recorder) {
  SyncRecorderSlot& slot = sync_recorder_slot();
  std::lock_guard lock(slot.mutex);
  // The flag and the recorder change under one lock, so a reporter that sees the flag early waits
  // for the mutex and then finds the new recorder.
  slot.installed.store(static_cast<bool>(recorder), std::memory_order_release);
  slot.recorder = std::move(recorder);
}

Status sync_file(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return make_error("failed to sync {}: {}", path.string(), errno_text(errno));
  report_sync(SyncStep::Kind::file, path);
  return ok_status();
}

Status sync_folder(const std::filesystem::path& dir) {
  // A folder can be opened for reading only, and fsync accepts such a descriptor.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return make_error("failed to open {}: {}", dir.string(), errno_text(errno));
  const int rc = ::fsync(dfd);
  // Kept before close, which may change errno; it is used only when rc shows a failure.
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return make_error("failed to sync {}: {}", dir.string(), errno_text(err));
  report_sync(SyncStep::Kind::folder, dir);
  return ok_status();
}

// The length taken at the start is both the point a failure cuts back to and the value returned.
// Cutting back drops whatever lies beyond it, so other writers must be kept from appending to the
// file meanwhile.
Result<std::uint64_t> append_lines(int fd, const std::filesystem::path& path, std::string_view text,
                                   const DiskWriter& disk) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error("failed to read {}: {}", path.string(), errno_text(errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  char last = '\n';
  // The file's last byte tells whether its last line is finished. An empty file, or one whose byte
  // cannot be read, counts as finished and gets no extra line feed.
  if (length > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  std::string joined;
  // With "abc" at the end of the file and "x\n" to append, "\nx\n" is written, so "abc" stays a
  // line of its own. The line feed goes in the same buffer as the text, so both are written and
  // taken back together.
  if (last != '\n') {
    joined.reserve(text.size() + 1);
    joined += '\n';
    joined.append(text);
    // From here the view points into joined, which therefore has to live until the write loop is
    // done.
    text = joined;
  }
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = disk.write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reason is turned into text before cut_back runs, since its own calls overwrite errno.
      // If the cut fails as well, both messages are joined so the caller learns that a partial
      // append remains.
      const Error why(errno_text(errno));
      if (auto undone = cut_back(fd, path, length, disk); !undone.ok()) {
        return Error(fmt::format("{}; {}", why.message(), undone.error().message()), why);
      }
      return why;
    }
    off += static_cast<std::size_t>(n);
  }
  if (disk.fsync(fd) != 0) {
    const Error why = make_error("failed to sync {}: {}", path.string(), errno_text(errno));
    (void)cut_back(fd, path, length, disk);
    return why;
  }
  report_sync(SyncStep::Kind::file, path);
  // A file of length zero may have been created just before the call, and syncing the file does
  // not by itself make its name last. A folder that cannot be synced therefore fails the append
  // and takes it back.
  if (length == 0) {
    const auto parent = path.parent_path();
    if (auto synced = sync_folder(folder_of(parent)); !synced.ok()) {
      (void)cut_back(fd, path, length, disk);
      return synced.error();
    }
  }
  return length;
}

Status cut_back(int fd, const std::filesystem::path& path, std::uint64_t length, const DiskWriter& disk) {
  // The cut is synced too, otherwise a crash could bring the removed bytes back. When truncation
  // fails the sync is skipped, so errno belongs to the call that failed.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || disk.fsync(fd) != 0) {
    return make_error("the start of the append stays in {}: {}", path.string(), errno_text(errno));
  }
  return ok_status();
}

// Unlike rename, link fails with EEXIST when the name is taken, so of several callers racing for
// one name a single one gets 0. A failed folder sync is not returned, as the name already exists
// by then.
int link_durably(const std::filesystem::path& temp, const std::filesystem::path& path) {
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  report_sync(SyncStep::Kind::link, path);
  // The name is what readers go by: it must outlast a crash before anyone is told of it.
  const auto parent = path.parent_path();
  (void)sync_folder(folder_of(parent));
  return 0;
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t removed = 0;
  // A folder that cannot be opened or read on sets ec and ends the loop, so the count covers what
  // was removed up to then, zero for a missing folder.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<file>.tmp-<pid>-<hex>"
    const auto at = name.rfind(".tmp-");
    // The last marker counts, and one at the very start is passed over because no file name stands
    // before it.
    if (at == std::string::npos || at == 0) continue;
    const std::string_view rest = std::string_view(name).substr(at + 5);
    const auto dash = rest.find('-');
    // Both the pid and the hex part must be there: "a.tmp-12-" and "a.tmp--ff" are left alone.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
    const std::string_view pid_text = rest.substr(0, dash);
    const std::string_view hex = rest.substr(dash + 1);
    // Nine digits at most keep the number, up to 999999999, within a 32-bit pid_t and stop stol
    // from throwing. Files that merely resemble the pattern, such as "a.tmp-12-old", stay.
    if (pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string_view::npos ||
        hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
    // Signal 0 sends nothing and only tests for the process. Only ESRCH proves it gone; EPERM
    // means it lives under another user. The test for a positive pid comes first because kill(0,
    // 0) would address the caller's own process group.
    if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so the second test is what keeps a link to a regular file
    // from being removed.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// The time is UTC to the second and the stamp is 16 characters long. Two calls with one label in
// the same second give the same text, which is why move_aside adds numbers.
std::string aside_suffix(std::string_view label) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("{}-{}", label, stamp);
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view label) {
  const std::string base = fmt::format("{}.{}", path.string(), aside_suffix(label));
  std::string candidate = base;
  struct stat st {};
  // lstat also sees a dangling link as a taken name, where stat would call it free and the rename
  // would replace it. When the base name is taken, "-1" is tried, then "-2" and so on.
  for (int n = 1; ::lstat(candidate.c_str(), &st) == 0; ++n) candidate = fmt::format("{}-{}", base, n);
  if (::rename(path.c_str(), candidate.c_str()) != 0) {
    return make_error("failed to move {} aside: {}", path.string(), errno_text(errno));
  }
  return std::filesystem::path(candidate);
}

Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& path, std::string_view content,
                                                mode_t mode) {
  auto written = write_temp_for(path, content, mode);
  if (!written.ok()) return written.error();
  return std::filesystem::path(*written);
}

// The order carries the promise: the content is synced before the rename, so the new name cannot
// outlast a crash while its content is lost. Unsynced writes keep the rename and skip the syncs of
// file and folders.
Status atomic_write(const std::filesystem::path& path, std::string_view content, mode_t mode,
                    Durability durability, const DiskWriter& disk) {
  const bool sync = durability == Durability::synced;
  const auto parent = path.parent_path();
  // Folders are asked for with 0777 and the umask narrows them as usual, unlike the file, whose
  // mode is set exactly.
  if (!parent.empty()) VELK_TRY(make_missing_dirs(parent, 0777, false, sync));
  auto written = write_temp_for(path, content, mode, sync, disk);
  if (!written.ok()) return written.error();
  const std::string& tmp = *written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before the unlink, which may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error("failed to replace {}: {}", path.string(), errno_text(err));
  }
  report_sync(SyncStep::Kind::rename, path);
  // The new file is already in place for readers, so a folder that cannot be synced does not turn
  // the write into a failure.
  if (sync) (void)sync_folder(folder_of(parent));
  return ok_status();
}

namespace {

// The whole of a file opened for reading, which must be a regular file: a FIFO or a device
// would make the read wait for ever or never end. `shown` names it in errors.
Result<std::string> read_regular(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error("failed to read {}: {}", shown, errno_text(errno));
  if (S_ISDIR(st.st_mode)) return make_error("failed to read {}: {}", shown, errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_error("{} is not a regular file", shown);
  std::string out;
  // The size only spares reallocations. The loop reads until the end of the file, so one that
  // grows meanwhile, or reports size 0 as many in /proc do, is still read whole.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("failed to read {}: {}", shown, errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // Opened without waiting: opening a FIFO for reading waits for a writer.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    if (err == EISDIR) return make_error("failed to read {}: {}", path.string(), errno_text(EISDIR));
    // A missing file gets its own kind, so callers can tell it from one that exists but cannot be
    // opened.
    return make_error(err == ENOENT ? ErrorKind::not_found : ErrorKind::other, "failed to open {}: {}",
                      path.string(), errno_text(err));
  }
  return read_regular(fd.get(), path.string());
}

namespace {
// The folder opened, when the effective user owns it; a link is followed only when the user
// owns the link as well (a data folder kept on another disk), never one another user made.
Result<Fd> open_own_dir(const std::filesystem::path& dir) {
  struct stat link {};
  // lstat looks at the name itself; stat would show the link's target and hide who owns the link.
  if (::lstat(dir.c_str(), &link) != 0) return make_error("cannot open {}: {}", dir.string(), errno_text(errno));
  if (S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
    return make_error("{} is a symbolic link of another user (uid {})", dir.string(), link.st_uid);
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return make_error("cannot open {}: {}", dir.string(), errno_text(errno));
  struct stat st {};
  // The owner is read from the open descriptor, so it is that of the folder returned, even if the
  // name is pointed elsewhere in between.
  if (::fstat(fd.get(), &st) != 0) return make_error("cannot read {}: {}", dir.string(), errno_text(errno));
  if (st.st_uid != ::geteuid()) {
    return make_error("{} belongs to another user (uid {})", dir.string(), st.st_uid);
  }
  return fd;
}
}  // namespace

namespace {
Status make_missing_dirs(const std::filesystem::path& dir, mode_t mode, bool exact, bool durable) {
  struct stat st {};
  // The usual case of an existing folder ends here without a mkdir. stat follows links, so a link
  // to a folder counts as one.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    // The path grows by one part a round: "/a/b" tries "/", "/a" and "/a/b". Existing ones answer
    // EEXIST and are passed over, keeping their mode.
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (exact) (void)::chmod(prefix.c_str(), mode);  // a umask may narrow even 0700
      // As durable as the file system allows, like the sync after a rename: a parent that
      // cannot be synced (not readable, or no folder syncs there) still gets its folder.
      if (durable) (void)sync_folder(folder_of(prefix.parent_path()));
    } else if (errno != EEXIST) {
      return make_error("failed to create {}: {}", prefix.string(), errno_text(errno));
    }
  }
  return ok_status();
}
}  // namespace

Status create_private_dir(const std::filesystem::path& dir, mode_t mode) {
  // Each missing folder on the way is made private at once: made with the umask's mode, a
  // folder would stand open to other users until its mode was set, and parents never were.
  VELK_TRY(make_missing_dirs(dir, 0700, true, true));
  auto fd = open_own_dir(dir);
  if (!fd.ok()) return make_error("refusing the folder: {}", fd.error().message());
  // Set through the descriptor whose owner was just checked, so the mode cannot land on another
  // folder. An existing folder gets the mode as well, not just a new one.
  if (::fchmod(fd->get(), mode) != 0) {
    return make_error("failed to set mode of {}: {}", dir.string(), errno_text(errno));
  }
  return ok_status();
}

Status check_private_dir(const std::filesystem::path& dir) {
  auto fd = open_own_dir(dir);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return make_error("cannot read {}: {}", dir.string(), errno_text(errno));
  // Only writing by others is refused, not reading: mode 0755 passes and 0775 fails on the group's
  // write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return make_error("{} may be written by other users (mode {:03o})", dir.string(), st.st_mode & 0777);
  }
  return ok_status();
}

Result<std::string> read_private_file(const std::filesystem::path& path) {
  // O_NOFOLLOW concerns the last part of the path and turns a link there into ELOOP; links among
  // the parent folders are still followed. O_NONBLOCK keeps a FIFO from blocking the open before
  // the type check can refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return make_error(ErrorKind::not_found, "{}", errno_text(err));
    if (err == ELOOP) return make_error("it is a symbolic link");
    return make_error("{}", errno_text(err));
  }
  struct stat st {};
  // Type, owner and mode all come from the open descriptor, so they describe the file that is then
  // read, whatever happens to its name.
  if (::fstat(fd.get(), &st) != 0) return make_error("{}", errno_text(errno));
  if (S_ISDIR(st.st_mode)) return make_error("{}", errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_error("it is not a regular file");
  if (st.st_uid != ::geteuid()) return make_error("it belongs to another user (uid {})", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return make_error("it may be written by other users (mode {:03o})", st.st_mode & 0777);
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("{}", errno_text(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// The ranges are plain ASCII and do not depend on the locale; a slash, a space or a byte of a
// UTF-8 sequence fails. Names that begin with a dot, such as ".cache", pass, and so does "...".
bool is_safe_name_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Works on the text alone and asks nothing of the disk, so links inside base are not noticed;
// open_beneath covers those.
Result<std::filesystem::path> confine(const std::filesystem::path& base, std::string_view relative) {
  const std::filesystem::path rel(relative);
  if (relative.empty() || rel.is_absolute() || rel.has_root_name()) {
    return make_error("path {} must be relative", relative);
  }
  for (const auto& part : rel) {
    // Refused before normalising, so "a/../b" fails although it would stay inside, while "a/./b"
    // becomes base/a/b.
    if (part == "..") return make_error("path {} leaves its folder", relative);
  }
  return base / rel.lexically_normal();
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error os_error(int err) { return make_error("{} (os error {})", errno_text(err), err); }

// The parts of a path that open_beneath may take: relative, no "..", "." dropped.
Result<std::vector<std::string>> beneath_parts(const std::filesystem::path& relative) {
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return make_error("path {} must be relative", relative.string());
  }
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // "a//b/" yields "a", "b" and an empty last part for the trailing slash; dropping it leaves
    // two names. An empty result stands for the root folder itself.
    if (name.empty() || name == ".") continue;
    if (name == "..") return make_error("path {} leaves its folder", relative.string());
    parts.push_back(name);
  }
  return parts;
}

// One step down without following a link; a link there reads as ELOOP whatever the kernel
// says about it.
int open_step(int dir, const std::string& name, int flags, mode_t mode) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  // With O_NOFOLLOW, a link met under O_DIRECTORY can read as ENOTDIR, and under O_CREAT with
  // O_EXCL as EEXIST. The name is looked at again to tell a link from an ordinary file in the way,
  // which keeps its first error.
  if (fd < 0 && (errno == ENOTDIR || errno == EEXIST)) {
    const int err = errno;
    struct stat st {};
    errno = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : err;
  }
  return fd;
}

// Set once for the whole process when the kernel lacks the call. Relaxed order is enough, since a
// thread that misses the change just makes one more failing call and falls back itself.
std::atomic<bool> g_no_openat2{false};

}  // namespace

Result<Fd> open_beneath_walk(int root_fd, const std::filesystem::path& relative, int flags, mode_t mode) {
  auto parts = beneath_parts(relative);
  if (!parts.ok()) return parts.error();
  if (parts->empty()) {
    const int fd = ::openat(root_fd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return os_error(errno);
    return Fd(fd);
  }
  // Owns the folder reached so far, while dir is the plain number used for the next step. The
  // caller's root_fd is never put in here, so it stays open.
  Fd held;
  int dir = root_fd;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const int fd = open_step(dir, (*parts)[i], O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return os_error(errno);
    // The previous folder is closed only now, after the step that needed it has succeeded.
    held = Fd(fd);
    dir = fd;
  }
  const int fd = open_step(dir, parts->back(), flags, mode);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

Result<Fd> open_beneath(int root_fd, const std::filesystem::path& relative, int flags, mode_t mode) {
  // Checked here too, although the walk repeats it, so both ways refuse the same paths with the
  // same messages.
  auto parts = beneath_parts(relative);
  if (!parts.ok()) return parts.error();
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    std::string joined;
    for (const auto& part : *parts) {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    if (joined.empty()) joined = ".";
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a mode with EINVAL when the open creates nothing, where openat ignores it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // The kernel keeps the whole lookup beneath root_fd and refuses every link in one call, where
    // the walk needs an open for each part.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, joined.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // Only a missing system call leads to the walk. Other errors are the answer for this path and
    // are returned.
    if (errno != ENOSYS) {
      const int err = errno;
      // RESOLVE_* refusals of a link read EXDEV or ELOOP depending on where it was met.
      return os_error(err == EXDEV ? ELOOP : err);
    }
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_walk(root_fd, relative, flags, mode);
}

Result<Fd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, int flags,
                        mode_t mode) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // Holds the root open for the length of the call; the descriptor returned does not depend on it
  // and stays open afterwards.
  const Fd dir(fd);
  return open_beneath(dir.get(), relative, flags, mode);
}

Result<std::string> read_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  auto file = open_beneath(root, relative, O_RDONLY | O_NONBLOCK);  // a FIFO must not hang the read
  if (!file.ok()) return file.error();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return make_error("{} is not a regular file", relative.string());
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_within(const std::filesystem::path& root, const std::filesystem::path& relative) {
  // Joining an absolute path to base would drop base altogether, so it is refused before the join.
  // A ".." is allowed here because the resolved target is what gets judged.
  if (relative.is_absolute() || relative.has_root_name()) {
    return make_error("path {} must be relative", relative.string());
  }
  std::error_code ec;
  // The root is resolved as well, otherwise a root reached through a link would never be a prefix
  // of the resolved target.
  const auto base = std::filesystem::canonical(root, ec);
  if (ec) return os_error(ec.value());
  const auto target = std::filesystem::canonical(base / relative, ec);
  if (ec) return os_error(ec.value());
  const auto rel = target.lexically_relative(base);
  // From base /srv/data, the target /srv/data/a/b gives "a/b", while /srv/other/x gives
  // "../other/x" and is refused. The comparison goes by whole parts, so /srv/data2 does not pass
  // as lying inside /srv/data.
  if (rel.empty() || *rel.begin() == "..") {
    return make_error("path {} leads outside {}", relative.string(), root.string());
  }
  // The resolved path holds no links, so one met during this open was put there afterwards and
  // ends in ELOOP.
  return read_beneath(base, rel);
}

// Keeps one folder descriptor and does the making, writing and renaming relative to it, so a
// folder swapped for a link meanwhile cannot send the file elsewhere.
Status write_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                     std::string_view content, mode_t mode, mode_t dir_mode) {
  auto parts = beneath_parts(relative);
  if (!parts.ok()) return parts.error();
  if (parts->empty()) return make_error("path {} names no file", relative.string());
  auto fail = [&](int err) {
    return make_error("failed to write {}: {} (os error {})", (root / relative).string(), errno_text(err), err);
  };
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return fail(errno);
  Fd dir(root_fd);
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    int fd = open_step(dir.get(), name, O_RDONLY | O_DIRECTORY, 0);
    // Folders are made only when found missing. EEXIST from mkdirat means another process made the
    // name first; the step is then repeated and still refuses a link.
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), dir_mode) != 0 && errno != EEXIST) return fail(errno);
      fd = open_step(dir.get(), name, O_RDONLY | O_DIRECTORY, 0);
      // A folder made here gets its mode whatever the umask.
      if (fd >= 0) ::fchmod(fd, dir_mode);
    }
    if (fd < 0) return fail(errno);
    // Moves down one level and closes the parent, so the loop holds one folder open between
    // rounds.
    dir = Fd(fd);
  }
  const std::string& name = parts->back();
  const std::string tmp = name + temp_suffix();
  const char* stage = nullptr;
  // The temporary file is made in the folder held open, under a bare name, so the rename stays
  // within that one folder.
  if (const int err = write_temp_at(dir.get(), tmp, content, mode, O_NOFOLLOW, stage); err != 0) return fail(err);
  report_sync(SyncStep::Kind::file, root / relative);
  // renameat replaces a link at the name itself; it never writes through it.
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(err);
  }
  report_sync(SyncStep::Kind::rename, root / relative);
  // Syncs the descriptor rather than opening the folder again by path, which might by now lead
  // elsewhere. A failure is left unreported, as the file is already in place.
  if (::fsync(dir.get()) == 0) report_sync(SyncStep::Kind::folder, (root / relative).parent_path());
  return ok_status();
}

}  // namespace support::fs
