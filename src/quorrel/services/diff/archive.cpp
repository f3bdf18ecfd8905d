// The encrypted per-file diff archive, packed while the diff is read: sections are cut as
// their lines arrive, encrypted and deflated on kept threads, and written to the archive's
// file in the diff's order; the manifest and the zip directory close it.
#include "quorrel/services/diff/archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/diff/sections.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace quorrel::services::diff {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Error;

namespace {

// ---- deflated hex digits -----------------------------------------------------------------

struct DigitCode {
  std::uint16_t bits = 0;
  std::uint8_t length = 0;
};
// The codes of both digits of each byte, high digit first, bit-reversed as the stream
// takes them (it is filled from the least significant bit).
struct DigitPairCodes {
  DigitCode code[256];
  constexpr DigitPairCodes() {
    for (int b = 0; b < 256; ++b) {
      const DigitCode hi = digit(b >> 4);
      const DigitCode lo = digit(b & 0x0f);
      code[b] = DigitCode{static_cast<std::uint16_t>(hi.bits | (lo.bits << hi.length)),
                          static_cast<std::uint8_t>(hi.length + lo.length)};
    }
  }
  // "0".."9" and "a".."e" take the 4-bit codes 0..14 in order; "f" takes 11110.
  static constexpr DigitCode digit(int d) {
    const int code = d < 15 ? d : 30;
    const int length = d < 15 ? 4 : 5;
    int reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
    return DigitCode{static_cast<std::uint16_t>(reversed), static_cast<std::uint8_t>(length)};
  }
};
constexpr DigitPairCodes kDigitPairs{};

// Raw Deflate of the hex digits of ciphertext, written straight from the ciphertext bytes: one
// block with a Huffman code of its own and literals only. Digits of ciphertext are evenly
// spread, so a search for repeats finds none and a code fitted to each block gains nothing;
// fifteen digits get 4 bits, "f" and the end of block 5, about what zlib's Huffman-only
// strategy gives, at a fraction of its time.
class HexDeflater {
 public:
  // At most this many bytes come out for `bytes` bytes of ciphertext (two digits each).
  static std::size_t bound(std::size_t bytes) { return bytes / 8 * 10 + 2 * (bytes % 8) + 64; }

  // A block that is not the last one ends with an empty stored block, which brings the stream
  // to a byte boundary: what follows can be written on its own.
  HexDeflater(char* out, bool last) : out_(out), last_(last) {
    put(last ? 1 : 0, 1);
    put(2, 2);   // dynamic Huffman codes
    put(0, 5);   // 257 literal/length codes
    put(1, 5);   // 2 distance codes (none used; two 1-bit codes, as zlib writes them)
    put(14, 4);  // 18 code length codes
    // Code length code: symbols 1, 4, 5 and 18, 2 bits each, in the format's own order.
    static constexpr std::uint8_t kOrder[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (const std::uint8_t sym : kOrder) put(sym == 1 || sym == 4 || sym == 5 || sym == 18 ? 2 : 0, 3);
    // Their codes, bit-reversed: 1 -> 00, 4 -> 01, 5 -> 10, 18 -> 11.
    const auto length = [&](int sym) { put(sym == 1 ? 0 : sym == 4 ? 2 : sym == 5 ? 1 : 3, 2); };
    const auto zeros = [&](int n) {  // 11 to 138
      length(18);
      put(static_cast<std::uint64_t>(n - 11), 7);
    };
    zeros('0');                                 // below "0"
    for (int i = 0; i < 10; ++i) length(4);     // "0" to "9"
    zeros('a' - '9' - 1);                       // between "9" and "a"
    for (int i = 0; i < 5; ++i) length(4);      // "a" to "e"
    length(5);                                  // "f"
    zeros(138);                                 // above "f" ...
    zeros(256 - 'f' - 1 - 138);                 // ... up to the end of block
    length(5);                                  // end of block
    length(1);                                  // the two distance codes
    length(1);
  }

  void put_digits_of(const std::uint8_t* bytes, std::size_t n) {
    // The stream's state in locals: stores through char pointers could touch the members.
    Bits bits{acc_, fill_, out_};
    std::size_t i = 0;
    // Four bytes at a time (at most 40 bits), their codes joined before they meet the stream.
    for (; i + 4 <= n; i += 4) {
      const DigitCode a = kDigitPairs.code[bytes[i]];
      const DigitCode b = kDigitPairs.code[bytes[i + 1]];
      const DigitCode c = kDigitPairs.code[bytes[i + 2]];
      const DigitCode d = kDigitPairs.code[bytes[i + 3]];
      const unsigned ab = a.length + b.length;
      const unsigned cd = c.length + d.length;
      const std::uint64_t low = a.bits | (std::uint64_t{b.bits} << a.length);
      const std::uint64_t high = c.bits | (std::uint64_t{d.bits} << c.length);
      bits.put(low | (high << ab), ab + cd);
    }
    for (; i < n; ++i) bits.put(kDigitPairs.code[bytes[i]].bits, kDigitPairs.code[bytes[i]].length);
    acc_ = bits.acc;
    fill_ = bits.fill;
    out_ = bits.out;
  }

  // Ends the block; the number of bytes written.
  std::size_t finish() {
    put(31, 5);    // end of block
    if (!last_) put(0, 3);  // an empty stored block: not the last, no compression
    if (fill_ > 0) *out_++ = static_cast<char>(acc_ & 0xff);  // padded with zeros
    if (!last_) {
      static constexpr char kEmptyStored[4] = {0, 0, static_cast<char>(0xff), static_cast<char>(0xff)};
      std::memcpy(out_, kEmptyStored, sizeof kEmptyStored);  // its length, and the length's complement
      out_ += sizeof kEmptyStored;
    }
    return static_cast<std::size_t>(out_ - start_);
  }

 private:
  // Up to 40 bits at a time; whole bytes go out at once, fewer than 8 bits stay behind. Eight
  // bytes are stored each time, so the buffer needs that much room past the end.
  struct Bits {
    std::uint64_t acc;
    unsigned fill;
    char* out;

    void put(std::uint64_t value, unsigned length) {
      acc |= value << fill;
      fill += length;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &acc, sizeof acc);
      } else {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((acc >> (8 * i)) & 0xff);
      }
      out += fill / 8;
      acc >>= fill & ~7u;
      fill &= 7u;
    }
  };

  void put(std::uint64_t value, unsigned length) {
    Bits bits{acc_, fill_, out_};
    bits.put(value, length);
    acc_ = bits.acc;
    fill_ = bits.fill;
    out_ = bits.out;
  }

  char* out_;
  const char* start_ = out_;
  bool last_;
  std::uint64_t acc_ = 0;
  unsigned fill_ = 0;
};

// Plain bytes taken per step; twice as many hex digits come out.
constexpr std::size_t kDigitStep = 32 * 1024;

// The deflated hex digits of some ciphertext and the CRC of those digits (the archive wants
// the CRC of what it stores, the digits).
struct PackedDigits {
  std::unique_ptr<char[]> data;
  bool pooled = false;  // data came from a BufferPool
  std::size_t size = 0;
  std::uint32_t crc = 0;
  std::uint64_t digits = 0;
};

// Buffers of one size, handed round while one archive is made. The application fixes malloc's
// trim threshold, which holds its mmap threshold at 128 KiB: each block this large would be
// mapped afresh, faulted in page by page and unmapped when freed, and the thread reading git
// stalled on that while git waited on the full pipe.
class BufferPool {
 public:
  explicit BufferPool(std::size_t bytes) : bytes_(bytes) {}
  std::size_t bytes() const { return bytes_; }

  std::unique_ptr<char[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    // Left unfilled: only the bytes written are ever touched.
    return std::unique_ptr<char[]>(new char[bytes_]);
  }

  void give(std::unique_ptr<char[]> buffer) {
    if (!buffer) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

 private:
  // Fewer than are packed at once: each kept one adds to the upload's peak.
  static constexpr std::size_t kKept = 2;
  const std::size_t bytes_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// Emptied strings kept for their room, for the same reason; short ones, which malloc serves from
// its heap, and the longest are let go.
class StringPool {
 public:
  explicit StringPool(std::size_t most_bytes) : most_bytes_(most_bytes) {}

  std::string take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::string text = std::move(free_.back());
    free_.pop_back();
    return text;
  }

  void give(std::string&& text) {
    if (text.capacity() < kLeast || text.capacity() > most_bytes_) return;
    text.clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(text));
  }

 private:
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kLeast = 64 * 1024;
  const std::size_t most_bytes_;
  std::mutex mutex_;
  std::vector<std::string> free_;
};

PackedDigits pack_digits(const std::uint8_t* bytes, std::size_t n, bool last, BufferPool& pool) {
  PackedDigits p;
  if (HexDeflater::bound(n) <= pool.bytes()) {
    p.data = pool.take();
    p.pooled = true;
  } else {
    // Left unfilled: only the bytes written are ever touched.
    p.data.reset(new char[HexDeflater::bound(n)]);
  }
  p.crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  HexDeflater out(p.data.get(), last);
  char digits[2 * kDigitStep];
  for (std::size_t at = 0; at < n; at += kDigitStep) {
    const std::size_t m = std::min(kDigitStep, n - at);
    support::crypto::hex_encode_into(bytes + at, m, digits);
    p.crc = static_cast<std::uint32_t>(::crc32(p.crc, reinterpret_cast<const Bytef*>(digits), static_cast<uInt>(2 * m)));
    out.put_digits_of(bytes + at, m);
  }
  p.digits = 2 * static_cast<std::uint64_t>(n);
  p.size = out.finish();
  return p;
}

// ---- the zip format ----------------------------------------------------------------------

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint16_t kMadeBy = (3 << 8) | 63;  // Unix, format 6.3
constexpr std::uint16_t kNeeds = 20;
constexpr std::uint16_t kNeeds64 = 45;
constexpr std::uint16_t kDeflated = 8;
// The general-purpose flag that says an entry was deflated at the fastest level.
constexpr std::uint16_t kFastestFlag = 4;
constexpr std::uint32_t kRegularFileMode = 0100644u << 16;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::uint64_t kMax32 = 0xffffffffu;
// A section's digits and tag must fit an entry that has no 64-bit sizes in its header.
constexpr std::uint64_t kMaxSectionBytes = kMax32 / 2 - 16;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & kMax32));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Time and date fields that read as the UTC time given.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

DosTime dos_time(std::time_t now) {
  std::tm t{};
  ::gmtime_r(&now, &t);
  if (t.tm_year < 80) return DosTime{0, (1 << 5) | 1};  // 1980-01-01, the earliest
  return DosTime{static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2)),
                 static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday)};
}

struct EntrySizes {
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;
  std::uint64_t plain = 0;
};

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

struct FileRecord;

// An entry as the zip directory lists it.
struct CentralEntry {
  const FileRecord* record = nullptr;  // none for the manifest
  std::string name;
  std::uint16_t flags = 0;
  EntrySizes sizes;
  std::uint64_t offset = 0;
};

// The archive's file, written from its start to its end but for headers patched once their
// entry is complete. Small writes are gathered; large ones go straight through.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  ~ArchiveFile() { discard(); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  support::Status open(const fs::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return failure("create");
    buffer_.reserve(kGathered);
    return support::ok_status();
  }

  std::uint64_t position() const { return flushed_ + buffer_.size(); }

  support::Status append(std::string_view data) {
    if (buffer_.size() + data.size() > kGathered) VELK_TRY(flush());
    if (data.size() >= kGathered / 2) return write_at(data, flushed_, true);
    buffer_.append(data);
    return support::ok_status();
  }

  // Rewrites bytes already appended.
  support::Status patch(std::uint64_t at, std::string_view data) {
    if (at >= flushed_) {
      std::memcpy(buffer_.data() + (at - flushed_), data.data(), data.size());
      return support::ok_status();
    }
    return write_at(data, at, false);
  }

  support::Status close() {
    VELK_TRY(flush());
    if (::close(std::exchange(fd_, -1)) != 0) return failure("write");
    closed_ = true;
    return support::ok_status();
  }

  // Closes and removes an archive that was not finished.
  void discard() {
    if (closed_ || path_.empty()) return;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  static constexpr std::size_t kGathered = 1024 * 1024;

  support::Status flush() {
    if (buffer_.empty()) return support::ok_status();
    VELK_TRY(write_at(buffer_, flushed_, true));
    buffer_.clear();
    return support::ok_status();
  }

  support::Status write_at(std::string_view data, std::uint64_t at, bool advance) {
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

  Error failure(std::string_view what) const {
    return support::make_error("Failed to {} {}: {}", what, support::text::debug_quote(path_.native()),
                               std::strerror(errno));
  }

  fs::path path_;
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;          // bytes that go at flushed_
  std::uint64_t flushed_ = 0;   // bytes written to the file so far
};

// ---- the pipeline ------------------------------------------------------------------------

// A section longer than this is encrypted as it arrives and packed in pieces of kPieceBytes,
// side by side; each piece's block ends on a byte boundary, so the pieces join as they are.
constexpr std::size_t kPieceBytes = 1024 * 1024;
// Shorter sections are packed whole, several to a job, in batches of this much text.
constexpr std::size_t kBatchBytes = 256 * 1024;
// Text handed to the packing threads and not yet in the file; past it, reading waits.
constexpr std::size_t kMaxPendingBytes = 32 * 1024 * 1024;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Text before the first section is kept only to tell whether it was blank.
constexpr std::size_t kPreambleKept = 64 * 1024;

unsigned packing_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

std::string entry_name(std::string_view path) { return support::crypto::sha256_hex(path) + ".enc"; }

// One file section of the diff as the manifest lists it.
struct FileRecord {
  std::string path;
  // A later section named the same path: the later one is listed. Set under the pipeline's
  // lock, since the writer reads it.
  bool dropped = false;
  // Set by whoever packs it, read once the packing is over.
  bool unchanged = false;
  std::string hash;
  std::string iv_hex;
  std::string tag_hex;
  std::vector<LineRange> ranges;
  json intents;  // null, or the intent ranges of a file with history
};

// One part of what is written to the archive, in the diff's order: whole small entries, or a
// long entry's header, pieces and end.
struct WriteItem {
  enum class Kind { whole, open, piece, close };
  Kind kind = Kind::whole;
  bool ready = false;
  std::size_t pending = 0;  // bytes counted against kMaxPendingBytes until written
  std::optional<Error> failure;
  // open, piece, close
  FileRecord* record = nullptr;
  // whole: the entries laid out one after another, each its local header and packed digits
  struct Part {
    FileRecord* record;
    std::size_t bytes;  // header and data
    EntrySizes sizes;
  };
  std::vector<Part> parts;
  std::string bytes;
  // piece
  PackedDigits packed;
};

// A section of the diff while its lines come in, and after, until it is handed on.
struct OpenSection {
  sections::HeaderPath header;
  FileRecord* record = nullptr;  // once its path is known
  std::vector<std::string> head;  // its lines until the path is known, when the header could not tell
  std::string text;               // its bytes not yet handed on
  std::uint64_t size = 0;         // its bytes so far
  bool has_lines = false;
  sections::BlockReader blocks;
  std::optional<sections::AddedLineReader> added;
  const file_state::FileIntentHistory* history = nullptr;
  std::optional<std::string> expected;  // the accepted hash, when it decides whether it is sent
  // Encrypted as it arrives.
  bool streaming = false;
  std::unique_ptr<support::crypto::Aes256GcmEncryptor> cipher;
  std::unique_ptr<support::crypto::Sha256Stream> hasher;
};

struct SmallSection {
  FileRecord* record;
  std::size_t at;  // its text in the batch's
  std::size_t size;
  std::optional<std::string> expected;
};

}  // namespace

struct DiffArchive::State {
  // Reader side: the caller's thread only.
  const std::map<std::string, file_state::FileIntentHistory>* history = nullptr;
  const FileHashes* accepted = nullptr;
  std::optional<support::crypto::Bytes> key;
  std::string carry;  // a line not yet ended
  std::unique_ptr<OpenSection> section;
  std::deque<std::unique_ptr<OpenSection>> held;  // ended, waiting for the key
  std::vector<SmallSection> batch;
  std::string batch_text;  // the texts of batch, one after another
  std::size_t batch_bytes = 0;
  std::string spare_text;  // an ended section's, for the next one's
  std::deque<FileRecord> records;  // in the diff's order; never moved once made
  std::map<std::string, FileRecord*> by_path;
  std::string preamble;
  bool preamble_blank = true;
  std::optional<Error> reader_error;
  DosTime when;
  fs::path path;
  bool finished = false;

  // Shared with the packing threads, under mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  unsigned running = 0;        // threads taking jobs
  unsigned threads = packing_threads();
  std::deque<WriteItem> queue;  // elements stay where they are while others come and go
  std::size_t pending = 0;
  bool writing = false;
  std::optional<Error> error;
  // The writer's: one thread at a time, marked by `writing`.
  ArchiveFile file;
  std::vector<CentralEntry> central;
  FileRecord* skipping = nullptr;  // a dropped long entry whose parts are not written
  std::optional<CentralEntry> open_entry;
  // A piece's ciphertext, and its packed digits; whole short sections fit them too.
  BufferPool sealed_buffers{kPieceBytes + kTagBytes};
  BufferPool packed_buffers{HexDeflater::bound(kPieceBytes + kTagBytes)};
  // Batches' texts, and their packed entries.
  StringPool texts{2 * kPieceBytes};

  ~State() { stop_jobs(); }

  // ---- jobs ----

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex);
    jobs.push_back(std::move(job));
    if (running >= threads) return;
    ++running;
    lock.unlock();
    try {
      support::workers::run([this] { take_jobs(); });
    } catch (const std::exception&) {
      lock.lock();
      --running;  // run here, while waiting or at the end
    }
  }

  // Runs the first waiting job with `lock` let go meanwhile; its captures go before the lock
  // is taken again.
  void run_first_job(std::unique_lock<std::mutex>& lock) {
    auto job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }

  void take_jobs() {
    std::unique_lock lock(mutex);
    while (!jobs.empty()) run_first_job(lock);
    --running;
    changed.notify_all();
  }

  // Runs one waiting job here, or waits for a change; under `lock`.
  void help_or_wait(std::unique_lock<std::mutex>& lock) {
    if (!jobs.empty()) {
      run_first_job(lock);
      return;
    }
    changed.wait(lock);
  }

  // Every job done, everything written.
  void settle() {
    std::unique_lock lock(mutex);
    write_ready(lock);
    while (!jobs.empty() || running > 0 || writing || (!queue.empty() && !error)) help_or_wait(lock);
  }

  void stop_jobs() {
    std::unique_lock lock(mutex);
    jobs.clear();
    while (running > 0 || writing) changed.wait(lock);
  }

  // ---- writing ----

  // Marks an item packed and writes what is ready; under `lock`.
  void ready(std::unique_lock<std::mutex>& lock, WriteItem& item) {
    item.ready = true;
    write_ready(lock);
  }

  void write_ready(std::unique_lock<std::mutex>& lock) {
    if (writing) return;
    writing = true;
    while (!queue.empty() && queue.front().ready) {
      WriteItem item = std::move(queue.front());
      queue.pop_front();
      const bool failed = error.has_value();
      std::vector<bool> dropped;
      for (const auto& part : item.parts) dropped.push_back(part.record->dropped);
      const bool record_dropped = item.record != nullptr && item.record->dropped;
      lock.unlock();
      std::optional<Error> e = failed ? std::nullopt : item.failure;
      if (!failed && !e) {
        if (auto written = write_item(item, dropped, record_dropped); !written.ok()) e = written.error();
      }
      const std::size_t freed = item.pending;
      if (item.packed.pooled) packed_buffers.give(std::move(item.packed.data));
      texts.give(std::move(item.bytes));
      item = WriteItem{};  // its memory goes before the lock is taken again
      lock.lock();
      if (e && !error) error = std::move(e);
      pending -= freed;
      changed.notify_all();
    }
    writing = false;
    changed.notify_all();
  }

  support::Status write_item(WriteItem& item, const std::vector<bool>& dropped, bool record_dropped) {
    switch (item.kind) {
      case WriteItem::Kind::whole: {
        std::size_t at = 0;
        for (std::size_t k = 0; k < item.parts.size(); ++k) {
          const auto& part = item.parts[k];
          if (!dropped[k]) {
            CentralEntry entry{part.record, entry_name(part.record->path), 0, part.sizes, file.position()};
            VELK_TRY(file.append(std::string_view(item.bytes).substr(at, part.bytes)));
            central.push_back(std::move(entry));
          }
          at += part.bytes;
        }
        return support::ok_status();
      }
      case WriteItem::Kind::open: {
        // A later section of the same path came before this one was begun: nothing of it goes.
        if (record_dropped) {
          skipping = item.record;
          return support::ok_status();
        }
        open_entry = CentralEntry{item.record, entry_name(item.record->path), 0, {}, file.position()};
        std::string header;
        put_local_header(header, open_entry->name, 0, when, {});
        return file.append(header);
      }
      case WriteItem::Kind::piece:
        if (skipping == item.record || !open_entry) return support::ok_status();
        open_entry->sizes.crc = static_cast<std::uint32_t>(
            ::crc32_combine(open_entry->sizes.crc, item.packed.crc, static_cast<z_off_t>(item.packed.digits)));
        open_entry->sizes.packed += item.packed.size;
        open_entry->sizes.plain += item.packed.digits;
        return file.append(std::string_view(item.packed.data.get(), item.packed.size));
      case WriteItem::Kind::close: {
        if (skipping == item.record || !open_entry) {
          skipping = nullptr;
          return support::ok_status();
        }
        CentralEntry entry = std::move(*open_entry);
        open_entry.reset();
        std::string fields;
        put32(fields, entry.sizes.crc);
        put32(fields, static_cast<std::uint32_t>(entry.sizes.packed));
        put32(fields, static_cast<std::uint32_t>(entry.sizes.plain));
        VELK_TRY(file.patch(entry.offset + 14, fields));
        central.push_back(std::move(entry));
        return support::ok_status();
      }
    }
    return support::ok_status();
  }

  // Queues an item to be packed, in the diff's order.
  WriteItem& enqueue(WriteItem item) {
    std::lock_guard lock(mutex);
    pending += item.pending;
    return queue.emplace_back(std::move(item));
  }

  // Queues an item that needs no packing.
  void enqueue_ready(WriteItem item) {
    std::unique_lock lock(mutex);
    item.ready = true;
    queue.push_back(std::move(item));
    write_ready(lock);
  }

  void mark_ready(WriteItem& item) {
    std::unique_lock lock(mutex);
    ready(lock, item);
  }

  // Reading waits while the packing is too far behind, helping it meanwhile.
  void wait_for_room() {
    std::unique_lock lock(mutex);
    while (pending > kMaxPendingBytes && !error) help_or_wait(lock);
  }

  std::optional<Error> failure() {
    std::lock_guard lock(mutex);
    if (reader_error) return reader_error;
    return error;
  }

  // ---- sections ----

  void on_line(std::string_view raw, bool ended) {
    // A carriage return before the line feed is the line break's, for matching only.
    const std::string_view line = ended && !raw.empty() && raw.back() == '\r' ? raw.substr(0, raw.size() - 1) : raw;
    if (sections::starts_with(line, "diff --git ")) {
      if (auto header = sections::header_path(line)) {
        end_section();
        begin_section(std::move(*header));
      }
    }
    if (!section) {
      note_preamble(raw);
      return;
    }
    OpenSection& s = *section;
    if (s.has_lines) {
      s.text += '\n';
      ++s.size;
    }
    s.has_lines = true;
    s.text.append(raw);
    s.size += raw.size();
    s.blocks.line(line);
    if (s.record == nullptr) {
      s.head.emplace_back(line);
      if (sections::starts_with(line, "@@")) resolve(s);
    } else if (s.added) {
      s.added->line(line);
    }
    if (s.size > kMaxSectionBytes) {
      fail(support::make_error("The diff of {} is too large to upload ({} bytes)",
                               s.record != nullptr ? s.record->path : s.header.path, s.size));
      return;
    }
    if (s.streaming) {
      while (s.text.size() >= kPieceBytes) seal_piece(s, false);
    } else if (s.text.size() >= kPieceBytes && s.record != nullptr && key && !s.expected) {
      begin_stream(s);
    }
  }

  void note_preamble(std::string_view raw) {
    if (!preamble_blank || !records.empty()) return;
    preamble.append(raw);
    preamble += '\n';
    if (preamble.size() > kPreambleKept) {
      preamble_blank = support::text::trim(preamble).empty();
      preamble.clear();
    }
  }

  void begin_section(sections::HeaderPath header) {
    section = std::make_unique<OpenSection>();
    section->text = std::move(spare_text);
    section->text.clear();
    const bool ambiguous = header.ambiguous;
    section->header = std::move(header);
    if (!ambiguous) resolve(*section);
  }

  // The section's path is known: its record is made, an earlier one of that path dropped.
  void resolve(OpenSection& s) {
    std::string path = s.header.path;
    if (s.header.ambiguous) {
      std::vector<std::string_view> lines(s.head.begin(), s.head.end());
      if (auto better = sections::path_from_section(lines)) path = std::move(*better);
    }
    if (auto it = by_path.find(path); it != by_path.end()) drop(it->second);
    FileRecord& record = records.emplace_back();
    record.path = std::move(path);
    by_path[record.path] = &record;
    s.record = &record;
    if (history != nullptr) {
      if (auto it = history->find(record.path); it != history->end()) s.history = &it->second;
    }
    if (s.history != nullptr) {
      s.added.emplace();
      for (const auto& line : s.head) s.added->line(line);
    } else if (accepted != nullptr && !accepted->empty()) {
      // A file with intent history is always sent; another the service already holds as it
      // is now is listed unchanged.
      if (auto it = accepted->find(record.path); it != accepted->end()) s.expected = it->second;
    }
    s.head.clear();
    s.head.shrink_to_fit();
  }

  void drop(FileRecord* earlier) {
    std::erase_if(batch, [&](const SmallSection& small) {
      if (small.record != earlier) return false;
      batch_bytes -= small.size;
      return true;
    });
    std::erase_if(held, [&](const auto& s) { return s->record == earlier; });
    std::lock_guard lock(mutex);
    earlier->dropped = true;
  }

  void end_section() {
    if (!section) return;
    std::unique_ptr<OpenSection> s = std::move(section);
    if (s->record == nullptr) resolve(*s);
    s->record->ranges = DiffService::block_changes_to_line_ranges(s->blocks.take());
    if (s->added) s->record->intents = sections::intent_ranges(s->added->lines(), *s->history);
    s->added.reset();
    if (s->streaming) {
      seal_piece(*s, true);
      keep_spare(std::move(s->text));
    } else if (key) {
      hand_on(std::move(s));
    } else {
      held.push_back(std::move(s));
    }
  }

  // An ended section kept whole goes to the packing.
  void hand_on(std::unique_ptr<OpenSection> s) {
    if (s->text.size() < kPieceBytes) {
      if (batch_text.capacity() == 0) batch_text = texts.take();
      batch.push_back(SmallSection{s->record, batch_text.size(), s->text.size(), std::move(s->expected)});
      batch_text.append(s->text);
      batch_bytes += s->text.size();
      keep_spare(std::move(s->text));
      if (batch_bytes >= kBatchBytes) flush_batch(false);
      return;
    }
    if (s->expected) {
      s->record->hash = support::crypto::sha256_hex(s->text);
      if (s->record->hash == *s->expected) {
        s->record->unchanged = true;
        return;
      }
    }
    begin_stream(*s);
    seal_piece(*s, true);
    keep_spare(std::move(s->text));
  }

  void keep_spare(std::string&& text) {
    if (text.capacity() <= 2 * kPieceBytes) spare_text = std::move(text);
  }

  // The section's entry is begun: what it holds so far is encrypted and handed on in pieces.
  void begin_stream(OpenSection& s) {
    flush_batch(false);
    const auto nonce = support::crypto::random_bytes(kNonceBytes);
    s.record->iv_hex = support::crypto::hex_encode(nonce);
    s.cipher = std::make_unique<support::crypto::Aes256GcmEncryptor>();
    if (auto started = s.cipher->start(*key, nonce); !started.ok()) {
      fail(started.error());
      return;
    }
    if (s.record->hash.empty()) s.hasher = std::make_unique<support::crypto::Sha256Stream>();
    s.streaming = true;
    s.text.reserve(kPieceBytes + kPieceBytes / 8);
    WriteItem open;
    open.kind = WriteItem::Kind::open;
    open.record = s.record;
    enqueue_ready(std::move(open));
    while (s.text.size() >= kPieceBytes) seal_piece(s, false);
  }

  // Encrypts the next piece of a streamed section (the rest of it, and the tag, when `last`)
  // and hands it to the packing threads.
  void seal_piece(OpenSection& s, bool last) {
    if (reader_error) return;
    const std::size_t n = last ? s.text.size() : kPieceBytes;
    // Never so: every line that reaches kPieceBytes seals a piece. The buffer holds no more.
    if (n > kPieceBytes) {
      fail(support::make_error("Internal error: a piece of {} bytes", n));
      return;
    }
    const std::string_view plain(s.text.data(), n);
    if (s.hasher) s.hasher->update(plain);
    std::unique_ptr<char[]> sealed = sealed_buffers.take();
    auto* sealed_at = reinterpret_cast<std::uint8_t*>(sealed.get());
    if (auto done = s.cipher->update(plain, sealed_at); !done.ok()) {
      fail(done.error());
      return;
    }
    std::size_t sealed_bytes = n;
    if (last) {
      auto tag = s.cipher->finish();
      if (!tag.ok()) {
        fail(tag.error());
        return;
      }
      std::memcpy(sealed_at + n, tag->data(), kTagBytes);
      sealed_bytes += kTagBytes;
      s.record->tag_hex = support::crypto::hex_encode(*tag);
      if (s.hasher) s.record->hash = s.hasher->hex_digest();
    }
    s.text.erase(0, n);
    WriteItem piece;
    piece.kind = WriteItem::Kind::piece;
    piece.record = s.record;
    piece.pending = 2 * sealed_bytes;
    WriteItem& item = enqueue(std::move(piece));
    // Shared: a job must be copyable.
    auto held_sealed = std::make_shared<std::unique_ptr<char[]>>(std::move(sealed));
    submit([this, &item, held_sealed, sealed_bytes, last] {
      try {
        item.packed = pack_digits(reinterpret_cast<const std::uint8_t*>(held_sealed->get()), sealed_bytes, last,
                                  packed_buffers);
      } catch (const std::exception& e) {
        item.failure = support::make_error("Failed to pack content: {}", e.what());
      }
      sealed_buffers.give(std::move(*held_sealed));
      mark_ready(item);
    });
    if (last) {
      WriteItem close;
      close.kind = WriteItem::Kind::close;
      close.record = s.record;
      enqueue_ready(std::move(close));
    }
  }

  // Hands the gathered short sections to a packing thread, or packs them here.
  void flush_batch(bool here) {
    if (batch.empty()) return;
    WriteItem whole;
    whole.kind = WriteItem::Kind::whole;
    whole.pending = 2 * batch_bytes;
    WriteItem& item = enqueue(std::move(whole));
    auto job = [this, &item, list = std::make_shared<std::vector<SmallSection>>(std::move(batch)),
                text = std::make_shared<std::string>(std::move(batch_text)), key = *key] {
      try {
        pack_small(item, *list, *text, key);
      } catch (const std::exception& e) {
        item.failure = support::make_error("Failed to encrypt content: {}", e.what());
      }
      texts.give(std::move(*text));
      mark_ready(item);
    };
    batch.clear();
    batch_text = std::string();
    batch_bytes = 0;
    if (here) {
      job();
    } else {
      submit(std::move(job));
    }
  }

  // Hashes, encrypts and packs short sections whole, each entry with its local header.
  void pack_small(WriteItem& item, const std::vector<SmallSection>& list, std::string_view texts_of_list,
                  const support::crypto::Bytes& k) {
    support::crypto::Aes256GcmEncryptor cipher;
    std::unique_ptr<char[]> pooled = sealed_buffers.take();
    std::vector<std::uint8_t> spilled;  // for a section longer than a piece, which none is
    item.bytes = texts.take();
    for (const SmallSection& small : list) {
      FileRecord& record = *small.record;
      const std::string_view text = texts_of_list.substr(small.at, small.size);
      record.hash = support::crypto::sha256_hex(text);
      if (small.expected && *small.expected == record.hash) {
        record.unchanged = true;
        continue;
      }
      const auto nonce = support::crypto::random_bytes(kNonceBytes);
      record.iv_hex = support::crypto::hex_encode(nonce);
      const std::size_t sealed_bytes = text.size() + kTagBytes;
      std::uint8_t* sealed = reinterpret_cast<std::uint8_t*>(pooled.get());
      if (sealed_bytes > sealed_buffers.bytes()) {
        spilled.resize(sealed_bytes);
        sealed = spilled.data();
      }
      if (auto started = cipher.start(k, nonce); !started.ok()) {
        item.failure = started.error();
        return;
      }
      if (auto done = cipher.update(text, sealed); !done.ok()) {
        item.failure = done.error();
        return;
      }
      auto tag = cipher.finish();
      if (!tag.ok()) {
        item.failure = tag.error();
        return;
      }
      std::memcpy(sealed + text.size(), tag->data(), kTagBytes);
      record.tag_hex = support::crypto::hex_encode(*tag);
      PackedDigits packed = pack_digits(sealed, sealed_bytes, true, packed_buffers);
      const EntrySizes sizes{packed.crc, packed.size, packed.digits};
      const std::size_t before = item.bytes.size();
      put_local_header(item.bytes, entry_name(record.path), 0, when, sizes);
      item.bytes.append(packed.data.get(), packed.size);
      item.parts.push_back(WriteItem::Part{&record, item.bytes.size() - before, sizes});
      if (packed.pooled) packed_buffers.give(std::move(packed.data));
    }
    sealed_buffers.give(std::move(pooled));
  }

  void fail(Error e) {
    if (!reader_error) reader_error = std::move(e);
  }

  // ---- the end ----

  support::Status write_manifest_and_directory() {
    json files = json::array();
    std::size_t sent = 0;
    std::size_t unchanged = 0;
    for (const FileRecord& r : records) {
      if (r.dropped) continue;
      if (r.unchanged) {
        files.push_back(json{{"filePath", r.path}, {"unchanged", true}});
        ++unchanged;
        continue;
      }
      json ranges = json::array();
      for (const auto& range : r.ranges) ranges.push_back({range[0], range[1]});
      json item{{"authTag", r.tag_hex},
                {"encryptedFileName", entry_name(r.path)},
                {"filePath", r.path},
                {"iv", r.iv_hex},
                {"lineNumbers", std::move(ranges)}};
      if (r.intents.is_array() && !r.intents.empty()) item["intentRanges"] = r.intents;
      files.push_back(std::move(item));
      ++sent;
    }
    spdlog::info("Creating per-file encrypted zip with {} files", sent + unchanged);
    const std::string text = support::json::dump_pretty(json{{"files", std::move(files)}, {"version", 2}});

    // The manifest is deflated by zlib at its fastest level: it is text, and small.
    std::string packed(::compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    z_stream z{};
    if (::deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error("Failed to compress the manifest");
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    const int rc = ::deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    ::deflateEnd(&z);
    if (rc != Z_STREAM_END) return Error("Failed to compress the manifest");

    const EntrySizes sizes{static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                                                reinterpret_cast<const Bytef*>(text.data()),
                                                                static_cast<uInt>(text.size()))),
                           packed.size(), text.size()};
    CentralEntry manifest{nullptr, "manifest.json", kFastestFlag, sizes, file.position()};
    std::string header;
    put_local_header(header, manifest.name, manifest.flags, when, sizes);
    VELK_TRY(file.append(header));
    VELK_TRY(file.append(packed));
    central.push_back(std::move(manifest));

    // The directory. An entry whose path a later section named again was written before that
    // section came: its bytes stay, unlisted.
    std::erase_if(central, [](const CentralEntry& e) { return e.record != nullptr && e.record->dropped; });
    const std::uint64_t directory_at = file.position();
    std::string out;
    bool wide = central.size() >= 0xffff;
    for (const CentralEntry& e : central) {
      const bool far = e.offset >= kMax32;
      wide = wide || far;
      put32(out, kCentralHeaderSig);
      put16(out, kMadeBy);
      put16(out, far ? kNeeds64 : kNeeds);
      put16(out, e.flags);
      put16(out, kDeflated);
      put16(out, when.time);
      put16(out, when.date);
      put32(out, e.sizes.crc);
      put32(out, static_cast<std::uint32_t>(e.sizes.packed));
      put32(out, static_cast<std::uint32_t>(e.sizes.plain));
      put16(out, static_cast<std::uint16_t>(e.name.size()));
      put16(out, far ? 12 : 0);  // extra field
      put16(out, 0);             // comment
      put16(out, 0);             // disk
      put16(out, 0);             // internal attributes
      put32(out, kRegularFileMode);
      put32(out, far ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(e.offset));
      out.append(e.name);
      if (far) {
        put16(out, 0x0001);  // the 64-bit offset
        put16(out, 8);
        put64(out, e.offset);
      }
      if (out.size() >= (1u << 20)) {
        VELK_TRY(file.append(out));
        out.clear();
      }
    }
    VELK_TRY(file.append(out));
    out.clear();
    const std::uint64_t directory_bytes = file.position() - directory_at;
    wide = wide || directory_at >= kMax32 || directory_bytes >= kMax32;
    if (wide) {
      const std::uint64_t end64_at = file.position();
      put32(out, kEnd64Sig);
      put64(out, 44);
      put16(out, kMadeBy);
      put16(out, kNeeds64);
      put32(out, 0);
      put32(out, 0);
      put64(out, central.size());
      put64(out, central.size());
      put64(out, directory_bytes);
      put64(out, directory_at);
      put32(out, kEnd64LocatorSig);
      put32(out, 0);
      put64(out, end64_at);
      put32(out, 1);
    }
    const auto count16 = static_cast<std::uint16_t>(std::min<std::size_t>(central.size(), 0xffff));
    put32(out, kEndSig);
    put16(out, 0);
    put16(out, 0);
    put16(out, count16);
    put16(out, count16);
    put32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_bytes, kMax32)));
    put32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_at, kMax32)));
    put16(out, 0);
    VELK_TRY(file.append(out));
    VELK_TRY(file.close());
    spdlog::info("Created encrypted zip with {} files at {} ({} sent, {} unchanged)", sent + unchanged,
                 support::text::debug_quote(path.native()), sent, unchanged);
    return support::ok_status();
  }
};

Result<std::unique_ptr<DiffArchive>> DiffArchive::create(
    const fs::path& path, const std::map<std::string, file_state::FileIntentHistory>* intent_history,
    const FileHashes* accepted_hashes) {
  auto state = std::make_unique<State>();
  state->history = intent_history;
  state->accepted = accepted_hashes;
  state->when = dos_time(std::time(nullptr));
  state->path = path;
  VELK_TRY(state->file.open(path));
  return std::unique_ptr<DiffArchive>(new DiffArchive(std::move(state)));
}

DiffArchive::DiffArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}

DiffArchive::~DiffArchive() {
  state_->stop_jobs();
  state_->file.discard();
}

void DiffArchive::set_key(const RepositoryKey& key) {
  State& s = *state_;
  if (s.key) return;
  s.key = support::crypto::Bytes(key.begin(), key.end());
  while (!s.held.empty()) {
    auto section = std::move(s.held.front());
    s.held.pop_front();
    s.hand_on(std::move(section));
  }
}

bool DiffArchive::has_key() const { return state_->key.has_value(); }

support::Status DiffArchive::add(std::string_view bytes) {
  State& s = *state_;
  if (auto failed = s.failure()) return *failed;
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) {
      s.carry.append(bytes);
      break;
    }
    const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
    if (s.carry.empty()) {
      s.on_line(bytes.substr(0, n), true);
    } else {
      s.carry.append(bytes.substr(0, n));
      s.on_line(s.carry, true);
      s.carry.clear();
    }
    bytes.remove_prefix(n + 1);
    if (s.reader_error) return *s.reader_error;
  }
  s.wait_for_room();
  if (auto failed = s.failure()) return *failed;
  return support::ok_status();
}

bool DiffArchive::blank() const {
  const State& s = *state_;
  return s.records.empty() && !s.section && s.preamble_blank && support::text::trim(s.preamble).empty() &&
         support::text::trim(s.carry).empty();
}

Result<FileHashes> DiffArchive::finish() {
  State& s = *state_;
  if (!s.carry.empty()) {
    s.on_line(s.carry, false);
    s.carry.clear();
  }
  s.end_section();
  if (!s.key) return Error("Failed to encrypt content: no repository key");
  if (s.records.empty() && !(s.preamble_blank && support::text::trim(s.preamble).empty())) {
    return Error("No file diffs to process");
  }
  // The last short sections are packed here: for a small diff, that is all of it.
  {
    std::unique_lock lock(s.mutex);
    const bool idle = s.jobs.empty() && s.running == 0;
    lock.unlock();
    s.flush_batch(idle);
  }
  s.settle();
  if (auto failed = s.failure()) return *failed;
  VELK_TRY(s.write_manifest_and_directory());
  s.finished = true;
  FileHashes computed;
  for (FileRecord& r : s.records) {
    if (!r.dropped) computed.insert_or_assign(r.path, std::move(r.hash));
  }
  return computed;
}

}  // namespace quorrel::services::diff
