// Tests of the stored sign-in: restarts, malformed entries, saving, clearing and wiping.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>

#include "cloud_fixture.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/fs.hpp"

namespace cloud_test {
namespace {

using quorrel::services::storage::encryption::KEY_CACHE;
using quorrel::services::storage::encryption::Key;

Key key_of(std::uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

// A second engine start: a new store read from the same file and a new client over it.
class StoredSignInTest : public CloudTest {
 protected:
  std::shared_ptr<ApiService> restart() {
    KEY_CACHE.clear();
    store = load_store();
    auto restarted = make_api();
    last_load = restarted->load_auth();
    return restarted;
  }
  // What the last restart's load said: why nobody is signed in after it.
  std::string load_error() const { return last_load.ok() ? std::string() : last_load.error().message(); }
  support::Status last_load = support::ok_status();
};

TEST_F(StoredSignInTest, SignInSurvivesARestart) {
  sign_in();
  KEY_CACHE.insert("repo-key", key_of(0xab));
  ASSERT_TRUE(api->save_auth().ok());

  // The file is private and does not hold the tokens in the clear.
  struct stat st {};
  ASSERT_EQ(::stat(store->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto raw = support::fs::read_file(store->path());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find("access-1"), std::string::npos);

  auto restarted = restart();
  EXPECT_TRUE(restarted->is_authenticated());
  EXPECT_EQ(restarted->get_tokens()->access.token, "access-1");
  EXPECT_EQ(*restarted->get_user(), *api->get_user());  // unlisted user keys included
  EXPECT_EQ(KEY_CACHE.get("repo-key"), key_of(0xab));
  EXPECT_TRUE(restarted->tokens_changed());
  EXPECT_EQ(refresh_count(), 0u);
}

TEST_F(StoredSignInTest, IncompleteOrUnreadableStoredEntriesStartSignedOut) {
  const std::vector<nlohmann::json> entries = {
      {{"user", user_json()}},
      {{"tokens", auth_reply("a", "r")["tokens"]}},
      {{"user", {{"_id", "u"}}}, {"tokens", auth_reply("a", "r")["tokens"]}},
      "not an object",
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.dump());
    ASSERT_TRUE(store->write([&](nlohmann::json& root) { root["auth"] = entry; }).ok());
    auto restarted = restart();
    EXPECT_FALSE(restarted->is_authenticated());
    EXPECT_FALSE(restarted->get_tokens().has_value());
    EXPECT_EQ(load_error(), "No stored auth found in .storage.quv");
    // The entry stays until the next save.
    EXPECT_EQ(stored()["auth"], entry);
  }
}

TEST_F(StoredSignInTest, OnlyWellFormedKeysAreLoaded) {
  const std::string good(64, 'a');
  const std::string upper(64, 'B');
  ASSERT_TRUE(store->write([&](nlohmann::json& root) {
                 root["encryptionKeys"] = {{"good", good},   {"upper", upper},   {"short", std::string(62, 'a')},
                                           {"odd", std::string(63, 'a')}, {"nothex", std::string(64, 'z')},
                                           {"number", 5}};
               }).ok());
  restart();
  EXPECT_EQ(KEY_CACHE.get("good"), key_of(0xaa));
  EXPECT_EQ(KEY_CACHE.get("upper"), key_of(0xbb));
  for (const char* bad : {"short", "odd", "nothex", "number"}) EXPECT_FALSE(KEY_CACHE.get(bad).has_value()) << bad;
}

// A store written by an earlier version may hold its own key and keys named by addresses with
// credentials: at start they leave the store, the rest stays as it was, and the store's own key
// is never taken from it (it would seal the next write with a key the next start cannot derive).
TEST_F(StoredSignInTest, KeysTheStoreMustNotHoldLeaveItAtStart) {
  const std::string credentialed = "c0ffee:https://probeuser:tok-SECRET-42@github.com/team/app.git";
  ASSERT_TRUE(store->write([&](nlohmann::json& root) {
                 root["encryptionKeys"] = {{"good", std::string(64, 'a')},
                                           {"__STORAGE_KEY__", std::string(64, 'c')},
                                           {credentialed, std::string(64, 'd')},
                                           {"short", std::string(62, 'a')}};
               }).ok());
  auto restarted = restart();
  EXPECT_EQ(stored()["encryptionKeys"],
            (nlohmann::json{{"good", std::string(64, 'a')}, {"short", std::string(62, 'a')}}));
  EXPECT_EQ(KEY_CACHE.get(credentialed), key_of(0xdd)) << "still usable in this run";
  EXPECT_NE(KEY_CACHE.get("__STORAGE_KEY__"), key_of(0xcc));

  // What was written opens at the next start.
  ASSERT_TRUE(restarted->save_auth().ok());
  restart();
  EXPECT_EQ(stored()["encryptionKeys"]["good"], std::string(64, 'a'));
}

TEST_F(StoredSignInTest, ExpiredStoredTokenIsRefreshedAtStart) {
  struct Case {
    kit::Reply refresh;
    bool signed_in;
    std::string access;
    std::string error;  // the start of what the load says, when it restored nobody
  };
  const std::vector<Case> cases = {
      {kit::Reply::json(200, auth_reply("access-2", "refresh-2")), true, "access-2", ""},
      {kit::Reply{503, "down"}, true, "access-1", ""},
      {kit::Reply{401, "revoked"}, false, "", "Token refresh rejected on startup: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh.status);
    sign_in(std::chrono::seconds(30));
    ASSERT_TRUE(api->save_auth().ok());
    cloud.on("POST", "/v2/auth/refresh-tokens", c.refresh);

    auto restarted = restart();
    EXPECT_EQ(restarted->is_authenticated(), c.signed_in);
    EXPECT_EQ(load_error().substr(0, c.error.size()), c.error) << load_error();
    EXPECT_EQ(load_error().empty(), c.error.empty()) << load_error();
    if (c.signed_in) {
      EXPECT_EQ(restarted->get_tokens()->access.token, c.access);
      EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], c.access);
    } else {
      EXPECT_FALSE(std::filesystem::exists(store->path()));
      EXPECT_FALSE(restarted->tokens_changed());
    }
  }
}

// With a cloud that rotates refresh tokens, the old one is refused after a restart: refreshed
// tokens whose save failed are saved at the next call once the disk takes writes again, on
// every road that refreshes.
TEST_F(StoredSignInTest, RefreshedTokensWhoseSaveFailedAreSavedAtTheNextCall) {
  struct Case {
    const char* road;
    std::function<void(ApiService&)> refresh;
  };
  const std::vector<Case> cases = {
      {"before a call", [](ApiService& a) { a.ensure_fresh_token(); }},
      {"after a refusal", [](ApiService& a) { (void)a.make_authenticated_request("GET", "/refused-once"); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    ++round;
    sign_in(std::string_view(c.road) == "before a call" ? std::chrono::seconds(30) : std::chrono::hours(1));
    ASSERT_TRUE(api->save_auth().ok());
    const std::string rotated = "refresh-rotated-" + std::to_string(round);
    cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", rotated)));
    int refused = 0;
    cloud.on("GET", "/v2/refused-once", [&](const kit::Request&) {
      return refused++ == 0 ? kit::Reply{401, "expired"} : kit::Reply::json(200, nlohmann::json::object());
    });
    cloud.on("GET", "/v2/ping", kit::Reply::json(200, nlohmann::json::object()));
    {
      const auto path = store->path();
      std::filesystem::rename(path, path.string() + ".saved");
      std::filesystem::create_directories(path / "in-the-way");
      c.refresh(*api);
      std::filesystem::remove_all(path);
      std::filesystem::rename(path.string() + ".saved", path);
    }
    EXPECT_EQ(api->get_tokens()->refresh.token, rotated);
    ASSERT_TRUE(api->make_authenticated_request("GET", "/ping").ok());
    auto restarted = restart();
    ASSERT_TRUE(restarted->is_authenticated());
    EXPECT_EQ(restarted->get_tokens()->refresh.token, rotated);
  }
}

// A clock far ahead makes every fresh token look expired: one refresh shows it, and calls go
// on with the tokens held instead of refreshing (and rewriting the store) before each one.
TEST_F(StoredSignInTest, ClockFarAheadRefreshesOnceNotBeforeEveryCall) {
  auto ahead = options();
  ahead.now = [] { return Clock::now() + std::chrono::hours(24 * 10); };
  api = ApiService::create(store, ahead);
  sign_in();
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));
  cloud.on("GET", "/v2/ping", kit::Reply::json(200, nlohmann::json::object()));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(api->make_authenticated_request("GET", "/ping").ok());
    run_background();
    api->ensure_fresh_token();
  }
  EXPECT_EQ(refresh_count(), 1u);
  // A refusal still refreshes.
  auto asked = std::make_shared<std::atomic<int>>(0);
  cloud.on("GET", "/v2/refused", [asked](const kit::Request&) {
    return (*asked)++ == 0 ? kit::Reply{401, "expired"} : kit::Reply::json(200, nlohmann::json::object());
  });
  ASSERT_TRUE(api->make_authenticated_request("GET", "/refused").ok());
  EXPECT_EQ(refresh_count(), 2u);
}

TEST_F(StoredSignInTest, SaveAuthWritesWhatIsHeld) {
  // Signed out with an empty key cache: "auth" goes, "encryptionKeys" stays as it was.
  ASSERT_TRUE(store->write([](nlohmann::json& root) {
                 root["auth"] = {{"user", nullptr}, {"tokens", nullptr}};
                 root["encryptionKeys"] = {{"old", std::string(64, '1')}};
               }).ok());
  KEY_CACHE.clear();
  ASSERT_TRUE(api->save_auth().ok());
  EXPECT_FALSE(stored().contains("auth"));
  EXPECT_EQ(stored()["encryptionKeys"], (nlohmann::json{{"old", std::string(64, '1')}}));

  // A non-empty cache replaces the stored keys whole.
  KEY_CACHE.insert("new", key_of(0x0f));
  ASSERT_TRUE(api->save_auth().ok());
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "0f";
  EXPECT_EQ(stored()["encryptionKeys"]["new"], hex);
  EXPECT_FALSE(stored()["encryptionKeys"].contains("old"));

  // Tokens without a user are still written, the user as null.
  api->auth_state()->with([](quorrel::services::api::AuthState& s) { s.tokens = auth_response("a", "r").tokens; });
  ASSERT_TRUE(api->save_auth().ok());
  EXPECT_TRUE(stored()["auth"]["user"].is_null());
  EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], "a");

  // After a background refresh only a complete sign-in is written; the keys are untouched.
  const auto before = stored();
  ASSERT_TRUE(ApiService::save_auth_from_state(api->auth_state(), store).ok());
  EXPECT_EQ(stored(), before);
  sign_in();
  KEY_CACHE.insert("ignored", key_of(1));
  ASSERT_TRUE(ApiService::save_auth_from_state(api->auth_state(), store).ok());
  EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], "access-1");
  EXPECT_FALSE(stored()["encryptionKeys"].contains("ignored"));
}

TEST_F(StoredSignInTest, ClearingAndWipingRemoveTheStoreAndKeys) {
  // No store file yet: clearing succeeds and still empties the key cache.
  KEY_CACHE.insert("k", key_of(2));
  ASSERT_FALSE(std::filesystem::exists(store->path()));
  ASSERT_TRUE(api->clear_storage().ok());
  EXPECT_EQ(KEY_CACHE.size(), 0u);

  sign_in();
  ASSERT_TRUE(api->save_auth().ok());
  const auto data_dir = store->path().parent_path();
  ASSERT_TRUE(support::fs::atomic_write(data_dir / "leftover.json", "{}", 0600).ok());
  auto report = api->wipe_all_data();
  EXPECT_FALSE(std::filesystem::exists(store->path()));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "leftover.json"));
  EXPECT_EQ(stored(), nlohmann::json::object());
  // The sign-in in memory is the callers' to clear.
  EXPECT_TRUE(api->is_authenticated());
  (void)report;
}

}  // namespace
}  // namespace cloud_test
