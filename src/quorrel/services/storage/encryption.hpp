// Key cache, encrypted content record and the engine's symmetric encryption service.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace support::record {
struct Spec;
}

namespace quorrel::services::storage::encryption {

using support::Result;

// An AES-256 key.
using Key = std::array<std::uint8_t, 32>;

// Name under which the storage key is cached.
inline constexpr std::string_view STORAGE_KEY_NAME = "__STORAGE_KEY__";

// Process-wide cache of derived keys by name. Its lock is held only for single lookups,
// insertions, snapshots and clearing: never while a key is derived or a file is touched.
class KeyCache {
 public:
  std::optional<Key> get(const std::string& name) const;
  void insert(const std::string& name, const Key& key);

  // Inserts every pair, replacing entries of the same name; returns the cache's size after.
  std::size_t load(const std::vector<std::pair<std::string, Key>>& entries);

  // The usable entries of a stored `encryptionKeys` object: text of 64 hexadecimal digits
  // (either case). Anything else, or a value that is not an object, yields nothing; nor does
  // the store's own key, which only the user and host name give.
  static std::vector<std::pair<std::string, Key>> entries_from_json(const nlohmann::json& keys);

  // Every cached key the store may hold, as an `encryptionKeys` object: name -> 64 lower-case
  // hex digits (see storable_key_name).
  nlohmann::json snapshot() const;

  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;
};

extern KeyCache KEY_CACHE;

// Whether a key's name may be written to the store: neither the store's own key (kept inside
// the file it opens, it could only ever mislead) nor a repository key whose origin spelling
// carries a user name or password, which the store must never hold.
bool storable_key_name(std::string_view name);

// One encrypted text as it travels through the cloud service.
struct EncryptedContent {
  std::string encrypted_content;  // hex of ciphertext followed by the 16-byte tag
  std::string iv;                 // hex of the 12-byte nonce
  std::string auth_tag;           // hex of the tag (not consulted when decrypting)
  std::optional<nlohmann::json> metadata;  // never written; ignored when read

  static const support::record::Spec& record_spec();

  // Compact JSON with the keys "encryptedContent", "iv", "authTag" in that order.
  std::string to_json_text() const;
  // The three text fields required, unknown keys skipped, a key given twice refused,
  // nothing but white space after the value.
  static Result<EncryptedContent> from_json_text(std::string_view text);
};

// All symmetric encryption of the engine. No instance state beyond KEY_CACHE.
class EncryptionService {
 public:
  // Storage key from the user and host name; cached under STORAGE_KEY_NAME.
  static Key derive_storage_key();

  // Storage text form: hex nonce ":" hex ciphertext+tag ":" hex tag.
  static Result<std::string> encrypt_storage(std::string_view plaintext);
  static Result<std::string> decrypt_storage(std::string_view text);
  static bool is_encrypted_storage(std::string_view text);

  // Plain text passes through. A file the current key cannot open is moved aside to a
  // timestamped backup beside it, KEY_CACHE is emptied and "{}" is returned.
  static Result<std::string> decrypt_storage_with_recovery(const std::filesystem::path& path,
                                                           std::string_view text);

  // The repository key shared by every teammate. Looks in KEY_CACHE, then in the engine's
  // settings store, and derives it otherwise; a newly derived key is kept in KEY_CACHE and
  // saved through that store when its name is storable. Must not be called from inside a
  // reader or mutator of that store.
  static Key derive_repository_key(std::string_view initial_commit, std::string_view origin);
  // The key one spelling of the origin gives, for a trial: found where derive_repository_key
  // looks, else derived, and kept nowhere. `kept_only` looks without deriving.
  static std::optional<Key> trial_repository_key(std::string_view initial_commit, std::string_view origin,
                                                 bool kept_only);
  // Keeps the key of the spelling that proved right, as derive_repository_key keeps its own.
  static void keep_repository_key(std::string_view initial_commit, std::string_view origin, const Key& key);

  // EncryptedContent JSON text.
  static Result<std::string> encrypt_content(std::string_view plaintext, const Key& key);
  static Result<std::string> decrypt_content(std::string_view text, const Key& key);
  // The same, for content that is bytes rather than text (a diff of a file in another
  // encoding): whatever was sealed, unchecked.
  static Result<std::string> decrypt_content_bytes(std::string_view text, const Key& key);
};

}  // namespace quorrel::services::storage::encryption
