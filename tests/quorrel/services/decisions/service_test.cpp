// Tests of decision journals: persisted, reloaded after a restart, bad entries skipped.
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_home.hpp"
#include "quorrel/services/decisions/service.hpp"
#include "quorrel/services/storage/storage.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::decisions;
using quorrel::services::storage::StorageCache;

// Runs DecisionService over a StorageCache and checks both sides of a journal: the copy the
// service holds, read with get_session, and the JSON below decisions.journals, read through
// stored. Entries that a service has to load are written to the store before that service is
// constructed. Recording saves at once, so a test can look at the stored JSON straight after
// record_decision.
DecisionPoint decision(const std::string& id) {
  auto d = DecisionPoint::from_json(
      {{"id", id}, {"timestamp", "2025-03-04T10:15:30Z"}, {"type", "fork"}, {"summary", "s"}, {"rationale", "r"}});
  EXPECT_TRUE(d.ok());
  return *d;
}

class DecisionJournals : public kit::HomeTest {
 protected:
  std::shared_ptr<StorageCache> load() {
    // Every call makes a new cache with its own mutex, so a second load in one test sees what was
    // persisted and shares no state with the first.
    auto s = StorageCache::load(std::make_shared<std::mutex>());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return *s;
  }
  json stored(const std::shared_ptr<StorageCache>& store) {
    return store->read([](const json& root) { return root; });
  }
};

TEST_F(DecisionJournals, RecordsPersistsAndLoadsBackAfterARestart) {
  {
    // The inner scope destroys the first store and service before the reload, which is how the
    // test plays a restart.
    auto store = load();
    DecisionService service(store);
    EXPECT_EQ(service.record_decision("i1", "host:a/b", "/repo", std::nullopt, decision("d1")), "d1");
    // One call exercises all the merge rules: a different origin, no path, a commit where the
    // first call had none, and a decision id already present.
    service.record_decision("i1", "host:other/repo", std::nullopt, "c0ffee", decision("d1"));
    const auto journal = service.get_session("i1");
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->repo_origin, "host:a/b");  // the first origin stays
    EXPECT_EQ(journal->repo_path, "/repo");       // an absent path keeps the old one
    EXPECT_EQ(journal->initial_commit, "c0ffee");
    EXPECT_EQ(journal->decisions.size(), 2u);     // the same id twice is kept twice
    EXPECT_EQ(journal->intent_ids, std::vector<std::string>{"i1"});

    const json saved = stored(store)["decisions"]["journals"]["i1"];
    EXPECT_EQ(saved["repoPath"], "/repo");
    EXPECT_EQ(saved["decisions"].size(), 2u);
    // Until the first sync the key is left out altogether, not written as null.
    EXPECT_FALSE(saved.contains("lastSyncedAt"));

    ASSERT_TRUE(service.mark_session_synced("i1").ok());
    EXPECT_TRUE(stored(store)["decisions"]["journals"]["i1"].contains("lastSyncedAt"));
    // Marking an intent that has no journal succeeds, so callers need not check for one first.
    EXPECT_TRUE(service.mark_session_synced("unknown").ok());

    // Clearing empties only the service's memory. The stored journal stays, and the reload below
    // finds both decisions and the sync time.
    service.clear_all();
    EXPECT_FALSE(service.get_session("i1"));
  }
  DecisionService reloaded(load());
  auto journal = reloaded.get_session("i1");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->decisions.size(), 2u);
  EXPECT_TRUE(journal->last_synced_at.has_value());
}

TEST_F(DecisionJournals, EmptyIntentIdIsStoredUnderTheEmptyKey) {
  auto store = load();
  DecisionService service(store);
  service.record_decision("", "o", std::nullopt, std::nullopt, decision("d1"));
  // An empty id works as a journal key but is not listed among the intent ids.
  EXPECT_TRUE(service.get_session("")->intent_ids.empty());
  EXPECT_TRUE(stored(store)["decisions"]["journals"].contains(""));
}

TEST_F(DecisionJournals, AMissingJournalsObjectIsCreatedNextToTheTeamCache) {
  auto store = load();
  ASSERT_TRUE(store->write([](json& root) { root["decisions"] = {{"team", json::object()}}; }).ok());
  DecisionService service(store);
  service.record_decision("i1", "o", std::nullopt, std::nullopt, decision("d1"));
  const json saved = stored(store)["decisions"];
  EXPECT_TRUE(saved["journals"].contains("i1"));
  EXPECT_TRUE(saved.contains("team"));

  // A journals value of the wrong type is reported as an error. Only an absent one is created, as
  // in the step above.
  ASSERT_TRUE(store->write([](json& root) { root["decisions"]["journals"] = "broken"; }).ok());
  auto failed = service.save_session_to_storage(*service.get_session("i1"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Could not get journals object");
  // The decision is kept in memory even when the store refuses it.
  service.record_decision("i1", "o", std::nullopt, std::nullopt, decision("d2"));
  EXPECT_EQ(service.get_session("i1")->decisions.size(), 2u);
}

TEST_F(DecisionJournals, UnreadableStoredEntriesAreSkippedAndTheRestLoads) {
  auto store = load();
  // These keys are in snake_case while the service saves camelCase such as repoPath. The loader
  // has to accept both.
  const json good = {{"repo_origin", "o"}, {"intent_ids", {"J"}}, {"decisions", json::array()},
                     {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
  const json team_decision = {{"decision", decision("t1").to_json()}, {"intent_ids", {"i"}},
                              {"author_id", "u"}, {"author_name", "Ana"}};
  json incomplete = team_decision;
  incomplete.erase("author_name");
  ASSERT_TRUE(store->write([&](json& root) {
                     root["decisions"] = {
                         {"journals", {{"K", good}, {"bad", {{"repo_origin", "o"}}}}},
                         {"team", {{"ok", {team_decision}}, {"object", team_decision}, {"partial", {team_decision, incomplete}}}}};
                   }).ok());
  DecisionService service(store);
  EXPECT_TRUE(service.get_session("K"));
  EXPECT_FALSE(service.get_session("bad"));
  // Only the list under "ok" counts. "object" is not a list, and "partial" is dropped whole for
  // its one incomplete entry; keeping its good entry would give 2.
  EXPECT_EQ(service.team_decision_count(), 1u);

  // A journal loaded under K whose first intent id is J is saved back under J.
  ASSERT_TRUE(service.save_session_to_storage(*service.get_session("K")).ok());
  EXPECT_TRUE(stored(store)["decisions"]["journals"].contains("J"));
}

}  // namespace
