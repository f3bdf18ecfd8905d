// After an agent completes an intent, its worktree's diff is published on a thread of its
// own: observed at the fake cloud's upload route, with the completion's reply untouched.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/gate.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOrigin = "github.com:team/app";

// A completion with an agent id and a folder starts a publish that registers the folder as an
// agent project, uploads its diff and then notes the hash on that project. The reply does not wait
// for this, so tests watch the cloud's upload route and the project list. The gate can hold the
// upload at the cloud to make the two observable apart.
class AgentPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git would take its shared directory from this variable, and an inherited value would point
    // the commands below at another repository.
    env.unset("GIT_COMMON_DIR");
    env.set("VELK_API_URL", cloud.url() + "/v2");
    bin.add_fixed("gh", "", 1, "not logged in");
    repo.write("src/a.rs", "fn a() {}\n");
    base = repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    worktree = repo.add_worktree(dir.path() / "agent-wt", "agent/login");
    // Left uncommitted on purpose: this edit is the diff to publish, and the worktree's commit
    // stays at the base.
    kit::GitRepo::init(worktree).write("src/a.rs", "fn a() { login(); }\n");

    cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", true}}));
    cloud.on_prefix("DELETE", "/v2/repos/lock", kit::Reply::json(200, json::object()));
    cloud.on("GET", "/v2/intents/i1", kit::Reply::json(200, {{"intent", {{"title", "Login"}, {"status", "active"}}}}));
    cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", json::array()}}));
    cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, {{"ok", true}}));
    // The handler holds its own reference to the gate and blocks while it is closed. The gate
    // starts open, so only a test that closes it sees an upload hang.
    cloud.on("POST", "/v2/repos/peers", [gate = gate](const kit::Request&) {
      gate->wait();
      return kit::Reply::json(200, {{"acceptedFiles", {"src/a.rs"}}});
    });

    auto created = quorrel::state::QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    // The developer's checkout, known to the cloud at the base commit; the agent's worktree
    // inherits that.
    quorrel::services::repo::Project dev("p1", "App", repo.path(), kOrigin);
    dev.csha = base;
    state->repo->add_project_sync(dev);
    bridge.start(state);
  }
  void TearDown() override {
    // Opened first, because a test that fails while the gate is closed would otherwise leave the
    // upload waiting during shutdown.
    gate->open();
    bridge.stop();
  }

  json complete(const json& extra, const std::string& status = "done") {
    json data = {{"repoOrigin", kOrigin}, {"status", status}, {"intentId", "i1"}};
    // Extra fields overwrite the defaults when they share a name.
    data.update(extra);
    return bridge.request("intent", "complete", data);
  }
  std::vector<kit::Request> uploads() const { return cloud.requests_for("POST", "/v2/repos/peers"); }
  // The publish thread's last step is to note the upload on the agent's project.
  bool published() const {
    for (const auto& p : agent_projects()) {
      // The hash appears only after the cloud has answered, so a request that has merely arrived
      // does not count as published.
      if (p.last_diff_hash) return true;
    }
    return false;
  }
  std::vector<quorrel::services::repo::Project> agent_projects() const {
    std::vector<quorrel::services::repo::Project> found;
    for (auto& p : state->repo->get_projects()) {
      // The developer's checkout is "p1"; whatever else is registered came from an agent.
      if (p.id != "p1") found.push_back(p);
    }
    return found;
  }

  kit::TempHome home;
  kit::ScopedEnv env;
  kit::FakeBin bin;
  std::shared_ptr<kit::Gate> gate = std::make_shared<kit::Gate>(true);
  kit::FakeHttpServer cloud;
  kit::GitRepo repo;
  kit::TempDir dir;
  fs::path worktree;
  std::string base;
  std::shared_ptr<quorrel::state::QuorrelState> state;
  engine_socket::Bridge bridge;
};

TEST_F(AgentPublish, AnAgentsCompletionPublishesItsWorktreeAndAnswersAsWithoutIt) {
  // The same completion without an agent gives the reply to compare with. It must upload nothing,
  // which the count of one below confirms.
  const json plain = complete(json::object());
  ASSERT_FALSE(plain.contains("err")) << plain.dump();
  // Held at the cloud: the reply must not wait for the publish.
  gate->close();
  const json reply = complete({{"_agentId", "agent-7"}, {"repoPath", worktree.string()}});
  EXPECT_EQ(reply["data"], plain["data"]);
  EXPECT_FALSE(reply.contains("err"));
  // The upload has reached the cloud but is held there, so the hash must still be missing on the
  // next line.
  ASSERT_TRUE(cloud.wait_for_requests("POST", "/v2/repos/peers", 1));
  EXPECT_FALSE(published());
  // The engine keeps serving while the upload hangs.
  EXPECT_EQ(bridge.request("intent", "refresh")["data"]["success"], true);
  gate->open();
  ASSERT_TRUE(kit::eventually([&] { return published(); }));

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].part("aid"), nullptr);
  EXPECT_EQ(sent[0].part("aid")->content, "agent-7");
  EXPECT_EQ(sent[0].part("origin")->content, kOrigin);
  // The agent's project was never given a commit by the test; the value comes from the developer's
  // project.
  EXPECT_EQ(sent[0].part("sha")->content, base);
  ASSERT_NE(sent[0].part("zipFile"), nullptr);
  EXPECT_EQ(sent[0].part("zipFile")->content.find("login()"), std::string::npos);  // sealed

  const auto agents = agent_projects();
  ASSERT_EQ(agents.size(), 1u);
  // Compared in canonical form, since a temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(agents[0].root), fs::canonical(worktree));
  EXPECT_EQ(agents[0].agent_id, "agent-7");
  // The project is tied to the editor that sent the completion, and the clean-up in the next test
  // finds it by that id.
  EXPECT_EQ(agents[0].agent_client_id, bridge.qa);
}

// Covers a request refused for a missing field and one that is understood but has an unknown
// status. Publishing must depend on neither.
TEST_F(AgentPublish, AFailedCompletionStillPublishes) {
  struct Case {
    const char* name;
    json data;
    std::string err;  // empty: a reply with success false
  };
  const json agent = {{"_agentId", "agent-7"}, {"repoPath", worktree.string()}};
  json no_origin = agent;
  no_origin["status"] = "done";
  json unknown_status = agent;
  unknown_status.update(json{{"repoOrigin", kOrigin}, {"status", "abandon"}});
  const Case cases[] = {
      {"refused request", no_origin, "missing field `repoOrigin`"},
      {"unknown status", unknown_status, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uploads add up over the cases, so each one waits for one more than it started with.
    const std::size_t before = uploads().size();
    const json reply = bridge.request("intent", "complete", c.data);
    if (c.err.empty()) {
      EXPECT_EQ(reply["data"]["success"], false) << reply.dump();
      EXPECT_EQ(reply["data"]["error"], "Unknown completion status: abandon");
    } else {
      EXPECT_EQ(reply["err"], c.err) << reply.dump();
    }
    ASSERT_TRUE(cloud.wait_for_requests("POST", "/v2/repos/peers", before + 1));
    EXPECT_EQ(uploads().back().part("aid")->content, "agent-7");
    // A second publish of the folder would wait for a quiet spell: start the next case afresh.
    ASSERT_TRUE(kit::eventually([&] { return published(); }));
    // Removes the agent's project and its hash with it. Otherwise published() would be true at
    // once in the next case, on the strength of this one.
    state->repo->gc_agent_projects_for_quv(bridge.qa);
  }
}

// Missing, empty and wrongly typed values all mean "do not publish", and none of them may turn the
// completion itself into an error.
TEST_F(AgentPublish, NothingIsPublishedWithoutAnAgentAndAFolder) {
  struct Case {
    const char* name;
    json extra;
  };
  const std::string folder = worktree.string();
  const Case cases[] = {
      {"no agent id", {{"repoPath", folder}}},
      {"empty agent id", {{"_agentId", ""}, {"repoPath", folder}}},
      {"agent id a number", {{"_agentId", 7}, {"repoPath", folder}}},
      {"agent id an object", {{"_agentId", {{"id", "agent-7"}}}, {"repoPath", folder}}},
      {"empty folder", {{"_agentId", "agent-7"}, {"repoPath", ""}}},
      {"no folder", {{"_agentId", "agent-7"}}},
      {"folder not text", {{"_agentId", "agent-7"}, {"repoPath", json::array({folder})}}},
  };
  for (const auto& c : cases) {
    const json reply = complete(c.extra);
    EXPECT_EQ(reply["data"]["success"], true) << c.name << ": " << reply.dump();
  }
  // A publish that does start, after all the others: once it has landed, it is the only one.
  complete({{"_agentId", "agent-9"}, {"repoPath", folder}});
  ASSERT_TRUE(kit::eventually([&] { return published(); }));
  const auto sent = uploads();
  // One upload, from agent-9, after seven completions that should have started none. Waiting for a
  // real publish avoids a fixed sleep to show that nothing happened.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].part("aid")->content, "agent-9");
  const auto agents = agent_projects();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].agent_id, "agent-9");
}

}  // namespace
