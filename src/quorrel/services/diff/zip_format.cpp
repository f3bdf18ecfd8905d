// The zip format's fields and the archive's file.
#include "quorrel/services/diff/zip_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/text.hpp"

namespace quorrel::services::diff::zip_format {

DosTime dos_time(std::time_t now) {
  std::tm t{};
  ::gmtime_r(&now, &t);
  if (t.tm_year < 80) return DosTime{0, (1 << 5) | 1};  // 1980-01-01, the earliest
  return DosTime{static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2)),
                 static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday)};
}

void put_local_header(std::string& out, std::string_view name, std::uint16_t flags, DosTime when,
                      const EntrySizes& sizes) {
  put32(out, kLocalHeaderSig);
  put16(out, kNeeds);
  put16(out, flags);
  put16(out, kDeflated);
  put16(out, when.time);
  put16(out, when.date);
  put32(out, sizes.crc);
  put32(out, static_cast<std::uint32_t>(sizes.packed));
  put32(out, static_cast<std::uint32_t>(sizes.plain));
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);
  out.append(name);
}

support::Status ArchiveFile::open(const std::filesystem::path& path) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return failure("create");
  buffer_.reserve(kGathered);
  return support::ok_status();
}

support::Status ArchiveFile::append(std::string_view data) {
  if (buffer_.size() + data.size() > kGathered) VELK_TRY(flush());
  if (data.size() >= kGathered / 2) return write_at(data, flushed_, true);
  buffer_.append(data);
  return support::ok_status();
}

support::Status ArchiveFile::patch(std::uint64_t at, std::string_view data) {
  if (at >= flushed_) {
    std::memcpy(buffer_.data() + (at - flushed_), data.data(), data.size());
    return support::ok_status();
  }
  return write_at(data, at, false);
}

support::Status ArchiveFile::close() {
  VELK_TRY(flush());
  if (::close(std::exchange(fd_, -1)) != 0) return failure("write");
  closed_ = true;
  return support::ok_status();
}

void ArchiveFile::discard() {
  if (closed_ || path_.empty()) return;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(path_.c_str());
  path_.clear();
}

support::Status ArchiveFile::flush() {
  if (buffer_.empty()) return support::ok_status();
  VELK_TRY(write_at(buffer_, flushed_, true));
  buffer_.clear();
  return support::ok_status();
}

support::Status ArchiveFile::write_at(std::string_view data, std::uint64_t at, bool advance) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return failure("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    if (advance) flushed_ += static_cast<std::uint64_t>(n);
  }
  return support::ok_status();
}

support::Error ArchiveFile::failure(std::string_view what) const {
  return support::make_error("Failed to {} {}: {}", what, support::text::debug_quote(path_.native()),
                             std::strerror(errno));
}

}  // namespace quorrel::services::diff::zip_format
