// Random and name-based UUIDs and random tokens from the secure random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Identifiers and random tokens, all from the system's secure random source.
namespace support::ids {

// A random (version 4) UUID as lower-case hyphenated text.
std::string uuid_v4();

// The name-based (version 5, SHA-1) UUID of `name` in the namespace `space`, as lower-case
// hyphenated text: the same name always gives the same id.
std::string uuid_v5(const std::array<std::uint8_t, 16>& space, std::string_view name);

// `bytes` random bytes as lower-case hexadecimal, two digits a byte.
std::string random_hex(std::size_t bytes);

// `bytes` random bytes in standard Base64.
std::string random_base64(std::size_t bytes);

// `length` characters, each drawn uniformly from `alphabet` (1 to 256 characters).
std::string random_text(std::size_t length, std::string_view alphabet);

}  // namespace support::ids
