// Ed25519 check of the prompt catalogue signature against the configured public key.
#include "quorrel/services/api/prompt_verify.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "support/crypto.hpp"

namespace quorrel::services::api::prompt_verify {

namespace {

// Public half of the prompt-signing key with id 2, as shipped.
constexpr std::array<std::uint8_t, 32> kBuiltInKey = {
    0x17, 0x11, 0x85, 0x16, 0x79, 0x21, 0xb3, 0xc1, 0x93, 0x90, 0x3f, 0xdc, 0x14, 0xd8, 0x2d, 0x49,
    0xf6, 0x0d, 0xd3, 0xfa, 0xf9, 0x76, 0x88, 0xc5, 0xe0, 0x84, 0xfa, 0xa9, 0xa6, 0x98, 0x7e, 0x5d,
};

// Turns OpenSSL's pending error into text. It takes the oldest entry of the thread's error queue
// and then clears the rest, so leftovers cannot be mistaken for the cause of a later failure.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "invalid public key";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string configured_public_key_hex() {
  // A variable that is set but empty counts as unset, and the built-in key is used.
  if (const char* v = std::getenv(PROMPT_SIGNING_KEY_ENV); v != nullptr && *v != '\0') return v;
  return support::crypto::hex_encode(kBuiltInKey.data(), kBuiltInKey.size());
}

// Runs the checks from cheapest to most specific: key id, key text, signature text, then the
// signature itself. Each failure has its own message, which tells a misconfigured key from a bad
// signature.
support::Status verify(std::string_view signed_text, std::string_view signature,
                       std::uint64_t key_id, std::string_view public_key_hex) {
  using support::make_error;
  if (key_id != PROMPT_SIGNING_KEY_ID) return make_error("Unknown prompt-signing keyId: {}", key_id);

  auto key = support::crypto::hex_decode(public_key_hex);
  if (!key.ok()) {
    return make_error("Invalid embedded prompt-signing public key (keyId {}): {}", key_id,
                      key.error().message());
  }
  // 64 hexadecimal digits decode to 32 bytes; a 62-digit key is reported here as 31 bytes.
  if (key->size() != 32) {
    return make_error("Invalid embedded prompt-signing public key (keyId {}): expected 32 bytes, got {}",
                      key_id, key->size());
  }
  // This key object is built only to learn whether OpenSSL accepts the bytes, and it is freed at
  // once. The verification below takes the raw bytes again.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  if (pkey == nullptr) {
    return make_error("Invalid embedded prompt-signing public key (keyId {}): {}", key_id,
                      openssl_error_text());
  }
  EVP_PKEY_free(pkey);

  auto decoded = support::crypto::base64_decode(signature);
  if (!decoded.ok()) {
    return make_error("Prompt signature is not valid base64: {}", decoded.error().message());
  }
  // An Ed25519 signature is always 64 bytes, which is 88 Base64 characters with padding.
  if (decoded->size() != 64) {
    return make_error("Prompt signature must be 64 bytes, got {}", decoded->size());
  }
  const support::crypto::Bytes sig(decoded->begin(), decoded->end());
  if (!support::crypto::ed25519_verify(*key, signed_text, sig)) {
    return make_error("Prompt signature verification failed (keyId {})", key_id);
  }
  return {};
}

}  // namespace quorrel::services::api::prompt_verify
