// Signature check of the prompt catalogue and the setting for its public key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorrel::services::api::prompt_verify {

// The only signing key id the catalogue verifier knows.
inline constexpr std::uint64_t PROMPT_SIGNING_KEY_ID = 2;

// Setting that replaces the built-in public key of key id 2: 64 hexadecimal digits.
inline constexpr const char* PROMPT_SIGNING_KEY_ENV = "VELK_PROMPT_SIGNING_KEY";

// The public key of key id 2 as 64 hexadecimal digits: the setting when present, else the
// built-in default. Not checked here; verify() refuses a key that is not one.
std::string configured_public_key_hex();

// Checks the Ed25519 signature (standard Base64, padded, canonical) of the catalogue text
// against the public key given as 64 hexadecimal digits.
support::Status verify(std::string_view signed_text, std::string_view signature,
                       std::uint64_t key_id, std::string_view public_key_hex);

}  // namespace quorrel::services::api::prompt_verify
