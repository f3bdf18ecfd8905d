#include "support/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace support::fs {

namespace {
std::string errno_text(int err) { return std::strerror(err); }

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{}-{:x}", ::getpid(), rng());
}
}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<file>.tmp-<pid>-<hex>"
    const auto at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0) continue;
    const std::string_view rest = std::string_view(name).substr(at + 5);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
    const std::string_view pid_text = rest.substr(0, dash);
    const std::string_view hex = rest.substr(dash + 1);
    if (pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string_view::npos ||
        hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
    if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status atomic_write(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::error_code ec;
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return make_error("failed to create {}: {}", parent.string(), ec.message());
  }
  const auto tmp = std::filesystem::path(path.string() + temp_suffix());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return make_error("failed to create {}: {}", tmp.string(), errno_text(errno));
  auto fail = [&](std::string what) -> Status {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return make_error("failed to {} {}: {}", what, path.string(), errno_text(err));
  };
  // The umask may have narrowed the mode; secrets need exactly what was asked.
  if (::fchmod(fd, mode) != 0) return fail("set mode of");
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error("failed to close {}: {}", path.string(), errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error("failed to replace {}: {}", path.string(), errno_text(err));
  }
  if (!parent.empty()) {
    const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return ok_status();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return make_error("failed to read {}: {}", path.string(), errno_text(EISDIR));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("failed to open {}: {}", path.string(), errno_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return make_error("failed to read {}", path.string());
  return ss.str();
}

Status create_private_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("failed to create {}: {}", dir.string(), ec.message());
  if (::chmod(dir.c_str(), mode) != 0) {
    return make_error("failed to set mode of {}: {}", dir.string(), errno_text(errno));
  }
  return ok_status();
}

bool is_safe_name_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> confine(const std::filesystem::path& base, std::string_view relative) {
  const std::filesystem::path rel(relative);
  if (relative.empty() || rel.is_absolute() || rel.has_root_name()) {
    return make_error("path {} must be relative", relative);
  }
  for (const auto& part : rel) {
    if (part == "..") return make_error("path {} leaves its folder", relative);
  }
  return base / rel.lexically_normal();
}

}  // namespace support::fs
