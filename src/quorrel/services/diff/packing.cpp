// The deflated hex digits of ciphertext, written straight from the ciphertext bytes.
#include "quorrel/services/diff/packing.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "support/crypto.hpp"

namespace quorrel::services::diff::packing {

namespace {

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

}  // namespace

PackedDigits pack_digits(const std::uint8_t* bytes, std::size_t n, bool last, BufferPool& pool) {
  PackedDigits p;
  if (packed_bound(n) <= pool.bytes()) {
    p.data = pool.take();
    p.pooled = true;
  } else {
    // Left unfilled: only the bytes written are ever touched.
    p.data.reset(new char[packed_bound(n)]);
  }
  p.crc = 0;
  HexDeflater out(p.data.get(), last);
  char digits[2 * kDigitStep];
  for (std::size_t at = 0; at < n; at += kDigitStep) {
    const std::size_t m = std::min(kDigitStep, n - at);
    support::crypto::hex_encode_into(bytes + at, m, digits);
    // zlib's CRC-32, computed with the processor's carry-less multiply where it has one: the
    // digits are twice the upload, and zlib's own takes several times as long over them.
    p.crc = ::libdeflate_crc32(p.crc, digits, 2 * m);
    out.put_digits_of(bytes + at, m);
  }
  p.digits = 2 * static_cast<std::uint64_t>(n);
  p.size = out.finish();
  return p;
}

}  // namespace quorrel::services::diff::packing
