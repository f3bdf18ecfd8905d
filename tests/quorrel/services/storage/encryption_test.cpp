// Tests of encryption: storage key and text form, recovery, key cache, repository keys.
#include "quorrel/services/storage/encryption.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/env.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"

namespace quorrel::services::storage::encryption {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::StorageCache;

// Independently computed: PBKDF2-HMAC-SHA256, 600000 iterations, of "c0ffee1234-<origin>".
constexpr const char* kCommit = "c0ffee1234";
constexpr const char* kOrigin = "github.com/acme/widgets";
constexpr const char* kRepoKeyHex =
    "b5aa05fde5ada1e20a564ede41ffe2d8a332aab04ddaac70c68c168485759676";

std::string key_hex(const Key& key) { return support::crypto::hex_encode(key.data(), key.size()); }

Key fixed_key(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

std::string read_text(const fs::path& p) {
  auto r = support::fs::read_file(p);
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? *r : std::string();
}

std::vector<fs::path> backups_of(const fs::path& file) {
  std::vector<fs::path> out;
  const std::string prefix = file.filename().string() + ".undecryptable-";
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

class EncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KEY_CACHE.clear();
    env.set("USER", "alice");
  }
  void TearDown() override { KEY_CACHE.clear(); }

  kit::TempHome home;
  kit::ScopedEnv env;
};

// ---- storage key and storage text form ----

TEST_F(EncryptionTest, StorageKeyComesFromUserAndHostName) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host)), 0);
  const auto expected = support::crypto::pbkdf2_sha256(std::string("alice:") + host,
                                                       "qemb-vault-sealing-salt-r7", 100000, 32);
  const Key key = EncryptionService::derive_storage_key();
  EXPECT_EQ(key_hex(key), support::crypto::hex_encode(expected));
  EXPECT_EQ(KEY_CACHE.get("__STORAGE_KEY__"), key);

  // USERNAME stands in when USER is missing.
  KEY_CACHE.clear();
  env.unset("USER");
  env.set("USERNAME", "alice");
  EXPECT_EQ(EncryptionService::derive_storage_key(), key);

  KEY_CACHE.clear();
  env.set("USER", "bob");
  EXPECT_NE(EncryptionService::derive_storage_key(), key);
}

TEST_F(EncryptionTest, StorageTextRoundTripsWithFreshNonces) {
  const std::string plain = "{\n  \"k\": \"välue\"\n}";
  auto a = EncryptionService::encrypt_storage(plain);
  auto b = EncryptionService::encrypt_storage(plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);

  const auto first = a->find(':');
  const auto second = a->rfind(':');
  ASSERT_NE(first, second);
  const std::string nonce = a->substr(0, first);
  const std::string sealed = a->substr(first + 1, second - first - 1);
  const std::string tag = a->substr(second + 1);
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_EQ(sealed.size(), 2 * (plain.size() + 16));
  EXPECT_EQ(tag, sealed.substr(sealed.size() - 32));
  EXPECT_TRUE(EncryptionService::is_encrypted_storage(*a));

  for (const auto& text : {*a, *b}) {
    auto back = EncryptionService::decrypt_storage(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

// Stores are sealed a piece at a time; texts on and around the piece size and an empty one
// keep the same form and come back whole.
TEST_F(EncryptionTest, EmptyAndLargeStorageTextsRoundTrip) {
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{300001}}) {
    std::string plain(size, 'x');
    for (std::size_t i = 0; i < size; i += 97) plain[i] = static_cast<char>('a' + i % 26);
    auto sealed = EncryptionService::encrypt_storage(plain);
    ASSERT_TRUE(sealed.ok()) << size;
    const auto first = sealed->find(':');
    const auto second = sealed->rfind(':');
    EXPECT_EQ(second - first - 1, 2 * (size + 16)) << size;
    EXPECT_EQ(sealed->substr(second + 1), sealed->substr(second - 32, 32)) << size;
    auto back = EncryptionService::decrypt_storage(*sealed);
    ASSERT_TRUE(back.ok()) << size << ": " << back.error().message();
    EXPECT_EQ(*back, plain) << size;
  }
}

TEST_F(EncryptionTest, DecryptStorageReportsEachFault) {
  auto good = EncryptionService::encrypt_storage("{}");
  ASSERT_TRUE(good.ok());
  const std::string nonce = good->substr(0, 24);
  const std::string rest = good->substr(25);
  const std::string sealed = rest.substr(0, rest.find(':'));
  const std::string tag = rest.substr(rest.find(':') + 1);
  std::string altered = sealed;
  altered[0] = altered[0] == '0' ? '1' : '0';

  struct Case {
    std::string text;
    std::string error;  // empty: decrypts to "{}"
  };
  const std::vector<Case> cases = {
      {nonce + ":" + sealed + ":" + tag + ":00", "Invalid encrypted storage format"},
      {nonce + ":" + sealed, "Invalid encrypted storage format"},
      {"zz" + nonce.substr(2) + ":" + sealed + ":" + tag, "Failed to decode IV"},
      {nonce + ":" + sealed + "0:" + tag, "Failed to decode ciphertext"},
      {nonce + ":" + sealed + ":x" + tag, "Failed to decode auth tag"},
      {nonce.substr(2) + ":" + sealed + ":" + tag, "Invalid IV length"},
      {nonce + ":" + altered + ":" + tag,
       "STORAGE_DECRYPTION_FAILED: Storage cannot be decrypted (hostname or username may have "
       "changed)"},
      // The third field is only checked for being hexadecimal.
      {nonce + ":" + sealed + ":00", ""},
      {nonce + ":" + support::crypto::hex_encode(support::crypto::hex_decode(sealed).value()) +
           ":" + tag,
       ""},
  };
  for (const auto& c : cases) {
    auto r = EncryptionService::decrypt_storage(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, "{}");
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }

  // Upper-case hexadecimal is read as well.
  std::string upper = *good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = EncryptionService::decrypt_storage(upper);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{}");
}

TEST_F(EncryptionTest, DecryptStorageRefusesNonUtf8Plaintext) {
  auto sealed = EncryptionService::encrypt_storage("\xff\xfe");
  ASSERT_TRUE(sealed.ok());
  auto r = EncryptionService::decrypt_storage(*sealed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Decrypted storage is not valid UTF-8");
}

TEST(EncryptionStorageForm, TellsEncryptedTextFromPlainText) {
  struct Case {
    const char* text;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"{}", false},
      {"", false},
      {"ab:cd", false},
      {"ab:cd:ef:01", false},
      {"ab::ef", false},       // empty field
      {"ab:cde:ef", false},    // odd length
      {"ab:cg:ef", false},     // letter beyond f
      {"{\"a\":1}", false},
      {"ab:cd:ef", true},
      {"AB:CD:EF", true},
      {"0123456789abcdefABCDEF00:00:11", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncryptionService::is_encrypted_storage(c.text), c.encrypted) << c.text;
  }
}

// ---- recovery of a store that the current key cannot open ----

TEST_F(EncryptionTest, RecoveryPassesPlainTextThrough) {
  auto r = EncryptionService::decrypt_storage_with_recovery(home.path() / "absent", "{\"a\":1}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"a\":1}");
}

TEST_F(EncryptionTest, RecoveryMovesAnUndecryptableFileAsideAndEmptiesTheCache) {
  const fs::path file = home.path() / ".storage.quv";
  auto sealed = EncryptionService::encrypt_storage("{\"secret\": 1}");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(support::fs::atomic_write(file, *sealed, 0600).ok());

  // Another user name gives another key.
  KEY_CACHE.clear();
  env.set("USER", "bob");
  KEY_CACHE.insert("c:o", fixed_key(7));

  auto r = EncryptionService::decrypt_storage_with_recovery(file, *sealed);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "{}");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(KEY_CACHE.size(), 0u);

  auto backups = backups_of(file);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), *sealed);

  // A second failure shortly after never overwrites the first backup.
  ASSERT_TRUE(support::fs::atomic_write(file, *sealed, 0600).ok());
  auto again = EncryptionService::decrypt_storage_with_recovery(file, *sealed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(backups_of(file).size(), 2u);

  // The original key opens the backup again.
  KEY_CACHE.clear();
  env.set("USER", "alice");
  auto restored = EncryptionService::decrypt_storage(read_text(backups[0]));
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, "{\"secret\": 1}");
}

TEST_F(EncryptionTest, RecoveryReturnsOtherFaultsAndKeepsTheFile) {
  const fs::path file = home.path() / ".storage.quv";
  const std::string text = "0011:2233:4455";  // nonce too short
  ASSERT_TRUE(support::fs::atomic_write(file, text, 0600).ok());
  KEY_CACHE.insert("c:o", fixed_key(7));

  auto r = EncryptionService::decrypt_storage_with_recovery(file, text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid IV length");
  EXPECT_EQ(read_text(file), text);
  EXPECT_TRUE(KEY_CACHE.get("c:o").has_value());
  EXPECT_TRUE(backups_of(file).empty());
}

// ---- key cache ----

TEST_F(EncryptionTest, KeyCacheLoadsOnlyUsableStoredEntriesAndSnapshotsThemAsHex) {
  const std::string good(64, 'a');
  const json stored = {
      {"ok", good},
      {"upper", std::string(64, 'B')},
      {"short", std::string(62, 'a')},
      {"long", std::string(66, 'a')},
      {"odd", std::string(63, 'a')},
      {"nonhex", std::string(63, 'a') + "g"},
      {"number", 5},
      {"null", nullptr},
  };
  auto entries = KeyCache::entries_from_json(stored);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(KeyCache::entries_from_json(json::array({good})).size(), 0u);
  EXPECT_EQ(KeyCache::entries_from_json(json(good)).size(), 0u);

  KEY_CACHE.insert("ok", fixed_key(1));
  EXPECT_EQ(KEY_CACHE.load(entries), 2u);  // replaces "ok"
  EXPECT_EQ(KEY_CACHE.get("ok"), fixed_key(0xaa));

  const json snap = KEY_CACHE.snapshot();
  EXPECT_EQ(snap, (json{{"ok", good}, {"upper", std::string(64, 'b')}}));

  KEY_CACHE.clear();
  EXPECT_EQ(KEY_CACHE.size(), 0u);
  EXPECT_EQ(KEY_CACHE.snapshot(), json::object());
}

// ---- repository key ----

TEST_F(EncryptionTest, RepositoryKeyIgnoresBlanksAroundTheCommitButNotTheOriginForm) {
  // No engine store: the key is derived and kept in memory only.
  ASSERT_EQ(storage::engine_store(), nullptr);
  const Key key = EncryptionService::derive_repository_key(std::string("  ") + kCommit + "\n",
                                                           kOrigin);
  EXPECT_EQ(key_hex(key), kRepoKeyHex);
  const std::string name = std::string(kCommit) + ":" + kOrigin;
  EXPECT_EQ(KEY_CACHE.get(name), key);
  EXPECT_EQ(KEY_CACHE.size(), 1u);

  EXPECT_EQ(EncryptionService::derive_repository_key(kCommit, kOrigin), key);
  EXPECT_EQ(KEY_CACHE.size(), 1u);

  const Key other = EncryptionService::derive_repository_key(kCommit, "git@github.com:acme/widgets.git");
  EXPECT_EQ(key_hex(other), "836482ade380722e4158cb30df8aea98820578ccfaa2a144ff93f30d51655ff8");
  EXPECT_EQ(KEY_CACHE.size(), 2u);
  EXPECT_FALSE(fs::exists(home.path() / ".velk-code"));
}

// The initial sync derives a repository's key ahead of the diff upload, which asks for the
// same key meanwhile: the slow derivation runs once and both get its key.
TEST_F(EncryptionTest, RepositoryKeyAskedTwiceAtOnceIsDerivedOnce) {
  kit::LogCapture log;
  std::vector<Key> got(4);
  {
    std::vector<std::jthread> askers;
    for (auto& key : got)
      askers.emplace_back([&key] { key = EncryptionService::derive_repository_key(kCommit, kOrigin); });
  }
  for (const Key& key : got) EXPECT_EQ(key_hex(key), kRepoKeyHex);
  EXPECT_EQ(log.count("ENCRYPTION: Deriving key"), 1u);
  EXPECT_EQ(KEY_CACHE.size(), 1u);
}

TEST_F(EncryptionTest, RepositoryKeyIsTakenFromTheEngineStoreWhenSaved) {
  auto store = StorageCache::load(std::make_shared<std::mutex>());
  ASSERT_TRUE(store.ok());
  const std::string name = std::string(kCommit) + ":" + kOrigin;
  // A stored key that no derivation would give shows that the lookup was used.
  ASSERT_TRUE((*store)->write([&](json& root) {
    root["encryptionKeys"] = {{name, key_hex(fixed_key(0x5a))}};
  }).ok());

  EXPECT_EQ(EncryptionService::derive_repository_key(kCommit, kOrigin), fixed_key(0x5a));
  EXPECT_EQ(KEY_CACHE.get(name), fixed_key(0x5a));
}

TEST_F(EncryptionTest, NewRepositoryKeyIsSavedThroughTheEngineStore) {
  auto loaded = StorageCache::load(std::make_shared<std::mutex>());
  ASSERT_TRUE(loaded.ok());
  auto store = *loaded;
  const std::string name = std::string(kCommit) + ":" + kOrigin;
  // An unusable stored entry falls through to derivation and is replaced.
  ASSERT_TRUE(store->write([&](json& root) {
    root["userSettings"] = {{"aiProvider", "anthropic"}};
    root["encryptionKeys"] = {{name, std::string(62, 'a')}, {"stale:entry", std::string(64, 'c')}};
  }).ok());
  KEY_CACHE.insert("cached:elsewhere", fixed_key(3));

  const Key key = EncryptionService::derive_repository_key(kCommit, kOrigin);
  EXPECT_EQ(key_hex(key), kRepoKeyHex);

  // The whole cache replaces the stored object, but for the store's own key, which it never
  // holds; other owners' keys are untouched.
  const json expected_keys = KEY_CACHE.snapshot();
  EXPECT_TRUE(KEY_CACHE.get(std::string(STORAGE_KEY_NAME)));
  EXPECT_FALSE(expected_keys.contains(STORAGE_KEY_NAME));
  const json root = store->read([](const json& r) { return r; });
  EXPECT_EQ(root["encryptionKeys"], expected_keys);
  EXPECT_EQ(root["encryptionKeys"].size(), 2u);
  EXPECT_EQ(root["encryptionKeys"][name], kRepoKeyHex);
  EXPECT_EQ(root["encryptionKeys"]["cached:elsewhere"], key_hex(fixed_key(3)));
  EXPECT_FALSE(root["encryptionKeys"].contains("stale:entry"));
  EXPECT_EQ(root["userSettings"]["aiProvider"], "anthropic");

  // And it reached the file.
  auto plain = EncryptionService::decrypt_storage(read_text(store->path()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(json::parse(*plain), root);

  // A later process finds it there without deriving.
  store.reset();
  loaded = std::shared_ptr<StorageCache>();
  KEY_CACHE.clear();
  auto again = StorageCache::load(std::make_shared<std::mutex>());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->read([&](const json& r) { return r["encryptionKeys"].contains(name); }));
  EXPECT_EQ(EncryptionService::derive_repository_key(kCommit, kOrigin), key);
}

// A key derived from a spelling that carries a user name or password works in memory and never
// reaches the store, neither as a name nor in the file.
TEST_F(EncryptionTest, KeysOfCredentialedSpellingsStayInMemory) {
  auto loaded = StorageCache::load(std::make_shared<std::mutex>());
  ASSERT_TRUE(loaded.ok());
  auto store = *loaded;
  const std::string spellings[] = {"https://probeuser:tok-SECRET-42@github.com/acme/widgets.git",
                                   "https://tok-SECRET-42@github.com/acme/widgets",
                                   "ssh://probeuser:tok-SECRET-42@github.com/acme/widgets.git"};
  for (const auto& spelling : spellings) {
    const Key key = EncryptionService::derive_repository_key(kCommit, spelling);
    EXPECT_EQ(KEY_CACHE.get(std::string(kCommit) + ":" + spelling), key) << spelling;
  }
  EncryptionService::derive_repository_key(kCommit, kOrigin);
  const json kept = store->read([](const json& r) { return r.value("encryptionKeys", json()); });
  EXPECT_EQ(kept, (json{{std::string(kCommit) + ":" + kOrigin, kRepoKeyHex}}));
  auto plain = EncryptionService::decrypt_storage(read_text(store->path()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->find("tok-SECRET-42"), std::string::npos);
  EXPECT_EQ(plain->find(STORAGE_KEY_NAME), std::string::npos);
}

TEST_F(EncryptionTest, OnlyTheLiveLoadedStoreIsRegistered) {
  auto scratch = StorageCache::in_memory();
  EXPECT_EQ(storage::engine_store(), nullptr);

  auto loaded = StorageCache::load(std::make_shared<std::mutex>());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(storage::engine_store(), *loaded);

  loaded = std::shared_ptr<StorageCache>();
  EXPECT_EQ(storage::engine_store(), nullptr);
}

// ---- content records ----

TEST_F(EncryptionTest, ContentRecordRoundTripsInItsWrittenForm) {
  const Key key = fixed_key(0x42);
  for (const std::string plain : {"", "abc", "fn main() {\n    println!(\"ünïcødé\");\n}\n"}) {
    auto text = EncryptionService::encrypt_content(plain, key);
    ASSERT_TRUE(text.ok());
    const auto record = json::parse(*text);
    ASSERT_EQ(record.size(), 3u);
    const std::string sealed = record["encryptedContent"];
    EXPECT_EQ(sealed.size(), 2 * plain.size() + 32);
    EXPECT_EQ(record["iv"].get<std::string>().size(), 24u);
    EXPECT_EQ(record["authTag"], sealed.substr(sealed.size() - 32));
    EXPECT_EQ(*text, "{\"encryptedContent\":\"" + sealed + "\",\"iv\":\"" +
                         record["iv"].get<std::string>() + "\",\"authTag\":\"" +
                         record["authTag"].get<std::string>() + "\"}");

    auto back = EncryptionService::decrypt_content(*text, key);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  auto a = EncryptionService::encrypt_content("same", key);
  auto b = EncryptionService::encrypt_content("same", key);
  EXPECT_NE(*a, *b);
}

TEST_F(EncryptionTest, ContentRecordReadingIsStrictWhereItMatters) {
  const Key key = fixed_key(0x42);
  auto text = EncryptionService::encrypt_content("hello", key);
  ASSERT_TRUE(text.ok());
  const json rec = json::parse(*text);
  const std::string ct = rec["encryptedContent"], iv = rec["iv"], tag = rec["authTag"];
  auto obj = [&](const std::string& extra) {
    return "{\"encryptedContent\":\"" + ct + "\",\"iv\":\"" + iv + "\"" + extra + "}";
  };

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: decrypts to "hello"
  };
  std::string other_ct = ct;
  other_ct[0] = other_ct[0] == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {"any auth tag", obj(",\"authTag\":\"not even hex\""), ""},
      {"metadata object", obj(",\"authTag\":\"\",\"metadata\":{\"a\":[1,2]}"), ""},
      {"metadata null", obj(",\"authTag\":\"\",\"metadata\":null"), ""},
      {"unknown key", obj(",\"authTag\":\"\",\"extra\":5"), ""},
      {"trailing white space", obj(",\"authTag\":\"\"") + " \t\r\n", ""},
      {"no auth tag", obj(""), "Failed to parse encrypted JSON"},
      {"auth tag not text", obj(",\"authTag\":5"), "Failed to parse encrypted JSON"},
      {"iv twice", obj(",\"authTag\":\"\",\"iv\":\"" + iv + "\""), "Failed to parse encrypted JSON"},
      {"metadata twice", obj(",\"authTag\":\"\",\"metadata\":1,\"metadata\":1"),
       "Failed to parse encrypted JSON"},
      {"unknown key twice", obj(",\"authTag\":\"\",\"extra\":5,\"extra\":6"),
       "Failed to parse encrypted JSON"},
      {"trailing text", obj(",\"authTag\":\"\"") + " x", "Failed to parse encrypted JSON"},
      {"two objects", obj(",\"authTag\":\"\"") + obj(",\"authTag\":\"\""),
       "Failed to parse encrypted JSON"},
      {"array", "[\"" + ct + "\",\"" + iv + "\",\"" + tag + "\"]", "Failed to parse encrypted JSON"},
      {"not json", "nope", "Failed to parse encrypted JSON"},
      {"odd content digits",
       "{\"encryptedContent\":\"" + ct + "0\",\"iv\":\"" + iv + "\",\"authTag\":\"\"}",
       "Failed to decode encrypted content"},
      {"bad iv digits", "{\"encryptedContent\":\"" + ct + "\",\"iv\":\"zz" + iv.substr(2) +
                            "\",\"authTag\":\"\"}",
       "Failed to decode IV"},
      {"iv of 16 bytes", "{\"encryptedContent\":\"" + ct + "\",\"iv\":\"" + iv + "00000000" +
                             "\",\"authTag\":\"\"}",
       "Invalid IV length"},
      {"altered content", "{\"encryptedContent\":\"" + other_ct + "\",\"iv\":\"" + iv +
                              "\",\"authTag\":\"" + tag + "\"}",
       "Failed to decrypt content (auth tag mismatch or corrupted data): Error"},
      {"no tag at all", "{\"encryptedContent\":\"\",\"iv\":\"" + iv + "\",\"authTag\":\"\"}",
       "Failed to decrypt content (auth tag mismatch or corrupted data): Error"},
  };
  for (const auto& c : cases) {
    auto r = EncryptionService::decrypt_content(c.text, key);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
      EXPECT_EQ(*r, "hello") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name << ": " << r.error().chain();
    }
  }

  auto wrong_key = EncryptionService::decrypt_content(*text, fixed_key(0x43));
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error().message(),
            "Failed to decrypt content (auth tag mismatch or corrupted data): Error");
}

TEST_F(EncryptionTest, ContentThatIsNotUtf8IsRefusedAfterDecryption) {
  auto text = EncryptionService::encrypt_content("\xc3\x28", fixed_key(1));
  ASSERT_TRUE(text.ok());
  auto r = EncryptionService::decrypt_content(*text, fixed_key(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Decrypted content is not valid UTF-8");
}

}  // namespace
}  // namespace quorrel::services::storage::encryption
