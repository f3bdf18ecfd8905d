// UUIDs, random hex, Base64 and alphabet tokens from the secure random source.
#include "support/ids.hpp"

#include <uuid/uuid.h>

#include <stdexcept>

#include "support/crypto.hpp"

namespace support::ids {

namespace {

std::string uuid_text(const uuid_t id) {
  char text[37] = {};
  ::uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

std::string uuid_v4() {
  uuid_t id;
  ::uuid_generate_random(id);
  return uuid_text(id);
}

std::string uuid_v5(const std::array<std::uint8_t, 16>& space, std::string_view name) {
  uuid_t id;
  ::uuid_generate_sha1(id, space.data(), name.data(), name.size());
  return uuid_text(id);
}

std::string random_hex(std::size_t bytes) { return crypto::hex_encode(crypto::random_bytes(bytes)); }

std::string random_base64(std::size_t bytes) {
  const auto raw = crypto::random_bytes(bytes);
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string random_text(std::size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("random_text: alphabet of 1 to 256");
  // Bytes at or above the last whole multiple of the alphabet's size are drawn again, so
  // that every character is equally likely.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    for (const std::uint8_t b : crypto::random_bytes(length - out.size())) {
      if (b < limit) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

}  // namespace support::ids
