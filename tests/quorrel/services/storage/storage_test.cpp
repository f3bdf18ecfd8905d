// Tests of the settings store: encrypted file, recovery, failed writes, data folder wipe.
#include "quorrel/services/storage/storage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/env.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/fs.hpp"

namespace quorrel::services::storage {
namespace {

namespace fs = std::filesystem;
using storage::encryption::EncryptionService;
using storage::encryption::KEY_CACHE;
using nlohmann::json;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& p) {
  auto r = support::fs::read_file(p);
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? *r : std::string();
}

void put_file(const fs::path& p, const std::string& text) {
  ASSERT_TRUE(support::fs::atomic_write(p, text, 0600).ok());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KEY_CACHE.clear();
    env.set("USER", "alice");
  }
  void TearDown() override { KEY_CACHE.clear(); }

  fs::path data_dir() const { return home.path() / ".velk-code"; }
  fs::path store_file() const { return data_dir() / ".storage.quv"; }

  std::shared_ptr<StorageCache> load() {
    auto r = StorageCache::load(std::make_shared<std::mutex>());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    return r.ok() ? *r : nullptr;
  }

  json snapshot(const StorageCache& s) { return s.read([](const json& r) { return r; }); }

  kit::TempHome home;
  kit::ScopedEnv env;
};

TEST_F(StorageTest, StartsEmptyAndWritesNothingUntilTheFirstChange) {
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), store_file());
  EXPECT_EQ(snapshot(*store), json::object());
  EXPECT_FALSE(fs::exists(data_dir()));

  ASSERT_TRUE(store->write([](json& r) { r["userLanguages"] = {{"0", "de"}}; }).ok());
  EXPECT_TRUE(fs::exists(store_file()));
  EXPECT_EQ(mode_of(store_file()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
}

// A process killed between writing the temporary file and renaming it leaves the file behind;
// the next start removes it, but never the file of a writer that is still running.
TEST_F(StorageTest, StartRemovesTemporaryFilesOfDeadWriters) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  put_file(store_file(), R"({"userLanguages":{"0":"de"}})");
  const std::string dead = fmt::format(".storage.quv.tmp-{}-1f2e3d", child);
  const std::string live = fmt::format(".storage.quv.tmp-{}-4c5b", ::getpid());
  for (const std::string& name : {dead, live, std::string("notes.tmp-x"), std::string("a.tmp-12-zz")})
    put_file(data_dir() / name, "partial");

  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(snapshot(*store)["userLanguages"]["0"], "de");
  EXPECT_EQ(names_in(data_dir()), (std::vector<std::string>{".storage.quv", live, "a.tmp-12-zz", "notes.tmp-x"}));
}

TEST_F(StorageTest, RoundTripsThroughEncryptionOnDisk) {
  const json value = {
      {"auth", {{"user", {{"login", "alice"}}}, {"tokens", nullptr}}},
      {"recentProjects", json::array({{{"root", "/src/ä"}}})},
      {"llmUsage", {{"month", "2026-01"}, {"input", 12345}}},
  };
  {
    auto store = load();
    ASSERT_TRUE(store->write([&](json& r) { r = value; }).ok());
  }
  const std::string on_disk = read_text(store_file());
  EXPECT_TRUE(EncryptionService::is_encrypted_storage(on_disk));
  EXPECT_EQ(on_disk.find("alice"), std::string::npos);
  EXPECT_FALSE(json::accept(on_disk));

  auto plain = EncryptionService::decrypt_storage(on_disk);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, value.dump(2));

  KEY_CACHE.clear();  // as in a new process
  auto again = load();
  EXPECT_EQ(snapshot(*again), value);
}

TEST_F(StorageTest, LocalApiSwitchSelectsItsOwnFile) {
  put_file(store_file(), "{\"production\": true}");
  env.set("LOCAL_API", "1");
  auto store = load();
  EXPECT_EQ(store->path(), data_dir() / ".storage.local.quv");
  EXPECT_EQ(snapshot(*store), json::object());
  ASSERT_TRUE(store->write([](json& r) { r["local"] = true; }).ok());
  EXPECT_TRUE(fs::exists(data_dir() / ".storage.local.quv"));
  EXPECT_EQ(read_text(store_file()), "{\"production\": true}");
}

// The names of the files that an unreadable store was moved to.
std::vector<std::string> set_aside(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : names_in(dir)) {
    if (name.rfind(".storage.quv.unreadable-", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST_F(StorageTest, PlainTextFilesLoadAsTheyAreOrAreMovedAside) {
  struct Case {
    std::string text;
    json expected;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"{\"stopCollisionMode\": \"warn\"}", {{"stopCollisionMode", "warn"}}, false},
      {"  {}  ", json::object(), false},
      {"not json at all", json::object(), true},
      {"", json::object(), true},
      {"{\"truncated\": ", json::object(), true},
      {"[1, 2]", json::object(), true},
      {"42", json::object(), true},
      {"\"text\"", json::object(), true},
      {"null", json::object(), true},
      // Encrypted, but what it holds is not a JSON object.
      {EncryptionService::encrypt_storage("garbage").value(), json::object(), true},
      {EncryptionService::encrypt_storage("[\"a\"]").value(), json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(data_dir());
    put_file(store_file(), c.text);
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(snapshot(*store), c.expected);
    const auto aside = set_aside(data_dir());
    if (c.unreadable) {
      // Kept whole beside the store, which starts empty and never overwrites it.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_text(data_dir() / aside[0]), c.text);
      EXPECT_FALSE(fs::exists(store_file()));
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(read_text(store_file()), c.text);  // loading never rewrites
    }
    ASSERT_TRUE(store->write([](json& r) { r["k"] = 1; }).ok());
    auto plain = EncryptionService::decrypt_storage(read_text(store_file()));
    ASSERT_TRUE(plain.ok());
    json expected = c.expected;
    expected["k"] = 1;
    EXPECT_EQ(json::parse(*plain), expected);
    if (c.unreadable) {
      EXPECT_EQ(read_text(data_dir() / aside[0]), c.text);
    }
  }
}

TEST_F(StorageTest, UndecryptableStoreIsKeptAsBackupAndStoreStartsEmpty) {
  {
    auto store = load();
    ASSERT_TRUE(store->write([](json& r) { r["userSettings"] = {{"aiProvider", "openrouter"}}; })
                    .ok());
  }
  const std::string sealed = read_text(store_file());
  KEY_CACHE.clear();
  env.set("USER", "bob");
  KEY_CACHE.insert("commit:origin", storage::encryption::Key{});

  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(snapshot(*store), json::object());
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_FALSE(KEY_CACHE.get("commit:origin").has_value());

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    if (e.path().filename().string().rfind(".storage.quv.undecryptable-", 0) == 0) {
      backups.push_back(e.path());
    }
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), sealed);

  // New settings go to a new file; the backup stays.
  ASSERT_TRUE(store->write([](json& r) { r["k"] = 1; }).ok());
  EXPECT_TRUE(fs::exists(store_file()));
  EXPECT_EQ(read_text(backups[0]), sealed);
}

// Three hex fields that fail for another reason than the key: the start goes on without them,
// and the file is kept aside.
TEST_F(StorageTest, OtherDecryptionFaultsStartEmptyAndKeepTheFileAside) {
  const std::string not_utf8 = [] {
    auto sealed = EncryptionService::encrypt_storage("{\"a\":\"\xff\"}");
    return sealed.ok() ? *sealed : std::string();
  }();
  ASSERT_FALSE(not_utf8.empty());
  for (const std::string& text : {std::string("00:11:22"), not_utf8}) {
    SCOPED_TRACE(text.substr(0, 20));
    fs::remove_all(data_dir());
    put_file(store_file(), text);
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(snapshot(*store), json::object());
    const auto aside = set_aside(data_dir());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(data_dir() / aside[0]), text);
  }
}

// A store that exists but cannot be read is not taken for a first start: the start stops
// with the reason rather than overwrite the user's settings later.
TEST_F(StorageTest, StoreThatCannotBeReadStopsTheLoadWithTheReason) {
  fs::create_directories(store_file());  // a folder where the file should be
  auto r = StorageCache::load(std::make_shared<std::mutex>());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find(".storage.quv"), std::string::npos) << r.error().chain();
  EXPECT_TRUE(fs::is_directory(store_file()));

  // A data directory of another user: the file is there, only this user may not see it.
  fs::remove_all(store_file());
  put_file(store_file(), "{\"userLanguages\": {\"0\": \"de\"}}");
  fs::permissions(data_dir(), fs::perms::owner_all);
  Result<std::shared_ptr<StorageCache>> other = support::Error("not run");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::seteuid(65534), 0);
  } else {
    fs::permissions(data_dir(), fs::perms::none);
  }
  other = StorageCache::load(std::make_shared<std::mutex>());
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  } else {
    fs::permissions(data_dir(), fs::perms::owner_all);
  }
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "cannot read the storage file \"" + store_file().string() + "\": Permission denied");
}

// The store holds the sign-in's tokens: a file that another user owns or may write, or a link,
// is not read (whatever it says could have been put there), and the start stops with why.
TEST_F(StorageTest, AStoreOthersMayHaveWrittenStopsTheLoadWithTheReason) {
  const std::string elsewhere = (home.path() / "planted").string();
  const struct {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"writable by others", [&] { ::chmod(store_file().c_str(), 0666); }, "may be written by other users (mode 666)"},
      {"writable by its group", [&] { ::chmod(store_file().c_str(), 0660); }, "may be written by other users (mode 660)"},
      {"a link", [&] {
         fs::rename(store_file(), elsewhere);
         fs::create_symlink(elsewhere, store_file());
       }, "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store_file());
    fs::remove(elsewhere);
    put_file(store_file(), R"({"userLanguages":{"0":"de"}})");
    c.make();
    auto r = StorageCache::load(std::make_shared<std::mutex>());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().chain().find(c.reason), std::string::npos) << r.error().chain();
    EXPECT_TRUE(fs::exists(fs::symlink_status(store_file()))) << "the file was moved or removed";
  }
  if (::geteuid() == 0) {
    fs::remove(store_file());
    put_file(store_file(), R"({"userLanguages":{"0":"de"}})");
    ASSERT_EQ(::chown(store_file().c_str(), 65534, 65534), 0);
    auto r = StorageCache::load(std::make_shared<std::mutex>());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().chain().find("belongs to another user"), std::string::npos) << r.error().chain();
  }
}

// A write that fails part-way (here: the file size limit stops the temporary file) leaves the
// previous file whole, and memory goes back to it: a change reported as failed is never stored
// later by another write.
TEST_F(StorageTest, FailedWriteKeepsOldFileRollsMemoryBackAndReportsTheError) {
  auto store = load();
  ASSERT_TRUE(store->write([](json& r) { r["small"] = 1; }).ok());
  const std::string before = read_text(store_file());

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = before.size() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status failed = store->write([](json& r) { r["big"] = std::string(4096, 'x'); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read_text(store_file()), before);
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{".storage.quv"});
  EXPECT_EQ(snapshot(*store), (json{{"small", 1}}));

  ASSERT_TRUE(store->write([](json& r) { r["after"] = true; }).ok());
  auto plain = EncryptionService::decrypt_storage(read_text(store_file()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(json::parse(*plain), (json{{"after", true}, {"small", 1}}));
}

TEST_F(StorageTest, MutatorResultsAreReturnedAndAFailureIsNotPersisted) {
  auto store = load();
  Result<int> value = store->write([](json& r) {
    r["n"] = 1;
    return 7;
  });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  const std::string stored = read_text(store_file());

  Status refused = store->write([](json& r) -> Status {
    r["half"] = true;
    return support::make_error("aiProviderOverrides is not an object");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "aiProviderOverrides is not an object");
  EXPECT_EQ(read_text(store_file()), stored);
  EXPECT_EQ(snapshot(*store), (json{{"n", 1}}));  // the half-made change is gone

  EXPECT_THROW(store->write([](json& r) {
    r["thrown"] = true;
    throw std::runtime_error("mutator gave up");
  }),
               std::runtime_error);
  EXPECT_EQ(snapshot(*store), (json{{"n", 1}}));

  Result<std::string> text = store->write([](json&) -> Result<std::string> { return std::string("ok"); });
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "ok");
}

// A value that is not UTF-8 (a byte read from some file) must not stop every later save.
TEST_F(StorageTest, TextThatIsNotUtf8DoesNotStopTheStoreFromBeingWritten) {
  auto store = load();
  ASSERT_TRUE(store->write([](json& r) { r["workspace"] = std::string("ab\xff"); }).ok());
  ASSERT_TRUE(store->write([](json& r) { r["userLanguages"] = {{"0", "ja"}}; }).ok());
  KEY_CACHE.clear();
  auto again = load();
  EXPECT_EQ(snapshot(*again)["userLanguages"]["0"], "ja");
  EXPECT_EQ(snapshot(*again)["workspace"], "ab\xef\xbf\xbd");
}

TEST_F(StorageTest, ConcurrentWritersAllReachTheFile) {
  auto store = load();
  constexpr int kThreads = 4;
  constexpr int kWrites = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        EXPECT_TRUE(store->write([&](json& r) { r[fmt::format("t{}-{}", t, i)] = i; }).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto plain = EncryptionService::decrypt_storage(read_text(store_file()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(json::parse(*plain).size(), static_cast<std::size_t>(kThreads * kWrites));
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{".storage.quv"});
}

// A write holds the store while it encrypts and rewrites the file; a reader on another thread
// (the key lookup of an upload, a settings read of a request) gets the value as last saved
// instead of waiting for that disk write.
TEST_F(StorageTest, ReadsDuringAWriteSeeTheSavedValueWithoutWaitingForIt) {
  auto store = load();
  ASSERT_TRUE(store->write([](json& r) { r["n"] = 1; }).ok());
  std::promise<void> writing;
  std::promise<json> read_back;
  auto seen = read_back.get_future();
  std::thread writer([&] {
    EXPECT_TRUE(store->write([&](json& r) {
                       r["n"] = 2;
                       writing.set_value();
                       // Were reads held behind the write, this would wait in vain.
                       EXPECT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
                     }).ok());
  });
  writing.get_future().wait();
  read_back.set_value(snapshot(*store));
  writer.join();
  EXPECT_EQ(seen.get(), (json{{"n", 1}}));
  EXPECT_EQ(snapshot(*store), (json{{"n", 2}}));
}

TEST_F(StorageTest, ClearEmptiesMemoryAndDeletesTheFile) {
  auto store = load();
  ASSERT_TRUE(store->clear().ok());  // no file yet
  EXPECT_FALSE(fs::exists(store_file()));

  ASSERT_TRUE(store->write([](json& r) { r["auth"] = {{"user", nullptr}}; }).ok());
  ASSERT_TRUE(store->clear().ok());
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_EQ(snapshot(*store), json::object());

  // A path that cannot be deleted is reported; memory is emptied anyway.
  ASSERT_TRUE(store->write([](json& r) { r["x"] = 1; }).ok());
  fs::remove(store_file());
  fs::create_directories(store_file() / "inside");
  EXPECT_FALSE(store->clear().ok());
  EXPECT_EQ(snapshot(*store), json::object());
}

// A process killed mid-write or mid-upload leaves files in several folders; the next start
// removes them all (the plain diff among them) with the archives failed uploads kept and the
// client folders earlier versions left empty, but keeps what is not its own.
TEST_F(StorageTest, SweepRemovesLeftoversOfInterruptedWritesAndUploads) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = fmt::format(".tmp-{}-ab12", child);
  const std::string live = fmt::format(".tmp-{}-cd34", ::getpid());
  const fs::path work = home.path() / "work";

  struct Case {
    fs::path path;
    bool gone;
  };
  const std::vector<Case> cases = {
      {data_dir() / ("pending-sync-queue.json" + dead), true},
      {data_dir() / "graphs" / "origin" / ("state.json" + dead), true},
      {data_dir() / "graphs" / "origin" / ("state.json" + live), false},
      {data_dir() / "graphs" / "origin" / "state.json", false},
      {work / ("graph_x_1.json" + dead), true},
      {work / "graph_github.com_a_b_1700000000.json", true},
      {work / "graph_github.com_a_b_1700000000.json.gz", true},
      {work / "0" / "upload-0a1b2c3d" / "uploaded.diff", true},
      {work / "0" / "upload-0a1b2c3d" / "diffs.zip", true},
      {work / "0" / "upload-0a1b2c3d4e5f6a7b.diff", true},
      {work / "0" / "upload-0a1b2c3d4e5f6a7b.zip", true},
      {work / "upload-0a1b2c3d4e5f6a7b.zip", true},
      {work / "upload-0a1b2c3d4e5f6a7b.diff", true},
      {work / "0" / "upload-notes.zip", false},
      {work / "0" / ("diffs.zip" + dead), true},
      {work / "0" / "failed-1234.zip", true},
      {work / "vscode-7" / "failed-1234.zip", true},
      {work / "failed-0a1b2c3d4e5f6a7b.zip", true},
      {work / "failed-notes.zip", false},
      {work / "0" / "upload-notes.txt", false},
      {work / "notes.json", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    put_file(c.path, "partial");
  }
  fs::create_directories(work / "claude-code-5");
  EXPECT_EQ(sweep_leftovers(data_dir(), work), 14u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.gone) << c.path;
  EXPECT_FALSE(fs::exists(work / "0" / "upload-0a1b2c3d"));
  EXPECT_FALSE(fs::exists(work / "vscode-7"));
  EXPECT_FALSE(fs::exists(work / "claude-code-5"));
  EXPECT_TRUE(fs::is_directory(work / "0"));
  EXPECT_EQ(sweep_leftovers(data_dir(), home.path() / "absent"), 0u);
}

TEST_F(StorageTest, InMemoryStoreUsesItsOwnTemporaryFile) {
  auto a = StorageCache::in_memory();
  auto b = StorageCache::in_memory();
  ASSERT_NE(a->path(), b->path());
  const std::string name = a->path().filename().string();
  EXPECT_EQ(a->path().parent_path(), fs::temp_directory_path());
  EXPECT_EQ(name.rfind("ostrel-test-storage-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("ostrel-test-storage-").size() + 36 + 4);
  EXPECT_EQ(name.substr(name.size() - 4), ".quv");
  EXPECT_EQ(snapshot(*a), json::object());
  EXPECT_FALSE(fs::exists(a->path()));

  const auto tmp_mode = mode_of(a->path().parent_path());
  ASSERT_TRUE(a->write([](json& r) { r["k"] = "v"; }).ok());
  EXPECT_TRUE(EncryptionService::is_encrypted_storage(read_text(a->path())));
  EXPECT_EQ(mode_of(a->path().parent_path()), tmp_mode);  // the shared folder keeps its mode
  EXPECT_EQ(engine_store(), nullptr);
  ASSERT_TRUE(a->clear().ok());

  // A written store's file goes with it: each test's store used to stay in the temporary folder.
  ASSERT_TRUE(b->write([](json& r) { r["k"] = "v"; }).ok());
  const fs::path written = b->path();
  ASSERT_TRUE(fs::exists(written));
  b.reset();
  EXPECT_FALSE(fs::exists(written));
}

// ---- data directory ----

TEST_F(StorageTest, EnsureRuntimeDirsCreatesPrivateDataDirAndClientFolder) {
  ensure_runtime_dirs(data_dir());
  EXPECT_TRUE(fs::is_directory(data_dir() / "0"));
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  ensure_runtime_dirs(data_dir());  // again: nothing to do, no failure
  EXPECT_TRUE(fs::is_directory(data_dir() / "0"));
}

TEST_F(StorageTest, WipeKeepsSocketsRemovesTheRestAndTheExternalLogDir) {
  fs::create_directories(data_dir() / "sockets");
  put_file(data_dir() / "sockets" / "ostrel", "live");
  put_file(data_dir() / ".storage.quv", "x");
  fs::create_directories(data_dir() / "0" / "nested");
  put_file(data_dir() / "0" / "nested" / "f", "x");
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  put_file(outside / "keep", "x");
  fs::create_directory_symlink(outside, data_dir() / "link");
  const fs::path logs = home.path() / ".local" / "share" / "velk-code" / "logs";
  fs::create_directories(logs);
  put_file(logs / "ostrel.log.2026-01-01", "log");

  WipeReport report = wipe_data_directory();
  EXPECT_EQ(report.data_dir, data_dir());
  std::vector<std::string> removed = report.removed;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".storage.quv", "0", "[external] " + logs.string(),
                                               "link"}));
  EXPECT_TRUE(report.failed.empty());

  EXPECT_EQ(read_text(data_dir() / "sockets" / "ostrel"), "live");
  EXPECT_EQ(names_in(data_dir()), (std::vector<std::string>{"0", "sockets"}));
  EXPECT_TRUE(fs::is_empty(data_dir() / "0"));
  EXPECT_FALSE(fs::exists(logs));
  EXPECT_TRUE(fs::exists(outside / "keep"));  // a link is removed, not followed
}

TEST_F(StorageTest, WipeLeavesALogDirInsideTheDataDirOutOfTheExternalStep) {
  env.set("XDG_DATA_HOME", (data_dir() / "share").string());
  fs::create_directories(data_dir() / "share" / "velk-code" / "logs");
  WipeReport report = wipe_data_directory();
  EXPECT_EQ(report.removed, std::vector<std::string>{"share"});
  EXPECT_TRUE(report.failed.empty());
}

// A data folder that cannot be listed was not wiped: the report says so, so that the sign-out
// warns, and the log folder outside it goes all the same.
class UnlistedDataDirTest : public StorageTest {
 protected:
  void expect_failed_wipe() {
    const fs::path logs = home.path() / ".local" / "share" / "velk-code" / "logs";
    fs::create_directories(logs);
    put_file(logs / "ostrel.log.2026-01-01", "log");
    WipeReport report = wipe_data_directory();
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].first, data_dir().string());
    EXPECT_FALSE(report.failed[0].second.empty());
    EXPECT_EQ(report.removed, std::vector<std::string>{"[external] " + logs.string()});
    EXPECT_FALSE(fs::exists(logs));
  }
};

TEST_F(UnlistedDataDirTest, AFileInTheFolderPlace) {
  put_file(data_dir(), "not a folder");
  expect_failed_wipe();
  EXPECT_EQ(read_text(data_dir()), "not a folder");
}

TEST_F(UnlistedDataDirTest, AFolderTheUserMayNotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists a folder of mode 000";
  fs::create_directories(data_dir());
  put_file(data_dir() / ".storage.quv", "x");
  fs::permissions(data_dir(), fs::perms::none);
  expect_failed_wipe();
  fs::permissions(data_dir(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(data_dir() / ".storage.quv"));
}

TEST_F(StorageTest, WipeOfAMissingDataDirCreatesItWithEmptyLists) {
  WipeReport report = wipe_data_directory();
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(report.failed.empty());
  EXPECT_TRUE(fs::is_directory(data_dir() / "0"));
}

}  // namespace
}  // namespace quorrel::services::storage
