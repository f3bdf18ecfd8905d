// Packing for the diff archive: ciphertext turned into the deflated stream of its hex digits,
// and the buffers the packers hand round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorrel::services::diff::packing {

// At most this many bytes come out of pack_digits for `bytes` bytes of ciphertext (two digits
// each).
inline std::size_t packed_bound(std::size_t bytes) { return bytes / 8 * 10 + 2 * (bytes % 8) + 64; }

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
  // Keeps at most `kept` strings of at most `most_bytes` of room.
  StringPool(std::size_t most_bytes, std::size_t kept) : most_bytes_(most_bytes), kept_(kept) {}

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
    if (free_.size() < kept_) free_.push_back(std::move(text));
  }

 private:
  static constexpr std::size_t kLeast = 64 * 1024;
  const std::size_t most_bytes_;
  const std::size_t kept_;
  std::mutex mutex_;
  std::vector<std::string> free_;
};

// Raw Deflate of the hex digits of `n` bytes of ciphertext, in one block with a Huffman code of
// its own, and the CRC of those digits. A block that is not `last` ends on a byte boundary, so
// what follows can be written on its own. The output comes from `pool` when it fits.
PackedDigits pack_digits(const std::uint8_t* bytes, std::size_t n, bool last, BufferPool& pool);

}  // namespace quorrel::services::diff::packing
