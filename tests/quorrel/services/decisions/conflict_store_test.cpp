// Tests of the conflict store: newest twenty per origin, removal, parked decisions, damage.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/blocked_file.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/decisions/conflict_store.hpp"
#include "quorrel/services/storage/storage.hpp"

namespace {

using nlohmann::json;
using quorrel::services::decisions::conflict_store::DecisionConflictStore;
using quorrel::services::storage::StorageCache;

class ConflictStoreTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    auto s = StorageCache::load(std::make_shared<std::mutex>());
    ASSERT_TRUE(s.ok());
    store = *s;
    conflicts = std::make_unique<DecisionConflictStore>(store, [this] { return clock; });
  }
  // Records one entry a second after the previous one.
  void record(const std::string& origin, const std::string& intent, json proposed = json::array()) {
    clock += std::chrono::seconds(1);
    const json found = json::array({{{"proposedDecisionId", "p1"}}});
    ASSERT_TRUE(conflicts->record(origin, intent, found, std::move(proposed)).ok());
  }
  json stored() const {
    return store->read([](const json& root) { return root.value("decisionConflicts", json(nullptr)); });
  }

  std::chrono::system_clock::time_point clock{std::chrono::seconds(1'700'000'000)};
  std::shared_ptr<StorageCache> store;
  std::unique_ptr<DecisionConflictStore> conflicts;
};

TEST_F(ConflictStoreTest, KeepsTheNewestTwentyPerOriginAndListsNewestFirst) {
  record("other", "x");
  for (int i = 0; i < 21; ++i) record("host:a/b", "i" + std::to_string(i));
  EXPECT_EQ(stored()["host:a/b"].size(), 20u);
  EXPECT_FALSE(conflicts->get("host:a/b", "i0"));  // the oldest went
  EXPECT_TRUE(conflicts->get("other", "x"));

  // Recording again for one intent replaces its entry with a later time.
  record("host:a/b", "i1");
  EXPECT_EQ(stored()["host:a/b"].size(), 20u);
  EXPECT_EQ(conflicts->list("host:a/b").front()["intentId"], "i1");

  // An entry without a time counts as the oldest: listed last, pushed out first.
  ASSERT_TRUE(store->write([](json& root) { root["decisionConflicts"]["host:a/b"]["i5"].erase("recordedAt"); }).ok());
  auto all = conflicts->list(std::nullopt);
  ASSERT_EQ(all.size(), 21u);
  EXPECT_EQ(all.back()["intentId"], "i5");
  EXPECT_EQ(all[all.size() - 2]["intentId"], "x");
  record("host:a/b", "new");
  EXPECT_FALSE(conflicts->get("host:a/b", "i5"));
  EXPECT_TRUE(conflicts->list("nobody").empty());

  const json entry = *conflicts->get("host:a/b", "new");
  EXPECT_EQ(entry["repoOrigin"], "host:a/b");
  EXPECT_EQ(entry["recordedAt"], std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch()).count());
}

TEST_F(ConflictStoreTest, RemovingEntriesAndParkedDecisions) {
  EXPECT_FALSE(conflicts->remove("o", "i1"));
  const json parked = json::array({{{"decision_id", "p1"}}, {{"decision_id", "p2"}}});
  ASSERT_TRUE(
      conflicts->record("o", "i1", json::array({{{"proposedDecisionId", "p1"}}, {{"proposedDecisionId", "p2"}}}), parked)
          .ok());

  EXPECT_EQ(conflicts->remove_proposed("o", "i1", "nope"), 2u);
  EXPECT_EQ(conflicts->remove_proposed("o", "i1", "p1"), 1u);
  const json entry = *conflicts->get("o", "i1");
  EXPECT_EQ(entry["proposedDecisions"], json::array({{{"decision_id", "p2"}}}));
  EXPECT_EQ(entry["conflicts"], json::array({{{"proposedDecisionId", "p2"}}}));
  EXPECT_EQ(conflicts->remove_proposed("o", "i1", "p2"), 0u);
  EXPECT_FALSE(stored().contains("o"));

  ASSERT_TRUE(conflicts->record("o", "i2", json::array(), parked).ok());
  EXPECT_TRUE(conflicts->remove("o", "i2"));
  EXPECT_FALSE(stored().contains("o"));
}

// A damaged value is kept beside the store's other keys, never written over, and the new entry
// is recorded; a write that fails is reported.
TEST_F(ConflictStoreTest, DamagedValuesAreMovedAsideAndFailedWritesReported) {
  const auto aside = [this] {
    return store->read([](const json& root) {
      json found = json::object();
      for (const auto& [key, value] : root.items()) {
        if (key.rfind("decisionConflicts.unreadable-", 0) == 0) found[key] = value;
      }
      return found;
    });
  };
  ASSERT_TRUE(store->write([](json& root) { root["decisionConflicts"] = "broken"; }).ok());
  EXPECT_TRUE(conflicts->list(std::nullopt).empty());
  EXPECT_FALSE(conflicts->get("o", "i1"));
  EXPECT_EQ(conflicts->remove_proposed("o", "i1", "p"), 0u);
  EXPECT_TRUE(conflicts->record("o", "i1", json::array(), json::array()).ok());
  EXPECT_TRUE(conflicts->get("o", "i1"));
  json kept = aside();
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept.begin().value(), "broken");

  // One origin's damaged value goes aside alone, under its origin; the others stay.
  ASSERT_TRUE(store->write([](json& root) { root["decisionConflicts"]["p"] = 7; }).ok());
  EXPECT_TRUE(conflicts->record("p", "i2", json::array(), json::array()).ok());
  EXPECT_TRUE(conflicts->get("o", "i1"));
  EXPECT_TRUE(conflicts->get("p", "i2"));
  kept = aside();
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_NE(kept.dump().find(R"({"p":7})"), std::string::npos) << kept.dump();

  // A store that cannot be written says so, and holds nothing new.
  const kit::BlockedFile full(store->path());
  const auto failed = conflicts->record("o", "i3", json::array(), json::array());
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(conflicts->get("o", "i3"));
}

}  // namespace
