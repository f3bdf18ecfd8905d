#include "support/fs.hpp"

#include <fcntl.h>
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
