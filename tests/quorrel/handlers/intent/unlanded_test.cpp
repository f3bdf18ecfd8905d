// The notice a completion carries when the intent's agent worktree still holds work that
// teammates cannot see: read from the stored binding and a real linked worktree.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/git/worktree_binding.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::intents::completion::IntentCompletion;
using quorrel::services::storage::StorageCache;
using quorrel::services::git::worktree_binding::Integration;
using quorrel::services::git::worktree_binding::WorktreeBinding;
using quorrel::services::git::worktree_binding::WorktreeBindingStore;

// Bindings are looked up under exactly this text; a case below stores other spellings of the same
// repository and expects no match.
constexpr const char* kOrigin = "github.com:team/app";

// A linked worktree of the fixture repository on a branch of its own, with the binding's
// base at the worktree's starting commit.
struct AgentTree {
  // `base` is what gets stored as `baseSha`. Cases may move it to another commit before building
  // their entry, which is how a worktree ends up behind its base or diverged from it.
  fs::path root;
  kit::GitRepo git;
  std::string base;
};

// Calls the notice function directly, with bindings in an in-memory cache and real linked
// worktrees on disk. Each case shapes a worktree with git, stores an entry for it and checks what
// the function reports.
class UnlandedNotice : public kit::HomeTest {
 protected:
  // Git reads GIT_COMMON_DIR from the environment, and an inherited value would point its commands
  // at another repository. The first commit gives the linked worktrees a starting point and a
  // tracked `a.txt` to change.
  UnlandedNotice() {
    env.unset("GIT_COMMON_DIR");
    repo.write("a.txt", "1\n");
    repo.commit("first");
  }

  // The head is read before the case adds anything, so the base starts out equal to the worktree's
  // own commit.
  AgentTree tree(const std::string& name) {
    fs::path root = repo.add_worktree(dir.path() / name, "agent/" + name);
    kit::GitRepo git = kit::GitRepo::init(root);
    std::string base = git.head();
    return AgentTree{root, std::move(git), base};
  }

  // The branch is always "agent/task", while the real branches are named "agent/t0", "agent/t1"
  // and so on. The expected notices carry "agent/task", so the branch is taken from the stored
  // binding and not from git.
  static json entry(const AgentTree& t) {
    return {{"intentId", "i1"}, {"root", t.root.string()}, {"branch", "agent/task"}, {"baseSha", t.base},
            {"integration", "unlanded"}};
  }

  void store_bindings(const json& bindings) {
    // Replaces the whole root, so no binding of an earlier case survives.
    ASSERT_TRUE(cache->write([&](json& root) { root = {{"worktreeBindings", bindings}}; }).ok());
  }

  kit::ScopedEnv env;
  kit::GitRepo repo;
  kit::TempDir dir;
  std::shared_ptr<StorageCache> cache = StorageCache::in_memory();
  // Declared after `cache` because members are initialised in that order and this one is built
  // from it.
  WorktreeBindingStore bindings{cache};
};

TEST_F(UnlandedNotice, ReportsWorkLeftInTheWorktreeAndNothingElse) {
  struct Case {
    const char* name;
    // Shapes the worktree; returns what is stored under "worktreeBindings".
    std::function<json(AgentTree&)> arrange;
    std::optional<std::pair<int, bool>> notice;  // uncommitted files, unlanded commits
  };
  auto at = [](const json& e) { return json{{kOrigin, {{"i1", e}}}}; };
  const Case cases[] = {
      {"untracked file at the base",
       [&](AgentTree& t) {
         // An untracked file counts as uncommitted work, and with the head still at the base there
         // are no commits to report.
         t.git.write("new.txt", "n\n");
         return at(entry(t));
       },
       std::make_pair(1, false)},
      {"clean, one commit ahead",
       [&](AgentTree& t) {
         t.git.write("b.txt", "b\n");
         t.git.commit("agent work");
         return at(entry(t));
       },
       std::make_pair(0, true)},
      {"one commit ahead and a staged and a changed file",
       [&](AgentTree& t) {
         // `b.txt` is committed and no longer counts. The changed `a.txt` and the staged `c.txt`
         // make 2.
         t.git.write("b.txt", "b\n");
         t.git.commit("agent work");
         t.git.write("a.txt", "2\n");
         t.git.write("c.txt", "c\n");
         t.git.git("add", "c.txt");
         return at(entry(t));
       },
       std::make_pair(2, true)},
      {"head on a line that left the base behind",
       [&](AgentTree& t) {
         // The base becomes a commit that the reset then leaves, and a second commit grows from
         // the same parent. The head does not descend from the base, yet it holds a commit the
         // base lacks, so the notice says true.
         t.git.write("b.txt", "b\n");
         t.base = t.git.commit("base moved on");
         t.git.git("reset", "-q", "--hard", "HEAD~1");
         t.git.write("c.txt", "c\n");
         t.git.commit("diverged");
         return at(entry(t));
       },
       std::make_pair(0, true)},
      {"clean at the base", [&](AgentTree& t) { return at(entry(t)); }, std::nullopt},
      {"clean, behind the base",
       [&](AgentTree& t) {
         // The head is now an ancestor of the base, so it differs from the base without holding
         // anything extra. The hard reset also takes `b.txt` away, which leaves the worktree
         // clean.
         t.git.write("b.txt", "b\n");
         t.base = t.git.commit("ahead");
         t.git.git("reset", "-q", "--hard", "HEAD~1");
         return at(entry(t));
       },
       std::nullopt},
      {"only an ignored file",
       [&](AgentTree& t) {
         // The ignore rule is committed and the base moved to that commit; otherwise the commit
         // itself would count as work left behind.
         t.git.write(".gitignore", "*.log\n");
         t.base = t.git.commit("ignore logs");
         t.git.write("run.log", "x\n");
         return at(entry(t));
       },
       std::nullopt},
      {"bound under another origin spelling",
       [&](AgentTree& t) {
         t.git.write("new.txt", "n\n");
         return json{{"git@github.com:team/app.git", {{"i1", entry(t)}}},
                     {"github.com:Team/App", {{"i1", entry(t)}}}};
       },
       std::nullopt},
      {"bound to another intent",
       [&](AgentTree& t) {
         // The new file would earn a notice if the binding were found. The cases below create it
         // too, so their empty result must come from the binding or the missing folder.
         t.git.write("new.txt", "n\n");
         return json{{kOrigin, {{"i2", entry(t)}}}};
       },
       std::nullopt},
      {"worktree folder deleted",
       [&](AgentTree& t) {
         t.git.write("new.txt", "n\n");
         fs::remove_all(t.root);
         return at(entry(t));
       },
       std::nullopt},
      {"base is no commit id",
       [&](AgentTree& t) {
         // Git could resolve "HEAD", but the base has to be a commit id, so the binding yields no
         // notice.
         t.git.write("new.txt", "n\n");
         json e = entry(t);
         e["baseSha"] = "HEAD";
         return at(e);
       },
       std::nullopt},
      {"base is a number",
       [&](AgentTree& t) {
         t.git.write("new.txt", "n\n");
         json e = entry(t);
         // A field of the wrong type makes the binding unusable without raising an error.
         e["baseSha"] = 7;
         return at(e);
       },
       std::nullopt},
      {"root missing",
       [&](AgentTree& t) {
         t.git.write("new.txt", "n\n");
         json e = entry(t);
         e.erase("root");
         return at(e);
       },
       std::nullopt},
      {"origin entry not an object",
       [&](AgentTree& t) {
         t.git.write("new.txt", "n\n");
         return json{{kOrigin, json::array({entry(t)})}};
       },
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folder and branch, so commits and resets in one do not reach the
    // next, although all share one repository.
    AgentTree t = tree("t" + std::to_string(n++));
    store_bindings(c.arrange(t));
    const auto got = IntentCompletion::unlanded_notice(bindings, kOrigin, "i1");
    if (!c.notice) {
      // The streamed text is evaluated only when the comparison fails, and then `got` holds a
      // value.
      EXPECT_EQ(got, std::nullopt) << got->dump();
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (json{{"root", t.root.string()},
                          {"branch", "agent/task"},
                          {"uncommittedFiles", c.notice->first},
                          {"hasUnlandedCommits", c.notice->second}}));
  }
}

TEST_F(UnlandedNotice, IgnoresTheIntegrationStateAndAStoreOfAnotherShape) {
  AgentTree t = tree("t");
  t.git.write("new.txt", "n\n");
  // The entry normally says "unlanded". Any of these other states must still give a notice,
  // because the answer comes from the worktree and not from the stored state.
  for (const char* integration : {"landed", "conflicted", "merged"}) {
    json e = entry(t);
    e["integration"] = integration;
    store_bindings({{kOrigin, {{"i1", e}}}});
    EXPECT_TRUE(IntentCompletion::unlanded_notice(bindings, kOrigin, "i1").has_value()) << integration;
  }
  // A root that is no object at all gives no notice and does not throw.
  for (const json& shape : {json::array({1}), json("text"), json(nullptr)}) {
    ASSERT_TRUE(cache->write([&](json& root) { root = shape; }).ok());
    EXPECT_EQ(IntentCompletion::unlanded_notice(bindings, kOrigin, "i1"), std::nullopt) << shape.dump();
  }
}

// Over the socket: the success reply of a completion carries the notice only while the
// intent's worktree has work left.
class UnlandedOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("GIT_COMMON_DIR");
    env.set("VELK_API_URL", cloud.url() + "/v2");
    bin.add_fixed("gh", "", 1, "not logged in");
    repo.write("src/a.rs", "fn a() {}\n");
    repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    // A completion takes the repository lock and gives it back. The release is matched by prefix,
    // so whatever follows the path is accepted.
    cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", true}}));
    cloud.on_prefix("DELETE", "/v2/repos/lock", kit::Reply::json(200, json::object()));
    cloud.on("GET", "/v2/intents/i1", kit::Reply::json(200, {{"intent", {{"title", "Login"}, {"status", "active"}}}}));
    cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", json::array()}}));
    cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, {{"ok", true}}));

    state = engine_socket::signed_in_engine(repo.path(), kOrigin);
    ASSERT_TRUE(state);
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  // The same intent can be completed repeatedly, because the fake cloud goes on reporting it as
  // active whatever was patched before.
  json complete() {
    json reply = bridge.request("intent", "complete", {{"repoOrigin", kOrigin}, {"status", "done"}, {"intentId", "i1"}});
    EXPECT_FALSE(reply.contains("err")) << reply.dump();
    EXPECT_EQ(reply["data"]["success"], true) << reply.dump();
    return reply["data"];
  }

  kit::TempHome home;
  kit::ScopedEnv env;
  kit::FakeBin bin;
  kit::FakeHttpServer cloud;
  kit::GitRepo repo;
  kit::TempDir dir;
  std::shared_ptr<quorrel::state::QuorrelState> state;
  engine_socket::Bridge bridge;
};

TEST_F(UnlandedOverSocket, TheReplyCarriesTheNoticeWhileTheWorktreeHoldsWork) {
  EXPECT_FALSE(complete().contains("unlandedWork"));  // no binding

  const fs::path root = repo.add_worktree(dir.path() / "agent-wt", "agent/login");
  kit::GitRepo wt = kit::GitRepo::init(root);
  // The base is the worktree's current head, so the binding alone leaves nothing to report.
  state->worktree_bindings->record(
      kOrigin, WorktreeBinding{"i1", root.string(), "agent/login", wt.head(), Integration::Unlanded});
  EXPECT_FALSE(complete().contains("unlandedWork"));  // bound, nothing left

  wt.write("src/login.rs", "fn login() {}\n");
  const json reply = complete();
  EXPECT_EQ(reply["unlandedWork"], (json{{"root", root.string()},
                                         {"branch", "agent/login"},
                                         {"uncommittedFiles", 1},
                                         {"hasUnlandedCommits", false}}))
      << reply.dump();
  // The notice is information only: the completion still goes through and the status changes.
  EXPECT_EQ(reply["newStatus"], "done");

  // Committing moves the work from one count to the other: from 1 file and no commits to 0 files
  // and unlanded commits.
  wt.commit("login");
  EXPECT_EQ(complete()["unlandedWork"], (json{{"root", root.string()},
                                              {"branch", "agent/login"},
                                              {"uncommittedFiles", 0},
                                              {"hasUnlandedCommits", true}}));
}

}  // namespace
