// The zip format as the diff archive writes it: header fields, and the archive's file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace quorrel::services::diff::zip_format {

inline constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kEnd64Sig = 0x06064b50;
inline constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
inline constexpr std::uint16_t kMadeBy = (3 << 8) | 63;  // Unix, format 6.3
inline constexpr std::uint16_t kNeeds = 20;
inline constexpr std::uint16_t kNeeds64 = 45;
inline constexpr std::uint16_t kDeflated = 8;
// The general-purpose flag that says an entry was deflated at the fastest level.
inline constexpr std::uint16_t kFastestFlag = 4;
inline constexpr std::uint32_t kRegularFileMode = 0100644u << 16;
inline constexpr std::size_t kLocalHeaderBytes = 30;
inline constexpr std::uint64_t kMax32 = 0xffffffffu;
// A section's digits and tag must fit an entry that has no 64-bit sizes in its header.
inline constexpr std::uint64_t kMaxSectionBytes = kMax32 / 2 - 16;

inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & kMax32));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Time and date fields that read as the UTC time given.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

DosTime dos_time(std::time_t now);

struct EntrySizes {
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;
  std::uint64_t plain = 0;
};

void put_local_header(std::string& out, std::string_view name, std::uint16_t flags, DosTime when,
                      const EntrySizes& sizes);

class ArchiveFile;

// Fills in the CRC and sizes of the local header written at `header_at` with none.
support::Status patch_local_sizes(ArchiveFile& file, std::uint64_t header_at, const EntrySizes& sizes);

// A finished archive as its writer leaves it: the descriptor it was written through, its
// length, and the CRC-32 of the bytes the writer put there, taken while it wrote them.
struct WrittenArchive {
  support::fs::Fd fd;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// The archive's file, written from its start to its end but for headers patched once their
// entry is complete. Small writes are gathered; large ones go straight through. The CRC of
// what it holds is kept as it is written, so that what is later read from it can be checked
// against what was written.
class ArchiveFile {
 public:
  static constexpr std::size_t kGathered = 1024 * 1024;

  // `gathered`: how many bytes are gathered before they are written.
  explicit ArchiveFile(std::size_t gathered = kGathered) : gathered_(gathered) {}
  ~ArchiveFile() {
    discard();
    if (fd_ >= 0) ::close(fd_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  support::Status open(const std::filesystem::path& path);
  // A file without a name in `folder`: no other process can open it to write into it.
  support::Status open_unnamed(const std::filesystem::path& folder);

  std::uint64_t position() const { return flushed_ + buffer_.size(); }

  support::Status append(std::string_view data);

  // Rewrites bytes already appended.
  support::Status patch(std::uint64_t at, std::string_view data);

  // Every byte is in the file; the descriptor stays open for reading.
  support::Status close();

  // Closes and removes an archive that was not finished.
  void discard();

  // The descriptor of a closed archive, and what was written through it.
  WrittenArchive take();

  int descriptor() const { return fd_; }
  // The CRC-32 of the bytes appended, with every patch over them.
  std::uint32_t crc() const { return crc_; }

 private:
  support::Status flush();
  support::Status write_at(std::string_view data, std::uint64_t at, bool advance);
  support::Error failure(std::string_view what) const;

  const std::size_t gathered_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool closed_ = false;
  bool named_ = false;
  std::uint32_t crc_ = 0;
  std::string buffer_;          // bytes that go at flushed_
  std::uint64_t flushed_ = 0;   // bytes written to the file so far
};

// The zip directory, written at the file's end as its entries are given, then the end records
// (the 64-bit ones too when the count, an offset or the directory needs them).
class DirectoryWriter {
 public:
  DirectoryWriter(ArchiveFile& file, DosTime when);

  support::Status add(std::string_view name, std::uint16_t flags, const EntrySizes& sizes, std::uint64_t offset);

  // The end records; the file is then closed.
  support::Status finish();

 private:
  static constexpr std::size_t kChunk = 1024 * 1024;

  ArchiveFile& file_;
  DosTime when_;
  std::uint64_t at_;
  std::uint64_t count_ = 0;
  bool wide_ = false;
  std::string out_;
};

// Checks the written archive's structure the way a reader finds its entries: the end records,
// every directory entry, and the local header each one points at (same name, CRC and sizes,
// entries in order without overlap, the directory right after the last). The data is not
// inflated. Fails with what does not match.
support::Status check_archive(const std::filesystem::path& path);
// The same through an open descriptor; `name` says which archive in an error.
support::Status check_archive(int fd, std::string_view name);

}  // namespace quorrel::services::diff::zip_format
