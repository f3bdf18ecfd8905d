// Tests of worktree bindings: the store, agent worktrees recorded, inspection of changes.
#include "quorrel/services/git/worktree_binding.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::intents::intent_types::SlotKey;
using quorrel::services::storage::StorageCache;
using quorrel::services::git::workspace::WorkspaceRegistry;
using namespace quorrel::services::git::worktree_binding;

// Returns a copy of the whole document, so a later write does not change what a test is examining.
json stored(const std::shared_ptr<StorageCache>& store) {
  return store->read([](const json& root) { return root; });
}

// Replaces the whole document, dropping earlier bindings. A failed ASSERT in here returns from
// this helper only; the calling test goes on.
void set_root(const std::shared_ptr<StorageCache>& store, const json& value) {
  ASSERT_TRUE(store->write([&](json& root) { root = value; }).ok());
}

class WorktreeBindingStoreTest : public kit::HomeTest {
 protected:
  // The test and the store share this cache, so a test can check the raw JSON behind a binding or
  // plant JSON for the store to read. It is declared first because `store` is initialised from it.
  std::shared_ptr<StorageCache> cache = StorageCache::in_memory();
  WorktreeBindingStore store{cache};
};

TEST_F(WorktreeBindingStoreTest, RecordThenGet) {
  WorktreeBinding first{"intent-1", "/work/wt", "agent/one", std::string(40, 'a'),
                        Integration::Unlanded};
  store.record("host:team/app", first);
  EXPECT_EQ(store.get("host:team/app", "intent-1"), first);
  EXPECT_EQ(store.get("host:team/app", "intent-2"), std::nullopt);
  // Bindings are keyed by origin and then by intent, so the same intent under another origin is
  // not found.
  EXPECT_EQ(store.get("host:other/app", "intent-1"), std::nullopt);

  const json entry = stored(cache)["worktreeBindings"]["host:team/app"]["intent-1"];
  // The json type keeps object keys sorted, so this list comes out alphabetically whatever the
  // order of writing, and the comparison fails on an extra key as well as on a missing one.
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"baseSha", "branch", "integration", "intentId",
                                            "recordedAt", "root"}));
  EXPECT_EQ(entry["integration"], "unlanded");
  EXPECT_TRUE(entry["recordedAt"].is_number_integer());
  // The bound has thirteen digits, so a time written in whole seconds since 1970, which has ten,
  // would fail here.
  EXPECT_GT(entry["recordedAt"].get<std::int64_t>(), 1700000000000);

  // A second record for the same origin and intent replaces the first.
  WorktreeBinding second{"intent-1", "/work/wt", "agent/two", std::string(40, 'b'),
                         Integration::Unlanded};
  store.record("host:team/app", second);
  EXPECT_EQ(store.get("host:team/app", "intent-1"), second);
  EXPECT_EQ(stored(cache)["worktreeBindings"]["host:team/app"].size(), 1u);
}

TEST_F(WorktreeBindingStoreTest, ReadingLenientlyButCompletely) {
  const json base = {{"intentId", "i"}, {"root", "/r"}, {"branch", "b"}, {"baseSha", "s"}};
  struct Case {
    const char* name;
    json entry;
    std::optional<Integration> integration;  // none: no binding at all
  };
  // Makes an entry that differs from `base` in one field. A discarded value serves as the mark for
  // "erase this key", since null would itself be a value that can be stored.
  auto with = [&](const char* key, json value) {
    json e = base;
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = value;
    }
    return e;
  };
  const json gone = json(json::value_t::discarded);
  // The integration is read leniently: missing, not text or in other letter case, it becomes
  // Unlanded. The other fields are required: a missing branch or a root that is not text yields no
  // binding, rather than one with a blank field.
  const Case cases[] = {
      {"landed", with("integration", "landed"), Integration::Landed},
      {"conflicted", with("integration", "conflicted"), Integration::Conflicted},
      {"capitals", with("integration", "LANDED"), Integration::Unlanded},
      {"missing integration", base, Integration::Unlanded},
      {"integration not text", with("integration", 3), Integration::Unlanded},
      {"missing branch", with("branch", gone), std::nullopt},
      {"root not text", with("root", 1), std::nullopt},
      {"entry not an object", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    set_root(cache, {{"worktreeBindings", {{"o", {{"i", c.entry}}}}}});
    auto got = store.get("o", "i");
    // Fatal, so that once `got` holds a value the expected integration is known to hold one too
    // when it is dereferenced.
    ASSERT_EQ(got.has_value(), c.integration.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->integration, *c.integration) << c.name;
    }
  }
  // The wrong shape can also sit one level higher, at the origin; that reads as no binding.
  set_root(cache, {{"worktreeBindings", {{"o", json::array()}}}});
  EXPECT_EQ(store.get("o", "i"), std::nullopt);
}

TEST_F(WorktreeBindingStoreTest, RecordLeavesMisshapenStoresAlone) {
  const WorktreeBinding b{"intent-1", "/r", "b", "s", Integration::Unlanded};
  // One document is misshapen at the top level, the other at the level of the origin.
  const json shapes[] = {
      {{"worktreeBindings", json::array({1, 2})}},
      {{"worktreeBindings", {{"o", "text"}}}},
  };
  for (const json& shape : shapes) {
    set_root(cache, shape);
    store.record("o", b);
    // Comparing the whole document shows that nothing was overwritten, repaired or added beside
    // the odd value.
    EXPECT_EQ(stored(cache), shape);
  }
}

// Each value must survive the way to text and back. Unknown text gives nullopt here, whereas a
// stored binding with such text reads as Unlanded, so a caller of parse_integration has to choose
// its own fallback.
TEST(IntegrationText, ExactTextsOnly) {
  for (Integration i : {Integration::Unlanded, Integration::Landed, Integration::Conflicted}) {
    EXPECT_EQ(parse_integration(to_string(i)), i);
  }
  for (const char* bad : {"Landed", "", "unlanded ", "merged"}) {
    EXPECT_EQ(parse_integration(bad), std::nullopt) << bad;
  }
}

// Each test starts with a main checkout holding one commit, a linked worktree on the branch
// `agent/task` and an empty store. Recording asks the lookup for the active intent, and `asked`
// keeps the slot and session of each question.
class AgentWorktreeTest : public kit::HomeTest {
 protected:
  AgentWorktreeTest() {
    env.unset("GIT_COMMON_DIR");
    repo.write("a.txt", "1\n");
    repo.commit("first");
    worktree = repo.add_worktree(dir.path() / "agent-wt", "agent/task");
  }

  ProjectView project(const fs::path& root) const {
    // The branch given here differs from the one checked out in the worktree, so a recorded
    // `agent/task` must have come from git and not from this record.
    return ProjectView{root.string(), "host:team/app", std::string("recorded-branch"), std::nullopt};
  }

  // Answers `intent` for every slot and session, remembering what it was asked.
  ActiveIntentLookup lookup(std::optional<std::string> intent) {
    // `intent` is copied into the closure because the parameter is gone once this returns. `asked`
    // is reached through `this`, so the closure must not outlive the fixture.
    return [this, intent](const SlotKey& slot, const std::string& session) {
      asked.emplace_back(slot, session);
      return intent;
    };
  }

  kit::ScopedEnv env;
  kit::GitRepo repo;
  kit::TempDir dir;
  fs::path worktree;
  std::shared_ptr<StorageCache> cache = StorageCache::in_memory();
  WorktreeBindingStore store{cache};
  WorkspaceRegistry registry{std::chrono::milliseconds(0)};
  std::vector<std::pair<SlotKey, std::string>> asked;
};

TEST_F(AgentWorktreeTest, RecordsTheAgentsWorktree) {
  record_if_agent_worktree(store, lookup("intent-7"), registry, project(worktree),
                           std::string("agent-1"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].second, "agent-1");
  EXPECT_EQ(asked[0].first.origin, "host:team/app");
  // The slot carries the main checkout's workspace id, because a worktree shares the id of its
  // clone.
  EXPECT_EQ(asked[0].first.workspace_id, *registry.resolve_or_create(repo.path()));

  auto binding = store.get("host:team/app", "intent-7");
  ASSERT_TRUE(binding.has_value());
  // The root is stored in canonical form. The base equals the main checkout's head because the
  // branch was created there and has no commits yet.
  EXPECT_EQ(*binding, (WorktreeBinding{"intent-7", fs::canonical(worktree).string(), "agent/task",
                                       repo.head(), Integration::Unlanded}));
}

TEST_F(AgentWorktreeTest, RecordsNothingOtherwise) {
  struct Case {
    const char* name;
    fs::path root;
    std::optional<std::string> agent;
    std::optional<std::string> intent;
  };
  // Each case takes away one condition of the successful test above: a non-empty agent id, a
  // linked worktree rather than the main checkout, an active intent, and a repository at the root.
  // The last case uses the folder that holds the worktree, which is no repository itself.
  const Case cases[] = {
      {"no agent id", worktree, std::nullopt, "intent-7"},
      {"empty agent id", worktree, std::string(""), "intent-7"},
      {"main checkout", repo.path(), std::string("agent-1"), "intent-7"},
      {"no active intent", worktree, std::string("agent-1"), std::nullopt},
      {"not a repository", dir.path(), std::string("agent-1"), "intent-7"},
  };
  for (const auto& c : cases) {
    record_if_agent_worktree(store, lookup(c.intent), registry, project(c.root), c.agent);
    // The top-level key must not even be created. The cases share one store, so a stray record
    // would also show in those that follow.
    EXPECT_EQ(stored(cache).count("worktreeBindings"), 0u) << c.name;
  }
}

// The template form takes the engine's own intent service and project records.
TEST_F(AgentWorktreeTest, WorksWithServiceAndProjectRecords) {
  // Offers a get_active_id method instead of being callable like the lookup above. It answers for
  // one session only, so the binding found at the end also shows that the agent id was passed on
  // as the session.
  struct Intents {
    std::optional<std::string> get_active_id(const SlotKey&, const std::string& session) const {
      return session == "agent-1" ? std::optional<std::string>("intent-9") : std::nullopt;
    }
  };
  struct Project {
    fs::path root;
    std::string origin;
    std::optional<std::string> branch;
    std::optional<quorrel::services::repo::ForkInfo> fork_info;
  };
  record_if_agent_worktree(store, Intents{}, registry,
                           Project{worktree, "host:team/app", std::nullopt, std::nullopt},
                           std::optional<std::string>("agent-1"));
  ASSERT_TRUE(store.get("host:team/app", "intent-9").has_value());
}

TEST_F(AgentWorktreeTest, InspectCountsUncommittedEntriesAndUnlandedCommits) {
  // Opened on the worktree's own folder, so the edits and commits below happen there and not in
  // the main checkout.
  kit::GitRepo wt = kit::GitRepo::init(worktree);
  const std::string base = wt.head();
  WorktreeBinding binding{"i", worktree.string(), "agent/task", base, Integration::Unlanded};
  // The pair holds the number of uncommitted entries and whether HEAD has commits that the base
  // lacks.
  EXPECT_EQ(inspect_worktree(binding), std::make_pair(std::size_t{0}, false));

  wt.write("a.txt", "changed\n");
  wt.write("b.txt", "tracked soon\n");
  wt.git("add", "b.txt");
  wt.write("untracked/one.txt", "1");
  wt.write("untracked/two.txt", "2");
  wt.write("untracked/three.txt", "3");
  // Three entries: the changed `a.txt`, the staged `b.txt` and the folder `untracked`, which
  // counts once although it holds three files.
  EXPECT_EQ(inspect_worktree(binding), std::make_pair(std::size_t{3}, false));

  wt.commit("work of the agent");
  // The commit empties the list of changes and puts HEAD one commit past the base, so both halves
  // of the pair flip.
  EXPECT_EQ(inspect_worktree(binding), std::make_pair(std::size_t{0}, true));

  // HEAD moved back behind the base: nothing unlanded.
  wt.commit("more");
  // The base is now the newest commit and the reset leaves HEAD on its parent. The two ids differ,
  // yet HEAD has nothing the base lacks, so a plain test for inequality would wrongly give true.
  binding.base_sha = wt.head();
  wt.git("reset", "-q", "--hard", "HEAD~1");
  EXPECT_EQ(inspect_worktree(binding), std::make_pair(std::size_t{0}, false));
}

TEST_F(AgentWorktreeTest, InspectGivesNoneWhenItCannotTell) {
  const std::string head = repo.head();
  struct Case {
    const char* name;
    std::string root;
    std::string base;
  };
  // None means "cannot tell", which a caller must keep apart from a pair of zero and false, the
  // answer for a worktree with no changes. The last two cases differ in that `not-hex` is no
  // commit id at all, while forty times `c` is well formed but names no commit here.
  const Case cases[] = {
      {"missing folder", (dir.path() / "gone").string(), head},
      {"not a repository root", (dir.path()).string(), head},
      {"base not an id", worktree.string(), "not-hex"},
      {"base unknown", worktree.string(), std::string(40, 'c')},
  };
  for (const auto& c : cases) {
    WorktreeBinding b{"i", c.root, "x", c.base, Integration::Unlanded};
    EXPECT_EQ(inspect_worktree(b), std::nullopt) << c.name;
  }
  // The base is a real commit and the main checkout is still there, so the missing folder alone
  // has to lead to none.
  fs::remove_all(worktree);
  EXPECT_EQ(inspect_worktree(WorktreeBinding{"i", worktree.string(), "x", head, Integration::Unlanded}),
            std::nullopt);
}

}  // namespace
