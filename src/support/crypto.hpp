// Hashes, hex and Base64, secure random bytes, AES-256-GCM and PBKDF2 over OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

// Thin wrappers over OpenSSL: hashes, hex and Base64, random bytes, AES-256-GCM, PBKDF2.
namespace support::crypto {

using Bytes = std::vector<std::uint8_t>;

std::string hex_encode(const void* data, std::size_t len);  // lower case
// The same digits written to `out`, which takes 2 * len chars.
void hex_encode_into(const void* data, std::size_t len, char* out);
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const Bytes& bytes);
// Accepts upper and lower case; fails on odd length or a non-hex digit.
Result<Bytes> hex_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

Bytes sha256(std::string_view data);
// SipHash-1-3 with both keys zero, as a little-endian number.
std::uint64_t siphash13(std::string_view bytes);
std::string sha256_hex(std::string_view data);
Bytes sha1(std::string_view data);
// HMAC-SHA-256 of `data` under `key`, in lower-case hex.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// SHA-256 over data given in pieces: the digest is sha256_hex of the pieces joined.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view data);
  // The digest in lower-case hex; the stream starts again empty.
  std::string hex_digest();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// Cryptographically secure random bytes.
Bytes random_bytes(std::size_t n);

Bytes pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                    std::size_t out_len);

// AES-256-GCM, no associated data. Output: ciphertext followed by the 16-byte tag.
Result<Bytes> aes256gcm_encrypt(const Bytes& key, const Bytes& nonce, std::string_view plaintext);
// AES-256-GCM over a text given in pieces, no associated data: the pieces' outputs joined are
// the ciphertext of the whole text, and `finish` gives its 16-byte tag.
class Aes256GcmEncryptor {
 public:
  Aes256GcmEncryptor() = default;
  ~Aes256GcmEncryptor();
  Aes256GcmEncryptor(const Aes256GcmEncryptor&) = delete;
  Aes256GcmEncryptor& operator=(const Aes256GcmEncryptor&) = delete;

  // (Re)starts with a 32-byte key and a non-empty nonce.
  Status start(const Bytes& key, const Bytes& nonce);
  // (Re)starts at byte `offset` (a multiple of 16) of the text, for a 12-byte nonce: `update`
  // then gives the ciphertext of the text from there on, as `start` would, so parts of one text
  // can be encrypted apart. There is no tag after it: `finish` fails.
  Status start_at(const Bytes& key, const Bytes& nonce, std::uint64_t offset);
  // Writes plaintext.size() bytes of ciphertext to `out`.
  Status update(std::string_view plaintext, std::uint8_t* out);
  // The tag; `start` comes again before any further use.
  Result<Bytes> finish();

 private:
  Status reset();

  evp_cipher_ctx_st* ctx_ = nullptr;
  bool tagless_ = false;
};

// Input: ciphertext followed by the tag. Fails with "Error" when authentication fails.
Result<std::string> aes256gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& sealed);

// Ed25519 signature check (public key 32 bytes, signature 64 bytes).
bool ed25519_verify(const Bytes& public_key, std::string_view message, const Bytes& signature);

}  // namespace support::crypto
