// File-backed circular buffer of JSON records, locked per operation across processes, and the
// front end's pair of them.
#include "bridge/stream_buffer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/number.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bridge::stream_buffer {

using support::Error;
using support::make_error;
using support::Result;
using support::Status;

namespace {

// Passes JSON records between processes through a data file used as a ring and a small meta file
// holding the positions. Each write or read locks the data file, reloads the positions, moves the
// bytes, then saves the new positions before the lock drops. A record is its byte count in
// decimal, a line feed, the JSON text and another line feed, and it may wrap past the end of the
// ring. The lower part keeps one pair of such buffers in a registry, whose mutex orders the
// threads of this process while the file lock orders processes.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// A u64 has at most 20 digits; one more for an optional "+".
constexpr std::size_t kMaxPrefixBytes = 21;

std::string errno_text(int err) { return std::strerror(err); }

// Exclusive advisory lock on the data file for one whole operation, so that a writer and
// a reader in two processes never overwrite each other's position in the meta file.
class LockedFile {
 public:
  LockedFile() = default;
  // Not copyable: two owners of one descriptor would close it twice, and the first close would end
  // the lock early.
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  // The source is left with -1, so its destructor closes nothing and the lock passes on unbroken.
  LockedFile(LockedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

  // Opens the file and waits, without a time limit, until the lock is held. The failure text is a
  // prefix for the system's error text. On an error return the destructor of f closes a descriptor
  // that was already opened.
  static Result<LockedFile> open(const std::filesystem::path& path, int flags,
                                 std::string_view failure) {
    LockedFile f;
    // Close-on-exec keeps the descriptor out of programs started later, where an inherited copy
    // would go on holding the lock. The mode counts only when the flags include O_CREAT.
    f.fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (f.fd_ < 0) return make_error("{}{}", failure, errno_text(errno));
    while (::flock(f.fd_, LOCK_EX) != 0) {
      // A signal may interrupt the wait; only then is the lock tried again.
      if (errno != EINTR) return make_error("{}{}", failure, errno_text(errno));
    }
    return f;
  }

  int fd() const { return fd_; }

  Result<std::uint64_t> length() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return Error(errno_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Same inode stays in place, so a lock held on it by a peer keeps meaning something.
  Status zero_fill(std::uint64_t size) const {
    // Cutting to 0 drops the old bytes, and growing again makes the whole range read as zeros.
    if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return Error(errno_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// Writes at an explicit offset and leaves the descriptor's own position alone. pwrite may take
// fewer bytes than asked, so pointer, length and offset advance together until nothing is left. A
// failure midway leaves the earlier part written.
Status pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status pread_all(int fd, char* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    // End of file before len bytes is an error; without this check the loop would never finish.
    if (n == 0) return Error("unexpected end of file");
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Reads len bytes starting at offset start of a circular file of size s.
Status read_circular(int fd, std::string& out, std::uint64_t start, std::uint64_t len,
                     std::uint64_t s) {
  // Needs start < s and len <= s. With s = 100, start = 95 and len = 10, the first read takes 5
  // bytes at 95 and the second takes 5 bytes at 0.
  out.resize(len);
  const std::uint64_t first = std::min<std::uint64_t>(len, s - start);
  if (auto st = pread_all(fd, out.data(), first, start); !st) return st;
  if (first < len) return pread_all(fd, out.data() + first, len - first, 0);
  return {};
}

// Bytes between the write position and the read position, going forward round the ring. With size
// 100, write 10 and read 4 it gives 100 - 10 + 4 = 94; with write 3 and read 90 it gives 87. Equal
// positions mean an empty buffer and give the full size.
std::uint64_t free_space(const StreamMeta& m) {
  if (m.write_pos < m.read_pos) return m.read_pos - m.write_pos;
  return m.size - m.write_pos + m.read_pos;
}

// Each byte as the character of the same code, so odd bytes still print.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A code from 0x80 to 0xFF takes two bytes: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Steps over whole sequences and stops at the first offset where sequence_length gives 0. For
// valid text it returns the text's size, so read() calls it only after is_valid has failed.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = support::utf8::sequence_length(text, pos);
    if (len == 0) return pos;
    pos += len;
  }
  return pos;
}

// Words a value for the "invalid type" messages of meta_from_text: a size of -5 is shown as
// "integer `-5`". Arrays and objects are named by kind only, which keeps the message short.
std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// One row ties a JSON key to a member of StreamMeta, so writing and parsing share one table. A
// null alias means that only the main key is accepted.
struct MetaField {
  const char* key;
  const char* alias;
  std::uint64_t StreamMeta::*member;
};

// The order of the rows is the order of the keys in the meta file. A new field needs a row here,
// and meta files written without it then fail to parse and fall back to defaults.
constexpr MetaField kMetaFields[] = {
    {"write_pos", "writePos", &StreamMeta::write_pos},
    {"read_pos", "readPos", &StreamMeta::read_pos},
    {"size", nullptr, &StreamMeta::size},
    {"last_rotation", "lastRotation", &StreamMeta::last_rotation},
};

// An empty buffer of the given size, with the rotation interval counted from now.
StreamMeta default_meta(std::uint64_t buffer_size) {
  return StreamMeta{0, 0, buffer_size, now_millis()};
}

}  // namespace

// Wall-clock time, because the value is stored in the meta file and compared later by other
// processes. It can step backwards, which write() and stats() allow for.
std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string meta_to_text(const StreamMeta& meta) {
  // ordered_json keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  for (const auto& f : kMetaFields) j[f.key] = meta.*(f.member);
  return j.dump(2);
}

// Checks presence and type only; load_meta checks the ranges. The first bad field ends the parse
// with an error naming it or its value, and unknown keys are ignored.
Result<StreamMeta> meta_from_text(std::string_view text) {
  auto read = support::json::parse(text);
  if (!read.ok()) return read.error();
  const nlohmann::json& j = read.value();
  if (!j.is_object())
    return make_error("invalid type: {}, expected struct StreamMeta", json_kind(j));
  StreamMeta meta;
  for (const auto& f : kMetaFields) {
    auto it = j.find(f.key);
    // The alias is looked up only when the main key is absent, so the main key wins if both are
    // there.
    if (it == j.end() && f.alias != nullptr) it = j.find(f.alias);
    if (it == j.end()) return make_error("missing field `{}`", f.key);
    // Negative numbers and fractions are refused here, before get could convert them silently.
    if (!it->is_number_unsigned())
      return make_error("invalid type: {}, expected u64", json_kind(*it));
    meta.*(f.member) = it->get<std::uint64_t>();
  }
  return meta;
}

nlohmann::json BufferStats::to_json() const {
  return nlohmann::json{{"write_pos", write_pos}, {"read_pos", read_pos},
                        {"available", available}, {"used", used},
                        {"size", size},           {"time_since_rotation", time_since_rotation}};
}

// Leaves the object with positions fitting a file of exactly buffer_size bytes. The lock is held
// until the function returns, so no peer using the same lock reads or writes while the file is
// being sized. The object keeps only paths, sizes and positions; each later operation opens the
// file afresh.
Result<CircularStreamBuffer> CircularStreamBuffer::create(const std::filesystem::path& path,
                                                          std::uint64_t buffer_size,
                                                          std::uint64_t rotation_interval_ms) {
  // No offset can be computed modulo 0.
  if (buffer_size == 0) return Error("Invalid stream buffer size: 0");

  CircularStreamBuffer buf;
  buf.path_ = path;
  buf.meta_path_ = std::filesystem::path(path.string() + ".meta");
  buf.buffer_size_ = buffer_size;
  buf.rotation_interval_ms_ = rotation_interval_ms;

  struct stat st{};
  // Only a missing file counts as new. After any other stat failure the open below runs without
  // O_CREAT and reports the error.
  const bool created = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  auto opened = created ? LockedFile::open(path, O_RDWR | O_CREAT, "Failed to create stream file: ")
                        : LockedFile::open(path, O_RDWR, "Failed to open stream file: ");
  if (!opened.ok()) return opened.error();
  LockedFile file = std::move(opened).value();
  // Metadata copies of a process that died before renaming them.
  support::fs::remove_stale_temp_files(buf.meta_path_.parent_path());

  bool reset = false;
  if (created) {
    if (auto st = file.zero_fill(buffer_size); !st)
      return make_error("Failed to create stream file: {}", st.error().message());
    buf.meta_ = load_meta(buf.meta_path_, buffer_size);
    reset = true;
  } else {
    auto len = file.length();
    if (!len) return make_error("Failed to get stream file metadata: {}", len.error().message());
    if (*len == buffer_size) {
      // With the length unchanged the saved positions stay in force, so unread records survive a
      // reopen.
      buf.meta_ = load_meta(buf.meta_path_, buffer_size, *len);
    } else {
      spdlog::warn("Stream file size mismatch ({} vs {}), recreating", *len, buffer_size);
      if (auto st = file.zero_fill(buffer_size); !st)
        return make_error("Failed to recreate stream file: {}", st.error().message());
      buf.meta_ = load_meta(buf.meta_path_, buffer_size);
      reset = true;
    }
  }
  // The data is now all zeros, so old positions would point at bytes that are no record. Only
  // last_rotation is kept from a usable meta file. The other paths save nothing, as the file
  // already holds the positions or the defaults will be worked out again.
  if (reset) {
    buf.meta_.write_pos = 0;
    buf.meta_.read_pos = 0;
    buf.meta_.size = buffer_size;
    VELK_TRY(buf.save_meta());
  }
  return buf;
}

// Never fails: whatever is wrong with the file, the caller gets an empty buffer of buffer_size.
// Takes no lock itself; create, write and read call it while holding theirs.
StreamMeta CircularStreamBuffer::load_meta(const std::filesystem::path& meta_path,
                                           std::uint64_t buffer_size,
                                           std::optional<std::uint64_t> max_size) {
  std::error_code ec;
  // A missing file is the normal state of a new buffer, so it is not logged.
  if (!std::filesystem::exists(meta_path, ec)) return default_meta(buffer_size);
  auto text = support::fs::read_file(meta_path);
  if (!text) {
    spdlog::warn("Failed to read stream metadata: {}", text.error().message());
    return default_meta(buffer_size);
  }
  if (text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    spdlog::warn("Stream metadata file is empty, using defaults: \"{}\"", meta_path.string());
    return default_meta(buffer_size);
  }
  auto meta = meta_from_text(*text);
  std::string problem;
  if (!meta) {
    problem = meta.error().message();
  } else if (meta->size == 0) {
    // A size of 0 must be caught first, since positions are later taken modulo the size.
    problem = "size 0 leaves no room for any record";
  } else if (meta->size > max_size.value_or(buffer_size)) {
    problem = fmt::format("size {} is larger than the stream file", meta->size);
  } else if (meta->write_pos >= meta->size || meta->read_pos >= meta->size) {
    // Positions run from 0 to size - 1. One equal to the size would make a read start past the
    // ring's end.
    problem = "position outside the buffer";
  }
  if (!problem.empty()) {
    // The content is cut to 100 characters and made valid UTF-8 before it is logged.
    spdlog::warn("Failed to parse stream metadata ({}), using defaults. Content: '{}'", problem,
                 support::utf8::lossy(support::text::truncate_chars(*text, 100)));
    return default_meta(buffer_size);
  }
  return *meta;
}

Status CircularStreamBuffer::save_meta() const {
  // Replaced whole, so a reader never sees half a record. Unsynced: positions lost in a crash
  // only make records be read again, while every operation pays for this write.
  const Status written =
      support::fs::atomic_write(meta_path_, meta_to_text(meta_), 0600, support::fs::Durability::unsynced);
  if (!written.ok()) return make_error("Failed to write metadata: {}", written.error().message());
  return {};
}

BufferStats CircularStreamBuffer::stats() const {
  BufferStats s;
  s.write_pos = meta_.write_pos;
  s.read_pos = meta_.read_pos;
  s.size = meta_.size;
  s.available = free_space(meta_);
  s.used = meta_.size - s.available;
  // Signed, so a clock set back after the last rotation gives a negative time instead of a huge
  // one.
  s.time_since_rotation =
      static_cast<std::int64_t>(now_millis()) - static_cast<std::int64_t>(meta_.last_rotation);
  return s;
}

// Appends under the lock in a fixed order: reload positions, check space, write bytes, sync,
// publish the new position. An error before the last step leaves the saved write position where it
// was, so a reader does not see a partly written record.
Result<std::string> CircularStreamBuffer::write(const nlohmann::json& value) {
  auto opened = LockedFile::open(path_, O_RDWR, "Failed to open stream file for writing: ");
  if (!opened) return opened.error();
  const LockedFile& file = *opened;
  auto file_len = file.length();
  if (!file_len) return make_error("Failed to get stream file metadata: {}", file_len.error().message());
  // A peer may have moved the positions since the last call, so those in memory are not relied on.
  meta_ = load_meta(meta_path_, buffer_size_, *file_len);

  const std::uint64_t now = now_millis();
  // The id goes back to the caller only; it is not stored in the record.
  std::string id = fmt::format("{}-{}", now, support::ids::random_text(5, kAlphabet));

  std::string text;
  try {
    // dump throws when a string holds invalid UTF-8. Caught here, it becomes an error before a
    // byte is written.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return make_error("Failed to serialize data: {}", e.what());
  }
  // The prefix counts payload bytes only. The payload {"a":1} has 7 bytes, so the record is "7", a
  // line feed, the payload and a line feed: 10 bytes in all.
  std::string record = fmt::format("{}\n", text.size());
  record += text;
  record += '\n';
  const std::uint64_t n = record.size();

  std::uint64_t free = free_space(meta_);
  // Rotation needs an empty buffer, so it cannot drop unread records. The comparison of now with
  // last_rotation comes before the subtraction, which would wrap to a huge value if the clock had
  // gone back.
  if (n >= free && meta_.write_pos == meta_.read_pos && now >= meta_.last_rotation &&
      now - meta_.last_rotation >= rotation_interval_ms_) {
    spdlog::info("Rotating stream buffer: \"{}\"", path_.string());
    meta_.write_pos = 0;
    meta_.read_pos = 0;
    meta_.last_rotation = now;
    VELK_TRY(save_meta());
    if (auto st = file.zero_fill(buffer_size_); !st)
      return make_error("Failed to clear stream file: {}", st.error().message());
    free = free_space(meta_);
  }
  // A record that would fill the last free byte is refused too: write and read positions would
  // become equal, which means empty. An empty ring of 100 bytes therefore takes at most 99.
  if (n >= free) {
    std::string msg = fmt::format("Stream buffer full: need {} bytes, have {}", n, free);
    spdlog::warn("[stream] {}", msg);
    return Error(std::move(msg));
  }

  // The ring ends at the size in the meta file, which can be smaller than buffer_size_; using the
  // latter would split records at the wrong place.
  const std::uint64_t s = meta_.size;
  // With size 100, write position 95 and a record of 10 bytes, 5 go to offset 95 and 5 to offset
  // 0, and the position becomes 105 % 100 = 5.
  const std::uint64_t first = std::min<std::uint64_t>(n, s - meta_.write_pos);
  if (auto st = pwrite_all(file.fd(), record.data(), first, meta_.write_pos); !st)
    return make_error("Failed to write to stream file: {}", st.error().message());
  if (first < n) {
    if (auto st = pwrite_all(file.fd(), record.data() + first, n - first, 0); !st)
      return make_error("Failed to write to stream file: {}", st.error().message());
  }
  // The bytes reach the device before the new write position is published.
  if (::fdatasync(file.fd()) != 0)
    return make_error("Failed to sync stream file: {}", errno_text(errno));
  meta_.write_pos = (meta_.write_pos + n) % s;
  VELK_TRY(save_meta());
  return id;
}

// Takes one record under the lock. The read position is saved before the payload is decoded, so a
// record with bad text gives its error once and the next call goes on with the one after it.
Result<std::optional<nlohmann::json>> CircularStreamBuffer::read() {
  auto opened = LockedFile::open(path_, O_RDONLY, "Failed to open stream file for reading: ");
  if (!opened) return opened.error();
  const LockedFile& file = *opened;
  auto file_len = file.length();
  if (!file_len) return make_error("Failed to get stream file metadata: {}", file_len.error().message());
  meta_ = load_meta(meta_path_, buffer_size_, *file_len);
  if (meta_.write_pos == meta_.read_pos) return std::optional<nlohmann::json>{};

  const std::uint64_t s = meta_.size;
  // Adding s before subtracting keeps the unsigned value from wrapping: write 3, read 90 and size
  // 100 give 13 unread bytes.
  const std::uint64_t unread = (meta_.write_pos + s - meta_.read_pos) % s;

  // A length that cannot belong to a record would block every later read; the unread
  // bytes cannot be framed any more, so the reader jumps to the write position.
  auto skip_bad_length = [&](const std::string& shown) -> Result<std::optional<nlohmann::json>> {
    spdlog::warn("Invalid message length: {} (skipping unread stream data)", shown);
    // Drops everything unread, including whole records behind the bad one, and saves this so the
    // next read does not meet the same bytes.
    meta_.read_pos = meta_.write_pos;
    VELK_TRY(save_meta());
    return make_error("Invalid message length: {}", shown);
  };

  std::string head;
  // The line feed is looked for only where a prefix can be, and never beyond the unread bytes,
  // where old data may lie.
  const std::uint64_t scan = std::min<std::uint64_t>(unread, kMaxPrefixBytes);
  if (auto st = read_circular(file.fd(), head, meta_.read_pos, scan, s); !st)
    return make_error("Failed to read from stream file: {}", st.error().message());
  const std::size_t lf = head.find('\n');
  if (lf == std::string::npos) {
    // All unread bytes were searched and none is a line feed. The position stays, so the next read
    // looks at the same bytes again.
    if (scan == unread) {
      spdlog::warn("Incomplete length prefix in stream");
      return std::optional<nlohmann::json>{};
    }
    return skip_bad_length(latin1_to_utf8(head));
  }
  // Kept for messages only; the number is parsed from the raw bytes.
  const std::string prefix = latin1_to_utf8(std::string_view(head).substr(0, lf));
  // Offset of the first payload byte, wrapped in case the prefix ends at the ring's end.
  const std::uint64_t p = (meta_.read_pos + lf + 1) % s;
  const auto length = support::number::parse_unsigned(std::string_view(head).substr(0, lf));
  if (!length) return skip_bad_length(prefix);

  // JSON text is never empty, so write() does not produce this prefix.
  if (*length == 0) {
    spdlog::warn("Invalid message length: 0");
    meta_.read_pos = p;
    VELK_TRY(save_meta());
    return std::optional<nlohmann::json>{};
  }
  // The payload and its line feed must lie within the unread bytes.
  const std::uint64_t after_prefix = unread - (lf + 1);
  // The first test also keeps *length + 1 from overflowing. For a 10-byte record with prefix "7",
  // after_prefix is 10 - 2 = 8, and 7 + 1 just fits.
  if (*length >= s || *length + 1 > after_prefix) return skip_bad_length(prefix);

  std::string payload;
  if (auto st = read_circular(file.fd(), payload, p, *length, s); !st)
    return make_error("Failed to read from stream file: {}", st.error().message());
  // The extra 1 steps over the line feed behind the payload, whose value is not checked.
  meta_.read_pos = (p + *length + 1) % s;
  VELK_TRY(save_meta());

  if (!support::utf8::is_valid(payload))
    return make_error("Invalid UTF-8 in message: invalid utf-8 sequence at byte index {}",
                      first_invalid_utf8(payload));
  auto read = support::json::parse(payload);
  if (read.ok()) return std::optional<nlohmann::json>(std::move(read).value());
  // The record's text stays out of the log: it may carry sign-in tokens.
  spdlog::warn("Failed to parse JSON (length: {}): {}", *length, read.error().message());
  return make_error("Failed to parse JSON: {}", read.error().message());
}

// ---- the front end's pair ------------------------------------------------------------------

StreamRegistry STREAM_BUFFERS;

namespace {

namespace fs = std::filesystem;

void err_line(const std::string& line) { std::cerr << line << '\n'; }

bool is_stream_file(const std::string& name) {
  return name.ends_with(".stream") || name.ends_with(".stream.meta");
}

// Every new pair starts empty: what an earlier run or pair left behind is removed. Those are
// this application's own files (one copy runs per data folder), so removing them is no news.
void remove_stale_files(const fs::path& dir) {
  // A folder that can't be listed ends the cleanup quietly, and a file that can't be removed is
  // logged and passed over.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // Names that are not valid UTF-8 are left alone; dump() below would throw on them.
    if (!support::utf8::is_valid(name) || !is_stream_file(name)) continue;
    std::error_code rm;
    const nlohmann::json shown(path.string());
    // remove gives false without an error when the file is already gone, and then nothing is
    // logged.
    if (fs::remove(path, rm) && !rm) {
      spdlog::debug("OST: Cleaned up stale stream file: {}", shown.dump());
    } else if (rm) {
      spdlog::warn("OST: Failed to cleanup stream file {}: {}", shown.dump(), rm.message());
    }
  }
}

}  // namespace

// The pair enters the registry only after both buffers are created. If either fails the registry
// stays without one, and the next call starts over with the cleanup.
Status create_pair_locked() {
  if (STREAM_BUFFERS.buffers.contains(FRONT_END)) return {};

  // Made private, with the data directory when this is the first thing to create it.
  const fs::path dir = support::paths::velk_base_dir() / FRONT_END;
  if (auto st = support::fs::create_private_dir(dir); !st)
    return make_error("Failed to create stream directory: {}", st.error().message());

  remove_stale_files(dir);

  // A setting of "0" is a valid number and does not fall back; create then refuses it as a buffer
  // size.
  const std::uint64_t size =
      parse_setting(std::getenv("QUV_STREAM_BUFFER_SIZE"), DEFAULT_BUFFER_SIZE);
  const std::uint64_t rotation =
      parse_setting(std::getenv("QUV_STREAM_ROTATION_MS"), DEFAULT_ROTATION_MS);

  auto to_ostrel = CircularStreamBuffer::create(dir / "to-ostrel.stream", size, rotation);
  if (!to_ostrel) return to_ostrel.error();
  auto from_ostrel = CircularStreamBuffer::create(dir / "from-ostrel.stream", size, rotation);
  if (!from_ostrel) return from_ostrel.error();
  STREAM_BUFFERS.buffers.emplace(
      FRONT_END, StreamBufferPair{std::move(*to_ostrel), std::move(*from_ostrel)});
  return {};
}

std::uint64_t parse_setting(const char* value, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  return support::number::parse_unsigned(value).value_or(fallback);
}

Status get_stream_buffers() {
  std::lock_guard lock(STREAM_BUFFERS.mutex);
  return create_pair_locked();
}

// Erasing the pair drops only the objects; its files are deleted when the new pair is created.
void reset_quv_zero_buffers() {
  bool removed = false;
  {
    // The inner block frees the mutex before get_stream_buffers locks it again; std::mutex is not
    // recursive. Another thread may create the pair in between, and the call then finds it and
    // does nothing.
    std::lock_guard lock(STREAM_BUFFERS.mutex);
    removed = STREAM_BUFFERS.buffers.erase(FRONT_END) > 0;
  }
  if (removed) err_line("OST: reset quv=0 stream buffers; will be recreated on next access");
  if (auto st = get_stream_buffers(); !st)
    err_line(fmt::format("OST: failed to recreate quv=0 stream buffers after reset: {}",
                         st.error().message()));
}

// Uses the positions in memory, so a peer's writes count only after the next read or write here
// has reloaded them.
std::uint64_t front_end_bytes_written() {
  std::lock_guard lock(STREAM_BUFFERS.mutex);
  std::uint64_t n = 0;
  for (const auto& [id, pair] : STREAM_BUFFERS.buffers) {
    n += pair.to_ostrel.meta().write_pos + pair.from_ostrel.meta().write_pos;
  }
  return n;
}

}  // namespace bridge::stream_buffer
