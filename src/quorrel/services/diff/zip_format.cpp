// The zip format's fields and the archive's file.
#include "quorrel/services/diff/zip_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"

namespace quorrel::services::diff::zip_format {

// Writes the records of a zip archive through a file object that gathers small pieces and keeps a
// running CRC-32, and checks that a finished archive's records agree. An entry starts with its
// local header, whose CRC and sizes can be patched once known, and its data is appended behind it.
// DirectoryWriter is made after the last entry, because it takes the file's position as the
// directory's start; it gets one record per entry, and its finish() writes the end records and
// closes the file. ArchiveFile::take() hands over the descriptor only after that close.
// check_archive reads the result backwards from the end record.
DosTime dos_time(std::time_t now) {
  std::tm t{};
  ::gmtime_r(&now, &t);
  // tm_year counts from 1900, so 80 is 1980. For an earlier year tm_year - 80 would be negative
  // and the packed date meaningless.
  if (t.tm_year < 80) return DosTime{0, (1 << 5) | 1};  // 1980-01-01, the earliest
  // Seconds are halved to fit five bits, so odd ones round down: 13:45:31 packs as 26624 + 1440 +
  // 15 = 28079. tm_mon starts at 0, hence the + 1 in the date: 2024-03-05 packs as 22528 + 96 + 5
  // = 22629.
  return DosTime{static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2)),
                 static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday)};
}

namespace {

// The fields a local header and its directory record share, from the flags to the name's length.
void put_entry_fields(std::string& out, std::string_view name, std::uint16_t flags, DosTime when,
                      const EntrySizes& sizes) {
  put16(out, flags);
  put16(out, kDeflated);
  put16(out, when.time);
  put16(out, when.date);
  put32(out, sizes.crc);
  // Only an entry's offset has a 64-bit form, in DirectoryWriter::add. Both sizes are cut to 32
  // bits here and the name's length to 16, so the caller has to keep them in range.
  put32(out, static_cast<std::uint32_t>(sizes.packed));
  put32(out, static_cast<std::uint32_t>(sizes.plain));
  put16(out, static_cast<std::uint16_t>(name.size()));
}

}  // namespace

// Appends 30 bytes and the name. The extra field's length is 0, so the entry's data begins right
// after the name.
void put_local_header(std::string& out, std::string_view name, std::uint16_t flags, DosTime when,
                      const EntrySizes& sizes) {
  put32(out, kLocalHeaderSig);
  put16(out, kNeeds);
  put_entry_fields(out, name, flags, when, sizes);
  put16(out, 0);
  out.append(name);
}

// `header_at` is where the entry's local header begins. The CRC sits 14 bytes in, after the 4-byte
// signature and five 2-byte fields, with the two sizes behind it. These 12 bytes must already have
// been appended, or patch refuses them.
support::Status patch_local_sizes(ArchiveFile& file, std::uint64_t header_at, const EntrySizes& sizes) {
  std::string fields;
  put32(fields, sizes.crc);
  put32(fields, static_cast<std::uint32_t>(sizes.packed));
  put32(fields, static_cast<std::uint32_t>(sizes.plain));
  return file.patch(header_at + 14, fields);
}

support::Status ArchiveFile::open(const std::filesystem::path& path) {
  path_ = path;
  named_ = true;
  // A file already there is emptied and reused, but a symbolic link as the last part of the path
  // makes the call fail.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return failure("create");
  // append never lets the buffer grow past gathered_, so this one reservation is enough.
  buffer_.reserve(gathered_);
  return support::ok_status();
}

support::Status ArchiveFile::open_unnamed(const std::filesystem::path& folder) {
  path_ = folder;
  // path_ is the folder here and serves only the messages; named_ keeps discard() from trying to
  // unlink it.
  named_ = false;
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A kernel that does not know O_TMPFILE sees a folder opened for writing and answers EISDIR. Any
  // other error is reported without trying a named file.
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: the name goes as soon as the file is made.
    const std::filesystem::path named = folder / ("archive-" + support::ids::random_hex(8) + ".zip");
    // O_EXCL makes the call fail when the name is taken, so another archive is never emptied. Once
    // unlinked, the file lives on until its last descriptor is closed.
    fd_ = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::unlink(named.c_str());
  }
  if (fd_ < 0) return failure("create an archive in");
  buffer_.reserve(gathered_);
  return support::ok_status();
}

support::Status ArchiveFile::append(std::string_view data) {
  // What is gathered goes first, also before a piece written straight through: the file's
  // bytes stay in the order they were appended.
  crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  // A piece of at least half the limit skips the buffer and its copy. With a limit of 100 and 60
  // bytes gathered, a piece of 45 flushes the 60 and is then gathered itself, while a piece of 50
  // flushes them and goes straight to the file.
  const bool direct = data.size() >= gathered_ / 2;
  if (direct || buffer_.size() + data.size() > gathered_) VELK_TRY(flush());
  if (direct) return write_at(data, flushed_, true);
  buffer_.append(data);
  return support::ok_status();
}

// Overwrites bytes that were appended before, wherever they are: in the file, in the buffer or
// across both. The length stays the same, and crc_ is brought in line without reading the rest of
// the file.
support::Status ArchiveFile::patch(std::uint64_t at, std::string_view data) {
  // Testing `at` first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow.
  if (at > position() || data.size() > position() - at) {
    return support::make_error("Failed to write {}: a patch past its end", support::text::debug_quote(path_.native()));
  }
  // The CRC follows the change: CRC-32 is linear, so the old and new bytes' difference, moved
  // to its place, is all it takes. The bytes already in the file are read back through this
  // descriptor; had anyone changed them, the CRC no longer matches the file, as it should not.
  std::string was(data.size(), '\0');
  // How many of the patched bytes have left the buffer. With flushed_ at 100, a patch of 12 bytes
  // at 95 has 5 in the file and 7 at the start of the buffer.
  const std::size_t in_file = static_cast<std::size_t>(at < flushed_ ? std::min<std::uint64_t>(data.size(), flushed_ - at) : 0);
  for (std::size_t got = 0; got < in_file;) {
    const ssize_t n = ::pread(fd_, was.data() + got, in_file - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure("read back");
    got += static_cast<std::size_t>(n);
  }
  if (in_file < data.size()) {
    std::memcpy(was.data() + in_file, buffer_.data() + (at + in_file - flushed_), data.size() - in_file);
  }
  std::string zeros(data.size(), '\0');
  // From here `was` holds the XOR of old and new bytes, which is why the old ones had to be
  // fetched before anything is overwritten.
  for (std::size_t i = 0; i < data.size(); ++i) was[i] = static_cast<char>(was[i] ^ data[i]);
  // zlib's CRC has a fixed start and end value, so the CRC of zeros of the same length is XORed in
  // to cancel them and leave the pure difference.
  const uLong change = ::crc32_z(0, reinterpret_cast<const Bytef*>(was.data()), was.size()) ^
                       ::crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  // Combining with a CRC of 0 moves the difference past the bytes that follow the patch. For 12
  // bytes at 14 in an archive of 1000, that is 974 bytes.
  crc_ ^= static_cast<std::uint32_t>(
      ::crc32_combine(change, 0, static_cast<z_off_t>(position() - at - data.size())));
  // The part that lies in the file already, then the part still gathered.
  if (at < flushed_) {
    const std::size_t written = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), flushed_ - at));
    // The bytes are counted in flushed_ already, so this write must not advance it.
    VELK_TRY(write_at(data.substr(0, written), at, false));
    data.remove_prefix(written);
    at += written;
  }
  if (!data.empty()) std::memcpy(buffer_.data() + (at - flushed_), data.data(), data.size());
  return support::ok_status();
}

// Only flushes and marks the archive complete. The descriptor stays open for take(), and discard()
// does nothing from now on.
support::Status ArchiveFile::close() {
  VELK_TRY(flush());
  closed_ = true;
  return support::ok_status();
}

void ArchiveFile::discard() {
  // A closed archive is kept, and path_ is cleared below, so a second call has no effect.
  if (closed_ || path_.empty()) return;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (named_) ::unlink(path_.c_str());
  path_.clear();
}

// Size and CRC are filled in either way, but the descriptor is handed over only after a successful
// close(). The exchange leaves -1 behind, so it has a single owner.
WrittenArchive ArchiveFile::take() {
  WrittenArchive out;
  out.size = position();
  out.crc = crc_;
  if (closed_) out.fd = support::fs::Fd(std::exchange(fd_, -1));
  return out;
}

support::Status ArchiveFile::flush() {
  if (buffer_.empty()) return support::ok_status();
  VELK_TRY(write_at(buffer_, flushed_, true));
  buffer_.clear();
  return support::ok_status();
}

// Repeats until all is written, since pwrite may take only part of the data. `advance` is true for
// new bytes at the end and false for a patch.
support::Status ArchiveFile::write_at(std::string_view data, std::uint64_t at, bool advance) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so one is put in place for the message that failure()
      // builds.
      if (n == 0) errno = ENOSPC;
      return failure("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    if (advance) flushed_ += static_cast<std::uint64_t>(n);
  }
  return support::ok_status();
}

// The message is made from errno, so this must be called before anything else can change it.
support::Error ArchiveFile::failure(std::string_view what) const {
  return support::make_error("Failed to {} {}: {}", what, support::text::debug_quote(path_.native()),
                             std::strerror(errno));
}

// Keeps a reference to the file, which has to outlive the writer. Entry data appended after this
// point would be counted as part of the directory.
DirectoryWriter::DirectoryWriter(ArchiveFile& file, DosTime when)
    : file_(file), when_(when), at_(file.position()) {}

// Records have to be added in the order of their entries in the file, as check_archive rejects an
// offset that lies before the end of the previous entry.
support::Status DirectoryWriter::add(std::string_view name, std::uint16_t flags, const EntrySizes& sizes,
                                     std::uint64_t offset) {
  // An offset equal to kMax32 also counts as far, since that value in the 32-bit field tells a
  // reader to look in the extra field. One such entry makes finish() write the 64-bit end records.
  const bool far = offset >= kMax32;
  wide_ = wide_ || far;
  ++count_;
  put32(out_, kCentralHeaderSig);
  put16(out_, kMadeBy);
  put16(out_, far ? kNeeds64 : kNeeds);
  put_entry_fields(out_, name, flags, when_, sizes);
  // 12 is the extra field's 2-byte id, its 2-byte length and the 8-byte offset.
  put16(out_, far ? 12 : 0);  // extra field
  put16(out_, 0);             // comment
  put16(out_, 0);             // disk
  put16(out_, 0);             // internal attributes
  put32(out_, kRegularFileMode);
  put32(out_, far ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(offset));
  out_.append(name);
  if (far) {
    put16(out_, 0x0001);  // the 64-bit offset
    put16(out_, 8);
    put64(out_, offset);
  }
  if (out_.size() < kChunk) return support::ok_status();
  VELK_TRY(file_.append(out_));
  out_.clear();
  return support::ok_status();
}

support::Status DirectoryWriter::finish() {
  VELK_TRY(file_.append(out_));
  out_.clear();
  // Measured after the append above, so that records still held in out_ are part of the
  // directory's size.
  const std::uint64_t bytes = file_.position() - at_;
  // The limits themselves count as too large, because in the short end record they mean that the
  // real value is in the 64-bit one.
  const bool wide = wide_ || count_ >= 0xffff || at_ >= kMax32 || bytes >= kMax32;
  if (wide) {
    // out_ is empty here, so the position is exactly where the 64-bit end record will start; the
    // locator below points back to it.
    const std::uint64_t end64_at = file_.position();
    put32(out_, kEnd64Sig);
    // The length of what follows this field: two 2-byte, two 4-byte and four 8-byte fields, 4 + 8
    // + 32 = 44.
    put64(out_, 44);
    put16(out_, kMadeBy);
    put16(out_, kNeeds64);
    put32(out_, 0);
    put32(out_, 0);
    put64(out_, count_);
    put64(out_, count_);
    put64(out_, bytes);
    put64(out_, at_);
    put32(out_, kEnd64LocatorSig);
    put32(out_, 0);
    put64(out_, end64_at);
    put32(out_, 1);
  }
  // Values too large are capped: 70000 entries are written as 65535, with the true count in the
  // 64-bit record.
  const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(count_, 0xffff));
  put32(out_, kEndSig);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, count16);
  put16(out_, count16);
  put32(out_, static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, kMax32)));
  put32(out_, static_cast<std::uint32_t>(std::min<std::uint64_t>(at_, kMax32)));
  // No archive comment, so the end record is the file's last 22 bytes, where check_archive looks
  // for it.
  put16(out_, 0);
  VELK_TRY(file_.append(out_));
  std::string().swap(out_);
  return file_.close();
}

namespace {

// A file's bytes read through a window of its own: a read is asked of the system only when
// the bytes wanted lie outside the last one. Faulting in pages of a mapping costs more, page
// by page, than reading the few the check needs.
class WindowReader {
 public:
  WindowReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Written with a subtraction so that a huge offset or length read from a damaged archive cannot
  // overflow the sum.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= size_ && n <= size_ - at; }

  // The bytes [at, at + n); empty when they lie past the file's end or could not be read.
  std::string_view bytes(std::uint64_t at, std::uint64_t n) {
    if (!has(at, n)) return {};
    // The view returned points into window_, and a later call may refill it, so a caller must copy
    // what it wants to keep.
    if (at < at_ || at + n > at_ + window_.size()) {
      // The window begins at the wanted byte and stops at the file's end: for 46 bytes at 90000 in
      // a file of 100000 it is 10000 bytes long.
      window_.resize(std::min<std::uint64_t>(std::max<std::uint64_t>(n, kWindow), size_ - at));
      std::size_t got = 0;
      while (got < window_.size()) {
        const ssize_t r = ::pread(fd_, window_.data() + got, window_.size() - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      // After a failed or short read the window keeps only the bytes that arrived, so leftovers
      // are never served as file content.
      window_.resize(got);
      at_ = at;
      if (n > got) return {};
    }
    return std::string_view(window_).substr(static_cast<std::size_t>(at - at_), static_cast<std::size_t>(n));
  }

  // A little-endian field of 2, 4 or 8 bytes; 0 when the file could not be read.
  std::uint64_t get(std::uint64_t at, int n) {
    const std::string_view b = bytes(at, static_cast<std::uint64_t>(n));
    std::uint64_t v = 0;
    // Goes from the last byte to the first: the bytes 34 12 in hex give 12, then 1234.
    for (int i = static_cast<int>(b.size()) - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return v;
  }

 private:
  static constexpr std::uint64_t kWindow = 64 * 1024;
  const int fd_;
  const std::uint64_t size_;
  std::string window_;
  std::uint64_t at_ = 0;
};

// Sizes of the records' fixed parts, signatures included. The 64-bit end record is 4 + 8 + 44 =
// 56; a directory record's name, extra field and comment come on top of its 46.
constexpr std::uint64_t kEndBytes = 22;
constexpr std::uint64_t kEnd64Bytes = 56;
constexpr std::uint64_t kLocatorBytes = 20;
constexpr std::uint64_t kCentralBytes = 46;

}  // namespace

support::Status check_archive(const std::filesystem::path& path) {
  const support::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    return support::make_error("Failed to read {}: {}", support::text::debug_quote(path.native()), std::strerror(errno));
  }
  return check_archive(fd.get(), path.native());
}

// Compares positions, names, sizes and stored CRCs only; entry data is not unpacked. Reads use
// pread, so the descriptor's own file offset does not move.
support::Status check_archive(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return support::make_error("Failed to read {}: {}", support::text::debug_quote(name), std::strerror(errno));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The directory and the local headers are read each through a window of its own.
  WindowReader z(fd, size);
  // The loop below alternates between directory and local headers, and a single window would be
  // refilled at almost every step in a large archive.
  WindowReader local(fd, size);
  const auto bad = [&](std::string_view what) {
    return support::make_error("The archive {} is not consistent: {}", support::text::debug_quote(name), what);
  };
  // The writer leaves no comment: the end record closes the file.
  if (size < kEndBytes || z.get(size - kEndBytes, 4) != kEndSig) return bad("no end record");
  const std::uint64_t end_at = size - kEndBytes;
  std::uint64_t count = z.get(end_at + 10, 2);
  std::uint64_t bytes = z.get(end_at + 12, 4);
  std::uint64_t at = z.get(end_at + 16, 4);
  std::uint64_t directory_end = end_at;
  // The locator, when there is one, lies directly before the end record. Its 64-bit record then
  // replaces the count, size and start, which may be capped in the short one.
  if (end_at >= kLocatorBytes && z.get(end_at - kLocatorBytes, 4) == kEnd64LocatorSig) {
    const std::uint64_t end64_at = z.get(end_at - kLocatorBytes + 8, 8);
    if (end64_at + kEnd64Bytes != end_at - kLocatorBytes || z.get(end64_at, 4) != kEnd64Sig) {
      return bad("the 64-bit end record is not where its locator says");
    }
    count = z.get(end64_at + 32, 8);
    bytes = z.get(end64_at + 40, 8);
    at = z.get(end64_at + 48, 8);
    directory_end = end64_at;
  }
  // has() comes first, so at + bytes cannot overflow. The directory must end exactly where the end
  // records begin.
  if (!z.has(at, bytes) || at + bytes != directory_end) return bad("the directory is not where the end record says");
  const std::uint64_t directory_at = at;
  std::uint64_t data_end = 0;  // of the entry before
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto bad_entry = [&](std::string_view what) { return bad(fmt::format("entry {} of {}: {}", i + 1, count, what)); };
    if (!z.has(at, kCentralBytes) || at + kCentralBytes > directory_end || z.get(at, 4) != kCentralHeaderSig) {
      return bad_entry("no directory record");
    }
    const std::uint64_t name_bytes = z.get(at + 28, 2);
    const std::uint64_t extra_bytes = z.get(at + 30, 2);
    const std::uint64_t record_bytes = kCentralBytes + name_bytes + extra_bytes + z.get(at + 32, 2);
    if (at + record_bytes > directory_end) return bad_entry("its directory record runs past the directory");
    // A copy, not a view, because the z.get calls that follow may refill the window.
    const std::string name(z.bytes(at + kCentralBytes, name_bytes));
    std::uint64_t offset = z.get(at + 42, 4);
    // The extra field must be the one DirectoryWriter::add writes, with the offset 4 bytes in,
    // after its id and length.
    if (offset == kMax32 && extra_bytes >= 12 && z.get(at + kCentralBytes + name_bytes, 2) == 0x0001) {
      offset = z.get(at + kCentralBytes + name_bytes + 4, 8);
    }
    const std::uint64_t packed = z.get(at + 20, 4);
    // Offsets must rise from entry to entry. Gaps between entries pass; overlaps and a different
    // order do not.
    if (offset < data_end) return bad_entry("it overlaps the entry before");
    if (!local.has(offset, kLocalHeaderBytes + name_bytes) || local.get(offset, 4) != kLocalHeaderSig) {
      return bad_entry("no local header");
    }
    const std::uint64_t local_name = local.get(offset + 26, 2);
    const std::uint64_t local_extra = local.get(offset + 28, 2);
    if (local_name != name_bytes || local.bytes(offset + kLocalHeaderBytes, local_name) != name) {
      return bad_entry("the names in the directory and the local header differ");
    }
    // One comparison covers the CRC and both sizes. They start at 14 in the local header and at 16
    // in the directory record, which has one more 2-byte field before them, so local headers must
    // hold the final values by now.
    if (local.bytes(offset + 14, 12) != z.bytes(at + 16, 12)) {
      return bad_entry("the CRC or sizes in the directory and the local header differ");
    }
    // With offset 0, a name of 5 bytes, no extra field and 100 packed bytes this is 30 + 5 + 100 =
    // 135, the lowest offset the next entry may have.
    data_end = offset + kLocalHeaderBytes + local_name + local_extra + packed;
    at += record_bytes;
  }
  // Catches a count that is too low: the records read then end before the directory does.
  if (at != directory_end) return bad("the directory holds more than its records");
  if (data_end > directory_at) return bad("the last entry runs into the directory");
  return support::ok_status();
}

}  // namespace quorrel::services::diff::zip_format
