// Current-intent pointers: per slot and session, found by origin, kept in the settings store.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/log_capture.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/storage/storage.hpp"

namespace {

using nlohmann::json;
using quorrel::services::intents::intent::IntentService;
using quorrel::services::intents::intent_types::SlotKey;
using quorrel::services::storage::StorageCache;

class Pointers : public kit::HomeTest {
 protected:
  std::shared_ptr<StorageCache> load() {
    auto s = StorageCache::load(lock);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return *s;
  }
  json stored(const std::shared_ptr<StorageCache>& store) {
    return store->read([](const json& d) { return d.contains("activeIntents") ? d["activeIntents"] : json(); });
  }
  void put(const json& value) {
    auto store = load();
    ASSERT_TRUE(store->write([&](json& d) { d["activeIntents"] = value; }).ok());
  }

  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  SlotKey app = SlotKey::canonical("git@github.com:Team/App.git", "w1");
  SlotKey app_other_clone = SlotKey::canonical("github.com:team/app", "w2");
  SlotKey fork = SlotKey::for_fork("github.com:team/app", "bob", "w3");
  SlotKey longer = SlotKey::canonical("github.com:team/app-two", "w1");
};

TEST_F(Pointers, SessionsOfOneSlotKeepTheirOwnPointers) {
  auto store = load();
  IntentService s(store);
  EXPECT_EQ(app.text(), "github.com:team/app||w1");

  EXPECT_EQ(*s.set_active(app, "i1", "agent-1"), std::nullopt);
  EXPECT_EQ(*s.set_active(app, "i2", "agent-2"), std::nullopt);
  EXPECT_EQ(*s.set_active(app, "i3", "agent-1"), std::optional<std::string>("i1"));
  EXPECT_EQ(*s.set_active(app, "i3", "agent-1"), std::optional<std::string>("i3"));
  EXPECT_EQ(s.get_active_id(app, "agent-1"), "i3");
  EXPECT_EQ(s.get_active_id(app, "agent-2"), "i2");
  EXPECT_EQ(s.get_active_id(app, ""), std::nullopt);
  EXPECT_EQ(s.get_active_id(app_other_clone, "agent-1"), std::nullopt);

  EXPECT_EQ(*s.clear_active(app, "agent-1"), std::optional<std::string>("i3"));
  EXPECT_EQ(s.get_active_id(app, "agent-2"), "i2");
  EXPECT_EQ(*s.clear_active(app, "agent-2"), std::optional<std::string>("i2"));
  // The emptied slot is gone from the stored record.
  EXPECT_EQ(stored(store), (json{{"currentPerSession", json::object()}}));
  EXPECT_EQ(*s.clear_active(app, "nobody"), std::nullopt);
}

TEST_F(Pointers, OriginLookupsFindEveryNotationButNotALongerOrigin) {
  IntentService s(load());
  ASSERT_TRUE(s.set_active(fork, "i-fork", "agent-1").ok());
  ASSERT_TRUE(s.set_active(longer, "i-longer", "agent-2").ok());

  for (const char* origin : {"https://github.com/TEAM/app.git", "git@github.com:team/App",
                             "github.com:team/app"}) {
    EXPECT_EQ(s.get_active_for_origin(origin), "i-fork") << origin;
    EXPECT_EQ(s.get_active_by_origin_and_quv(origin, "agent-1"), "i-fork") << origin;
    EXPECT_EQ(s.get_active_by_origin_and_quv(origin, "agent-2"), std::nullopt) << origin;
  }
  EXPECT_EQ(s.get_active_by_origin_and_quv("github.com:team/app-two", "agent-2"), "i-longer");

  ASSERT_TRUE(s.set_active(app, "i-fork", "agent-3").ok());
  auto pairs = s.get_all_active_for_quv("agent-1");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{fork.text(), "i-fork"}));
  for (const auto& [slot, id] : pairs) ASSERT_TRUE(s.clear_active_by_storage_key(slot, "agent-1").ok());
  EXPECT_EQ(s.get_active_by_origin_and_quv("github.com:team/app", "agent-1"), std::nullopt);
}

TEST_F(Pointers, ClosingAnIntentRemovesEveryPointerToIt) {
  auto store = load();
  IntentService s(store);
  ASSERT_TRUE(s.set_active(app, "done", "a").ok());
  ASSERT_TRUE(s.set_active(app, "done", "b").ok());
  ASSERT_TRUE(s.set_active(fork, "done", "a").ok());
  ASSERT_TRUE(s.set_active(fork, "other", "c").ok());

  // Nothing to remove: the store is not rewritten.
  ASSERT_TRUE(store->write([](json& d) { d["marker"] = 1; }).ok());
  ASSERT_TRUE(store->write([](json& d) { d["activeIntents"] = "left alone"; }).ok());
  EXPECT_EQ(s.clear_pointers_to("nobody"), 0u);
  EXPECT_EQ(stored(store), "left alone");

  EXPECT_EQ(s.clear_pointers_to("done"), 3u);
  EXPECT_EQ(stored(store), (json{{"currentPerSession", {{fork.text(), {{"c", "other"}}}}}}));
}

TEST_F(Pointers, StoredRecordsThatDoNotReadStartEmpty) {
  struct Case {
    const char* name;
    json value;
    std::size_t pointers;
  };
  const Case cases[] = {
      {"current", {{"currentPerSession", {{"s|a|w", {{"x", "i1"}, {"y", "i2"}}}}}}, 2},
      {"legacy only", {{"activePerSlot", {{"s||w", "i1"}}}, {"activePerRepo", {{"o", "i2"}}}}, 0},
      {"number as id", {{"currentPerSession", {{"s||w", {{"x", 5}}}}}}, 0},
      {"slot as text", {{"currentPerSession", {{"s||w", "i1"}}}}, 0},
      {"null", nullptr, 0},
      {"text", "x", 0},
  };
  for (const auto& c : cases) {
    put(c.value);
    kit::LogCapture logs;
    IntentService s(load());
    EXPECT_EQ(s.snapshot().pointer_count(), c.pointers) << c.name;
    const bool loaded = (logs.count("Loaded ") > 0);
    EXPECT_EQ(loaded, c.value.is_object() && c.name != std::string("number as id") &&
                          c.name != std::string("slot as text"))
        << c.name;
  }

  // The older maps are counted at start and dropped by the first save.
  put({{"activePerSlot", {{"s||w", "i1"}}}, {"activePerRepo", {{"o", "i2"}, {"p", "i3"}}}});
  kit::LogCapture logs;
  auto store = load();
  IntentService s(store);
  EXPECT_EQ(logs.count(
                "Loaded 0 current pointer(s) across 0 slot(s) from storage (dropping 1 legacy slot "
                "lock(s), 2 legacy origin lock(s))"),
            1u);
  ASSERT_TRUE(s.set_active(app, "i9", "a").ok());
  EXPECT_EQ(stored(store), (json{{"currentPerSession", {{app.text(), {{"a", "i9"}}}}}}));
}

TEST_F(Pointers, PointersSurviveARestartAndAChangeOfUserForgetsThem) {
  {
    IntentService s(load());
    ASSERT_TRUE(s.set_active(app, "i1", "a").ok());
  }
  auto store = load();
  IntentService again(store);
  EXPECT_EQ(again.get_active_id(app, "a"), "i1");

  again.clear_memory();
  EXPECT_EQ(again.get_active_id(app, "a"), std::nullopt);
  // The next user does not get them back after a restart either.
  IntentService after(load());
  EXPECT_EQ(after.get_active_id(app, "a"), std::nullopt);

  // A wiped store stays without the key.
  ASSERT_TRUE(store->clear().ok());
  again.clear_memory();
  EXPECT_TRUE(stored(store).is_null());
}

TEST_F(Pointers, OverlappingSavesLeaveTheNewestPointersStored) {
  auto store = load();
  auto s = std::make_shared<IntentService>(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s, t, this] {
      const std::string session = "agent-" + std::to_string(t);
      for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(s->set_active(app, "i" + std::to_string(i), session).ok());
        if (i % 7 == 0) {
          ASSERT_TRUE(s->clear_active(app, session).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const json in_memory = s->snapshot().to_json();
  EXPECT_EQ(stored(store), in_memory);
  IntentService restarted(load());
  EXPECT_EQ(restarted.snapshot().to_json(), in_memory);
  EXPECT_EQ(restarted.get_active_id(app, "agent-3"), "i59");
}

}  // namespace
