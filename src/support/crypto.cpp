// OpenSSL wrappers: hex, Base64, SHA hashes, SipHash, random bytes, AES-256-GCM and PBKDF2.
#include "support/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/url.hpp"

namespace support::crypto {

namespace {

// Turns bytes into hex and Base64 and back, and wraps OpenSSL for hashing, random bytes, key
// derivation, signatures and AES-256-GCM. The free functions keep no state between calls, apart
// from the SipHash algorithm handle, which is fetched once. Sha256Stream and Aes256GcmEncryptor
// each own an OpenSSL context and take their data in pieces. The encryptor must be started before
// pieces go in, and the tag comes last. Failures that depend on the input come back as Result,
// Status or false, while a library that cannot do its work mostly shows up as an exception.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kGcmTagLen = 16;

// Anything outside the alphabet gives -1, and that includes '=': the decoder deals with legal
// padding before it asks here, so a misplaced '=' is refused like any other bad symbol.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lets the one-shot encrypt and decrypt return early from any step and still free their context.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The AEAD failure carries no detail on purpose: callers must not learn why it failed.
Error aead_error() { return Error("Error"); }

}  // namespace

// Writes no terminating NUL. Where SSE2 is there, whole blocks of sixteen go through the vector
// loop and the table finishes the rest: for 20 bytes the loop stops at i = 16 and the table writes
// the last four. Without SSE2 the table does them all from i = 0.
void hex_encode_into(const void* data, std::size_t len, char* out) {
  // Both digits of a byte at once: the diff upload writes every sent byte through here.
  static constexpr auto kPairs = [] {
    // Entry b takes two chars at 2 * b, high digit first: byte 0x3f has '3' at 126 and 'f' at 127.
    std::array<char, 512> pairs{};
    for (int b = 0; b < 256; ++b) {
      pairs[2 * b] = kHexDigits[b >> 4];
      pairs[2 * b + 1] = kHexDigits[b & 0x0f];
    }
    return pairs;
  }();
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each nibble n becomes '0' + n, and 39 more past 9 ('a' - '0' - 10).
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i past_nine = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i n) {
    // The compare is signed, which is fine because a nibble is at most 15. For n = 11 the sum is
    // 11 + 48 = 59, and the mask adds 39 to give 98, 'b'; for n = 9 the mask is zero and the
    // result stays '9'.
    return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), past_nine));
  };
  for (; i + 16 <= len; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // SSE2 has no shift on single bytes, so this one works on 16-bit lanes and drags bits of the
    // neighbouring byte into the upper nibble; the mask has to come after it to remove them.
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low_nibble));
    const __m128i low = digits(_mm_and_si128(v, low_nibble));
    // Interleaving puts each byte's high digit before its low one. The low half covers input bytes
    // 0 to 7 and the high half bytes 8 to 15, so the two stores fill 32 chars in order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(high, low));
  }
#endif
  for (; i < len; ++i) std::memcpy(out + 2 * i, kPairs.data() + 2 * p[i], 2);
}

std::string hex_encode(const void* data, std::size_t len) {
  std::string out(len * 2, '\0');
  hex_encode_into(data, len, out.data());
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(bytes.data(), bytes.size()); }

std::string hex_encode(const Bytes& bytes) { return hex_encode(bytes.data(), bytes.size()); }

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return make_error("Odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = url::hex_digit(text[i]);
    int lo = url::hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The first bad digit of the pair is reported, as an index into the text: "0g" names
      // position 1, "zz" position 0.
      std::size_t bad = hi < 0 ? i : i + 1;
      return make_error("Invalid character '{}' at position {}", text[bad], bad);
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four chars for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to uint8_t comes first because char may be signed: a byte from 0x80 up would
    // otherwise widen with its upper bits set and spoil the other bytes of the group.
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint32_t(std::uint8_t(bytes[i + 2]));
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += kB64Alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills the first symbol and two bits of the second, the rest being zeros. "M" (0x4d)
  // gives v = 0x4d0000, so the indexes are 19 and 16 and the output is "TQ==".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Standard alphabet, padding required, no white space; trailing bits must be zero so that
// every text has exactly one decoding.
Result<std::string> base64_decode(std::string_view text) {
  // Empty text passes this check, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) return make_error("Invalid input length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding counts in the final group only; a '=' in an earlier group reaches b64_value and
    // fails.
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = 1;
      // The third place is padding only if the fourth is too, so "TQ=x" is refused for its '='.
      if (pad == 1 && text[i + 2] == '=') pad = 2;
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding shifts in six zero bits, so that the group is 24 bits wide and the byte positions
      // below hold for every length.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      int d = b64_value(c);
      if (d < 0) {
        return make_error("Invalid symbol {}, offset {}.", static_cast<int>(std::uint8_t(c)),
                          i + k);
      }
      v = (v << 6) | std::uint32_t(d);
    }
    // With two pads only the top 8 bits carry data. "TQ==" gives 0x4d0000 and passes; "TR==" gives
    // 0x4d1000 and is refused, since it would otherwise decode to the same "M". With one pad the
    // top 16 bits carry data, and the next check covers the low 8.
    if (pad == 2 && (v & 0xffff) != 0) return make_error("Invalid last symbol, offset {}.", i + 1);
    if (pad == 1 && (v & 0xff) != 0) return make_error("Invalid last symbol, offset {}.", i + 2);
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

Bytes sha256(std::string_view data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // On failure nothing usable is in `out`, so the call throws instead of encoding the buffer.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    throw std::bad_alloc();
  }
  return hex_encode(out, len);
}

// Throws when the context cannot be set up, so the other methods use ctx_ without checking it for
// null.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(std::string_view data) {
  // An empty piece does not change the digest, and skipping it keeps a null data pointer away from
  // OpenSSL.
  if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

std::string Sha256Stream::hex_digest() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out, &len);
  // Finalising ends the context's use for more data; this new start is what lets update follow
  // hex_digest.
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return hex_encode(out, len);
}

Bytes sha1(std::string_view data) {
  Bytes out(SHA_DIGEST_LENGTH);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // A request for zero bytes returns empty without calling the generator.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // Without a working random source no key or nonce is safe to use.
    throw std::runtime_error("random number generator failed");
  }
  return out;
}

Bytes pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                    std::size_t out_len) {
  if (iterations < 1) throw std::invalid_argument("PBKDF2 needs at least one iteration");
  Bytes out(out_len);
  if (out_len == 0) return out;
  const bool fine = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                      reinterpret_cast<const unsigned char*>(salt.data()),
                                      static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                      static_cast<int>(out_len), out.data()) == 1;
  if (!fine) {
    OPENSSL_cleanse(out.data(), out.size());
    // A key of zeros would encrypt as if it were one.
    throw std::runtime_error("key derivation failed");
  }
  return out;
}

// Seals a whole text in one call. Bad key or nonce lengths are named in the error, while failures
// inside OpenSSL all give the same bare one.
Result<Bytes> aes256gcm_encrypt(const Bytes& key, const Bytes& nonce, std::string_view plaintext) {
  if (key.size() != 32) return make_error("invalid key length {}, expected 32", key.size());
  if (nonce.empty()) return make_error("empty nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_error();
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because OpenSSL reads as many nonce bytes as the length set by then (12
  // unless changed).
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return aead_error();
  }
  Bytes out(plaintext.size() + kGcmTagLen);
  int len = 0;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
      return aead_error();
    }
    total = len;
  }
  // Adds no ciphertext in GCM, but it completes the tag, so it must run before the tag is fetched.
  // The tag then lands right behind the ciphertext, in the 16 bytes reserved for it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return aead_error();
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen),
                          out.data() + total) != 1) {
    return aead_error();
  }
  out.resize(static_cast<std::size_t>(total) + kGcmTagLen);
  return out;
}

Aes256GcmEncryptor::~Aes256GcmEncryptor() { EVP_CIPHER_CTX_free(ctx_); }

// Gives both start methods a blank context, made on first use and reused after that. It also
// clears tagless_, so a start after a start_at can end in finish again.
Status Aes256GcmEncryptor::reset() {
  tagless_ = false;
  if (ctx_ == nullptr) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return aead_error();
  } else if (EVP_CIPHER_CTX_reset(ctx_) != 1) {
    return aead_error();
  }
  return {};
}

Status Aes256GcmEncryptor::start(const Bytes& key, const Bytes& nonce) {
  // The arguments are checked before the reset, so a call refused for them leaves a text already
  // under way as it was.
  if (key.size() != 32) return make_error("invalid key length {}, expected 32", key.size());
  if (nonce.empty()) return make_error("empty nonce");
  if (auto r = reset(); !r.ok()) return r;
  if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return aead_error();
  }
  return {};
}

// GCM encrypts with the counter blocks nonce || n, n counting from 2 for the first 16 bytes of
// text (1 is the tag's); below 2^32 blocks, which GCM's own limit on a text's length keeps to,
// that is counter mode started at the offset's block.
Status Aes256GcmEncryptor::start_at(const Bytes& key, const Bytes& nonce, std::uint64_t offset) {
  if (key.size() != 32) return make_error("invalid key length {}, expected 32", key.size());
  if (nonce.size() != 12) return make_error("invalid nonce length {}, expected 12", nonce.size());
  if (offset % 16 != 0) return make_error("offset {} is not a multiple of 16", offset);
  // Offset 0 maps to block 2 and offset 32 to block 2 + 2 = 4.
  const std::uint64_t block = 2 + offset / 16;
  // The block number has only the last four bytes of the counter. Past 2^32 - 1, counter mode
  // would carry into the nonce bytes, where GCM wraps within those four, and the outputs would no
  // longer agree.
  if (block > 0xffffffffu) return make_error("offset {} is past the longest text", offset);
  if (auto r = reset(); !r.ok()) return r;
  std::uint8_t counter[16];
  std::memcpy(counter, nonce.data(), 12);
  // Most significant byte first, as GCM counts: block 4 is stored as 00 00 00 04 in bytes 12 to
  // 15.
  for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<std::uint8_t>(block >> (8 * (3 - i)));
  if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key.data(), counter) != 1) return aead_error();
  // Plain counter mode computes no tag, so this makes finish refuse instead of asking the context
  // for one.
  tagless_ = true;
  return {};
}

// Pieces may have any length, since the cipher keeps its place within a block between calls. `out`
// needs room for the whole piece, and an encryptor that was never started returns an error.
Status Aes256GcmEncryptor::update(std::string_view plaintext, std::uint8_t* out) {
  if (ctx_ == nullptr) return aead_error();
  constexpr std::size_t kStep = 1 << 30;  // the library counts in int
  // A piece of 2.5 GiB takes three steps, of 1, 1 and 0.5 GiB, each below the largest int.
  for (std::size_t at = 0; at < plaintext.size(); at += kStep) {
    const std::size_t n = std::min(kStep, plaintext.size() - at);
    int len = 0;
    // Both modes give one byte out for each byte in. The length is checked because the next step
    // writes at out + at and would leave a gap after a short one.
    if (EVP_EncryptUpdate(ctx_, out + at, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data() + at),
                          static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
      return aead_error();
    }
  }
  return {};
}

Result<Bytes> Aes256GcmEncryptor::finish() {
  if (ctx_ == nullptr || tagless_) return aead_error();
  std::uint8_t rest[32];
  int len = 0;
  // GCM holds nothing back, so the final step writes no bytes.
  if (EVP_EncryptFinal_ex(ctx_, rest, &len) != 1 || len != 0) return aead_error();
  Bytes tag(kGcmTagLen);
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), tag.data()) != 1) {
    return aead_error();
  }
  return tag;
}

// Wrong lengths, library failures and a failed tag all return the same error, unlike encryption,
// which names a bad key length.
Result<std::string> aes256gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& sealed) {
  if (key.size() != 32 || nonce.empty() || sealed.size() < kGcmTagLen) return aead_error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_error();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return aead_error();
  }
  // Cannot wrap, as shorter input was refused above. Exactly 16 bytes is a sealed empty text: the
  // update is skipped and only the tag is checked.
  std::size_t ct_len = sealed.size() - kGcmTagLen;
  std::string out(ct_len, '\0');
  int len = 0;
  int total = 0;
  if (ct_len > 0) {
    // What lands in `out` here is not yet authenticated; it must not leave the function before the
    // final step has accepted the tag.
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          sealed.data(), static_cast<int>(ct_len)) != 1) {
      return aead_error();
    }
    total = len;
  }
  std::array<std::uint8_t, kGcmTagLen> tag{};
  // The tag is copied because the control call takes a non-const pointer and `sealed` is const.
  std::copy(sealed.end() - kGcmTagLen, sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen),
                          tag.data()) != 1) {
    return aead_error();
  }
  unsigned char final_buf[16];
  // This is where the tag is compared, so it must have been set before. On a mismatch the
  // decrypted text is dropped and the caller gets only the error.
  if (EVP_DecryptFinal_ex(ctx.get(), final_buf, &len) != 1) return aead_error();
  out.resize(static_cast<std::size_t>(total));
  return out;
}

// A wrong length, an unusable key and a library failure all return false, the same as a signature
// that does not match.
bool ed25519_verify(const Bytes& public_key, std::string_view message, const Bytes& signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = false;
  // The digest argument stays null because Ed25519 does its own hashing. OpenSSL offers it only as
  // a one-shot call, so the whole message has to be in memory.
  if (md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1) {
    // Compared with 1 because the call can also return 0 or a negative value, and a negative one
    // would count as true in a plain test.
    ok = EVP_DigestVerify(md, signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

std::uint64_t siphash13(std::string_view bytes) {
  struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  // Looked up once, on the first call, and kept for the life of the process; the context below is
  // new for each call, so calls share no hashing state. If the lookup fails, the null handle stays
  // and each call throws.
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  const std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  const unsigned char key[16] = {};
  // These three must be set because OpenSSL's defaults are a 16-byte result with 2 and 4 rounds.
  // The parameters hold pointers to these variables, which therefore have to live until the init
  // call has read them.
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                               OSSL_PARAM_construct_end()};
  unsigned char out[8];
  std::size_t written = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key, sizeof key, params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &written, sizeof out) != 1 || written != sizeof out) {
    throw std::runtime_error("SipHash is not available from OpenSSL");
  }
  std::uint64_t hash = 0;
  // Built by shifts so the number is the same on any host byte order: out[1] = 1 with the other
  // bytes zero gives 256.
  for (int b = 0; b < 8; ++b) hash |= static_cast<std::uint64_t>(out[b]) << (8 * b);  // little-endian
  return hash;
}

}  // namespace support::crypto
