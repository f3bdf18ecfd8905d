// AES-256-GCM storage and content encryption, PBKDF2 key derivation and the key cache.
#include "quorrel/services/storage/encryption.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace quorrel::services::storage::encryption {

namespace crypto = support::crypto;
using nlohmann::json;
using support::Error;
using support::make_error;
using support::Status;

// Seals text with AES-256-GCM in two formats: the settings store as three hex fields joined by
// colons, and content as a JSON record. The store's key is derived from the user and host name, a
// repository's key from its initial commit and origin. KEY_CACHE is the state the methods here
// share: it holds repository keys by name and the storage key under a reserved name that snapshots
// leave out. A repository key is looked for in the cache, then in the engine's store, and only
// then derived. It must be cached before it is saved, because saving writes a snapshot of the
// cache.
KeyCache KEY_CACHE;

namespace {

constexpr std::string_view kStorageSalt = "qemb-vault-sealing-salt-r7";
constexpr int kStorageIterations = 100000;
constexpr std::string_view kRepositorySalt = "tusk-plum-ironclad-bolts-r4";
constexpr int kRepositoryIterations = 600000;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// Copies no more than fits and leaves the rest zero, so a short input would give a key padded with
// zeros. The callers here either check for 32 bytes or ask the derivation for exactly that many.
Key to_key(const crypto::Bytes& bytes) {
  Key key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

// 64 digits are 32 bytes. A damaged value gives nullopt instead of an error, so callers pass over
// it or derive the key again.
std::optional<Key> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto bytes = crypto::hex_decode(hex);
  if (!bytes.ok() || bytes->size() != 32) return std::nullopt;
  return to_key(*bytes);
}

crypto::Bytes key_bytes(const Key& key) { return crypto::Bytes(key.begin(), key.end()); }

// Writes in place at the end of the string, so with enough room reserved nothing is reallocated.
// The byte 0xAF gives index 10, 'a', and then index 15, 'f'.
void append_hex(std::string& out, const std::uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 2 * len);
  for (std::size_t i = 0; i < len; ++i) {
    out[at + 2 * i] = kDigits[data[i] >> 4];
    out[at + 2 * i + 1] = kDigits[data[i] & 0x0f];
  }
}


// A value that is not valid UTF-8 counts as unset, which lets user_name go on to its next choice.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !support::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// The result is part of the storage key's material, so changing the order or the fallback would
// make existing stores undecryptable.
std::string user_name() {
  if (auto u = env_text("USER")) return *u;
  if (auto u = env_text("USERNAME")) return *u;
  return "unknown";
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) return "unknown";
  // POSIX leaves open whether a truncated name is terminated, so the last byte is set before
  // strlen runs.
  buf[HOST_NAME_MAX] = '\0';
  return support::utf8::lossy(std::string_view(buf, std::strlen(buf)));
}

// A byte takes two digits, so an odd length is refused, and so is an empty field.
bool is_hex_field(std::string_view part) {
  if (part.empty() || part.size() % 2 != 0) return false;
  return std::all_of(part.begin(), part.end(), [](char c) { return support::url::hex_digit(c) >= 0; });
}

// The parts are views into the given text, which must outlive them. Empty parts are kept: "a:b:"
// gives three, and text without a colon gives one.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(':', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Moves an undecryptable store aside instead of deleting it: the user may get the old key
// back (user or host name restored) and recover the settings from the backup.
void move_aside(const std::filesystem::path& path) {
  auto backup = support::fs::move_aside(path, "undecryptable");
  if (!backup.ok()) {
    spdlog::error("STORAGE: Failed to move undecryptable storage file aside: {}", backup.error().message());
    return;
  }
  spdlog::info("STORAGE: Moved undecryptable storage file to {}", backup->string());
}

}  // namespace

// ---- KeyCache ----

std::optional<Key> KeyCache::get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(name);
  if (it == keys_.end()) return std::nullopt;
  // Returns a copy, so the key stays valid after the lock is released and after a later clear.
  return it->second;
}

void KeyCache::insert(const std::string& name, const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  keys_[name] = key;
}

// The whole batch goes in under one lock, and a name already cached is overwritten. The count
// returned is the cache's full size: loading three entries, one of them known, into a cache of two
// returns 4.
std::size_t KeyCache::load(const std::vector<std::pair<std::string, Key>>& entries) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, key] : entries) keys_[name] = key;
  return keys_.size();
}

std::vector<std::pair<std::string, Key>> KeyCache::entries_from_json(const json& keys) {
  std::vector<std::pair<std::string, Key>> out;
  if (!keys.is_object()) return out;
  for (const auto& [name, value] : keys.items()) {
    // Skipping the reserved name keeps a key from the JSON from replacing the storage key derived
    // on this machine. Values that are not strings are passed over without failing the rest.
    if (!value.is_string() || name == STORAGE_KEY_NAME) continue;
    if (auto key = key_from_hex(value.get_ref<const std::string&>())) {
      out.emplace_back(name, *key);
    }
  }
  return out;
}

// The hex written here is the form key_from_hex reads back. Names that may not be stored are left
// out without notice.
json KeyCache::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  json out = json::object();
  for (const auto& [name, key] : keys_) {
    if (storable_key_name(name)) out[name] = crypto::hex_encode(key.data(), key.size());
  }
  return out;
}

bool storable_key_name(std::string_view name) {
  if (name == STORAGE_KEY_NAME) return false;
  // A repository key's name is "<initial commit>:<origin as spelled>".
  const auto colon = name.find(':');
  const std::string_view origin = colon == std::string_view::npos ? name : name.substr(colon + 1);
  // A name may be stored only if stripping credentials from its origin changes nothing.
  return intents::intent_types::strip_url_credentials(origin) == origin;
}

std::size_t KeyCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.size();
}

void KeyCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  keys_.clear();
}

// ---- EncryptedContent ----

const support::record::Spec& EncryptedContent::record_spec() {
  using R = EncryptedContent;
  namespace rec = support::record;
  static const rec::Spec spec{"EncryptedContent",
                              {
                                  rec::field<&R::encrypted_content>("encryptedContent"),
                                  rec::field<&R::iv>("iv"),
                                  rec::field<&R::auth_tag>("authTag"),
                                  rec::field<&R::metadata>("metadata"),
                              }};
  return spec;
}

std::string EncryptedContent::to_json_text() const {
  return support::json::dump(support::record::write(*this));
}

Result<EncryptedContent> EncryptedContent::from_json_text(std::string_view text) {
  return support::record::read_text<EncryptedContent>(text);
}

// ---- EncryptionService ----

Key EncryptionService::derive_storage_key() {
  // Once cached, the key stays the same even if the user or host name changes, until the cache is
  // cleared. Two threads may both miss here and derive it, which costs time but gives the same key
  // from the same names.
  if (auto cached = KEY_CACHE.get(std::string(STORAGE_KEY_NAME))) return *cached;
  const std::string material = user_name() + ":" + host_name();
  Key key = to_key(crypto::pbkdf2_sha256(material, kStorageSalt, kStorageIterations, 32));
  spdlog::debug("STORAGE: Derived storage key from username and hostname");
  KEY_CACHE.insert(std::string(STORAGE_KEY_NAME), key);
  return key;
}

Result<std::string> EncryptionService::encrypt_storage(std::string_view plaintext) {
  const Key key = derive_storage_key();
  // Each call needs a fresh nonce: using one twice under the same key breaks GCM's protection.
  const auto nonce = crypto::random_bytes(kNonceLen);
  crypto::Aes256GcmEncryptor cipher;
  if (Status s = cipher.start(key_bytes(key), nonce); !s.ok()) {
    return make_error("Failed to encrypt storage: {}", s.error().message());
  }
  // A store can hold tens of megabytes: the text is sealed a piece at a time straight into one
  // buffer of the final size, never held as a second copy in ciphertext or hex.
  std::string out;
  // For 100 bytes of text this is 24 + 1 + 232 + 1 + 32 = 290 characters: nonce, colon, ciphertext
  // with tag, colon, tag.
  out.reserve(2 * kNonceLen + 1 + 2 * (plaintext.size() + kTagLen) + 1 + 2 * kTagLen);
  out += crypto::hex_encode(nonce);
  out += ':';
  constexpr std::size_t kPiece = 64 * 1024;
  std::uint8_t piece[kPiece];
  // substr shortens the last piece, and GCM output is as long as its input, so the buffer is
  // always large enough. Empty text skips the loop and leaves only the tag in the middle field.
  for (std::size_t at = 0; at < plaintext.size(); at += kPiece) {
    const std::string_view part = plaintext.substr(at, kPiece);
    if (Status s = cipher.update(part, piece); !s.ok()) {
      return make_error("Failed to encrypt storage: {}", s.error().message());
    }
    append_hex(out, piece, part.size());
  }
  // The tag covers all the pieces, so it can be had only after the last update.
  auto tag = cipher.finish();
  if (!tag.ok()) return make_error("Failed to encrypt storage: {}", tag.error().message());
  // The ciphertext field ends with the tag, and the tag follows again on its own.
  append_hex(out, tag->data(), tag->size());
  out += ':';
  append_hex(out, tag->data(), std::min(kTagLen, tag->size()));
  spdlog::debug("STORAGE: Encrypted {} bytes of storage data", plaintext.size());
  return out;
}

Result<std::string> EncryptionService::decrypt_storage(std::string_view text) {
  const Key key = derive_storage_key();
  const auto parts = split_colons(text);
  if (parts.size() != 3) return make_error("Invalid encrypted storage format");
  auto nonce = crypto::hex_decode(parts[0]);
  if (!nonce.ok()) return Error("Failed to decode IV", nonce.error());
  // This field is the ciphertext with its tag at the end, and it goes to the decryption whole.
  auto sealed = crypto::hex_decode(parts[1]);
  if (!sealed.ok()) return Error("Failed to decode ciphertext", sealed.error());
  auto tag = crypto::hex_decode(parts[2]);
  if (!tag.ok()) return Error("Failed to decode auth tag", tag.error());
  if (nonce->size() != kNonceLen) return make_error("Invalid IV length");
  auto plain = crypto::aes256gcm_decrypt(key_bytes(key), *nonce, *sealed);
  if (!plain.ok()) {
    // The leading word is a contract with decrypt_storage_with_recovery, which searches for it to
    // decide whether to move the file aside. Change it in both places or recovery stops working.
    return make_error(
        "STORAGE_DECRYPTION_FAILED: Storage cannot be decrypted (hostname or username may have "
        "changed)");
  }
  if (!support::utf8::is_valid(*plain)) return make_error("Decrypted storage is not valid UTF-8");
  spdlog::debug("STORAGE: Decrypted {} bytes of storage data", plain->size());
  return std::move(plain).value();
}

// Tells a sealed store from a plain one. JSON objects contain braces, which are not hex digits, so
// they fail the test even when they happen to split into three parts.
bool EncryptionService::is_encrypted_storage(std::string_view text) {
  const auto parts = split_colons(text);
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), is_hex_field);
}

// Plain text is returned as it is. When the key does not fit, the file is moved aside and "{}" is
// returned, so the caller goes on with empty settings. Other errors, such as a wrong IV length,
// are passed up and the file stays in place.
Result<std::string> EncryptionService::decrypt_storage_with_recovery(
    const std::filesystem::path& path, std::string_view text) {
  if (!is_encrypted_storage(text)) return std::string(text);
  auto plain = decrypt_storage(text);
  if (plain.ok()) return plain;
  if (!plain.error().contains("STORAGE_DECRYPTION_FAILED")) return plain.error();
  spdlog::warn("STORAGE: Decryption failed - hostname or username may have changed");
  spdlog::warn("STORAGE: Moving undecryptable storage file aside and clearing caches");
  // Clearing also drops the cached storage key, so the next use derives it from the current user
  // and host name. Cached repository keys go with it.
  KEY_CACHE.clear();
  move_aside(path);
  return std::string("{}");
}

namespace {

// White space around the commit does not lead to a second name, but the origin counts as spelled,
// so two spellings of one repository have separate keys.
std::string repository_key_name(std::string_view initial_commit, std::string_view origin) {
  return support::text::trimmed(initial_commit) + ":" + std::string(origin);
}

// A key kept from before: in KEY_CACHE, else in the engine's store (then cached as well).
std::optional<Key> kept_repository_key(const std::string& name, const std::string& shown) {
  if (auto cached = KEY_CACHE.get(name)) {
    spdlog::debug("ENCRYPTION: Using cached key for initial commit: {}", shown);
    return cached;
  }
  // The engine's store holds keys derived in earlier runs.
  auto store = storage::engine_store();
  if (!store) return std::nullopt;
  // The value is copied out as a string, so nothing refers into the store's JSON once read
  // returns.
  std::optional<std::string> stored = store->read([&](const json& root) -> std::optional<std::string> {
    if (!root.is_object()) return std::nullopt;
    auto keys = root.find("encryptionKeys");
    if (keys == root.end() || !keys->is_object()) return std::nullopt;
    auto entry = keys->find(name);
    if (entry == keys->end() || !entry->is_string()) return std::nullopt;
    return entry->get<std::string>();
  });
  if (!stored) return std::nullopt;
  auto key = key_from_hex(*stored);
  // A stored value that is not a proper key counts as absent, which leads derive_repository_key to
  // derive it anew.
  if (!key) return std::nullopt;
  KEY_CACHE.insert(name, *key);
  spdlog::info("ENCRYPTION: Loaded key from storage for initial commit: {}", shown);
  return key;
}

// Derives the key of one spelling. One derivation of a name at a time: the initial sync derives
// it ahead of the diff upload, which then waits for that derivation instead of doing the same
// work again.
Key derived_repository_key(const std::string& name, std::string_view initial_commit, std::string_view origin,
                           const std::string& shown, bool cache) {
  static std::mutex deriving_mutex;
  static std::map<std::string, std::shared_future<Key>> deriving;
  std::promise<Key> mine;
  {
    // Under one lock the caller finds a cached key, joins a running derivation or registers its
    // own. The cache is looked at again because another thread may have finished since the
    // caller's first look.
    std::unique_lock lock(deriving_mutex);
    if (auto cached = KEY_CACHE.get(name)) return *cached;
    if (const auto it = deriving.find(name); it != deriving.end()) {
      // The shared future is copied before unlocking, as the owner erases the map entry when done.
      // Waiting with the lock held would block the owner in that very step and neither thread
      // could go on.
      std::shared_future<Key> theirs = it->second;
      lock.unlock();
      return theirs.get();
    }
    deriving.emplace(name, mine.get_future().share());
  }
  const auto done = [&] {
    std::lock_guard lock(deriving_mutex);
    deriving.erase(name);
  };

  spdlog::info("ENCRYPTION: Deriving key from initial commit: {} (this may take a moment)", shown);
  const std::string material = support::text::trimmed(initial_commit) + "-" + std::string(origin);
  Key key;
  // A failure must reach the waiters and also remove the entry. If the entry stayed, later callers
  // for this name would join a finished, failed derivation instead of trying again.
  try {
    key = to_key(crypto::pbkdf2_sha256(material, kRepositorySalt, kRepositoryIterations, 32));
  } catch (...) {
    mine.set_exception(std::current_exception());
    done();
    throw;
  }
  spdlog::info("ENCRYPTION: Derived key from initial commit: {}", shown);
  // Cached before the derivation is done, so that no asker after it derives it again.
  if (cache) KEY_CACHE.insert(name, key);
  // Waiters hold their own copies of the shared future, so erasing the entry right after this does
  // not disturb them.
  mine.set_value(key);
  done();
  return key;
}

// When the cached key's name may be stored, saves the cache through the store's own write
// path, so its lock orders this against every other writer of the file and its in-memory
// copy keeps the key for its later rewrites.
void save_key(const std::string& name) {
  auto store = storage::engine_store();
  if (!store) {
    spdlog::debug("ENCRYPTION: No settings store registered; key kept in memory only");
    return;
  }
  // Such a key still works for this process but has to be derived again in the next one.
  if (!storable_key_name(name)) {
    spdlog::debug("ENCRYPTION: the origin's spelling carries credentials; key kept in memory only");
    return;
  }
  // The snapshot is taken inside the write, so it has the keys cached at that moment, and it
  // replaces the whole "encryptionKeys" member. A root that is not an object is replaced by an
  // empty one first.
  Status saved = store->write([](json& root) {
    if (!root.is_object()) root = json::object();
    root["encryptionKeys"] = KEY_CACHE.snapshot();
  });
  // A failed save is only logged, since the key is already cached and usable.
  if (!saved.ok()) {
    spdlog::warn("ENCRYPTION: Failed to save key to storage: {}", saved.error().chain());
  } else {
    spdlog::debug("ENCRYPTION: Saved encryption keys to storage");
  }
}

}  // namespace

Key EncryptionService::derive_repository_key(std::string_view initial_commit, std::string_view origin) {
  const std::string name = repository_key_name(initial_commit, origin);
  // Only the first 8 characters of the commit go into the log messages.
  const std::string shown = support::text::truncate_chars(initial_commit, 8);
  if (auto kept = kept_repository_key(name, shown)) return *kept;
  const Key key = derived_repository_key(name, initial_commit, origin, shown, true);
  KEY_CACHE.insert(name, key);  // also when a trial derived it meanwhile
  save_key(name);
  return key;
}

// Unlike derive_repository_key, this neither caches nor saves a key it derives, so trying an
// origin leaves no trace; keep_repository_key is the step that retains it. A key found in the
// store is cached all the same. With kept_only the slow derivation is skipped and a miss gives
// nullopt.
std::optional<Key> EncryptionService::trial_repository_key(std::string_view initial_commit, std::string_view origin,
                                                           bool kept_only) {
  const std::string name = repository_key_name(initial_commit, origin);
  const std::string shown = support::text::truncate_chars(initial_commit, 8);
  if (auto kept = kept_repository_key(name, shown)) return kept;
  if (kept_only) return std::nullopt;
  return derived_repository_key(name, initial_commit, origin, shown, false);
}

void EncryptionService::keep_repository_key(std::string_view initial_commit, std::string_view origin, const Key& key) {
  const std::string name = repository_key_name(initial_commit, origin);
  // A missing name compares unequal to any key, so both a new and a changed key go on to be saved,
  // while an unchanged one costs no store write.
  if (KEY_CACHE.get(name) == key) return;
  KEY_CACHE.insert(name, key);
  save_key(name);
}

Result<std::string> EncryptionService::encrypt_content(std::string_view plaintext,
                                                       const Key& key) {
  const auto nonce = crypto::random_bytes(kNonceLen);
  auto sealed = crypto::aes256gcm_encrypt(key_bytes(key), nonce, plaintext);
  if (!sealed.ok()) return make_error("Failed to encrypt content: {}", sealed.error().message());
  const auto& ct = *sealed;
  // The sealed bytes end with the tag, so 10 bytes of text give 26 and the tag starts at offset
  // 10. It is copied into its own field and also stays in the content. The min keeps the
  // subtraction below from wrapping around.
  const std::size_t tag_len = std::min(kTagLen, ct.size());
  EncryptedContent record;
  record.encrypted_content = crypto::hex_encode(ct);
  record.iv = crypto::hex_encode(nonce);
  record.auth_tag = crypto::hex_encode(ct.data() + (ct.size() - tag_len), tag_len);
  return record.to_json_text();
}

// Adds only the UTF-8 check; content that need not be text goes through decrypt_content_bytes.
Result<std::string> EncryptionService::decrypt_content(std::string_view text, const Key& key) {
  auto plain = decrypt_content_bytes(text, key);
  if (plain.ok() && !support::utf8::is_valid(*plain)) return make_error("Decrypted content is not valid UTF-8");
  return plain;
}

Result<std::string> EncryptionService::decrypt_content_bytes(std::string_view text, const Key& key) {
  auto record = EncryptedContent::from_json_text(text);
  if (!record.ok()) return Error("Failed to parse encrypted JSON", record.error());
  auto sealed = crypto::hex_decode(record->encrypted_content);
  if (!sealed.ok()) return Error("Failed to decode encrypted content", sealed.error());
  auto nonce = crypto::hex_decode(record->iv);
  if (!nonce.ok()) return Error("Failed to decode IV", nonce.error());
  // Hex of another length decodes without error, so the size is checked before the nonce reaches
  // the cipher.
  if (nonce->size() != kNonceLen) return make_error("Invalid IV length");
  auto plain = crypto::aes256gcm_decrypt(key_bytes(key), *nonce, *sealed);
  // GCM cannot tell a wrong key from altered data, so both end in this one error.
  if (!plain.ok()) {
    return make_error("Failed to decrypt content (auth tag mismatch or corrupted data): {}",
                      plain.error().message());
  }
  return std::move(plain).value();
}

}  // namespace quorrel::services::storage::encryption
