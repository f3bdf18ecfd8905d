// An intent's diff display as editors reach it over the socket, from both domains.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/handlers/intent_block/diff.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;
using quorrel::state::QuorrelState;

// Builds a repository with two commits, registers it under an origin and serves the state through
// a bridge, so requests name the project by origin and not by path. The order in SetUp matters:
// the URL variable is set before the state is created, and the bridge starts last, when the
// project is already registered.
class DiffDisplayOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    repo.write("src/app.rs", "fn a() {}\n");
    repo.commit("first");
    repo.write("src/app.rs", "fn a() {}\nfn b() {}\n");
    repo.commit("second");
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    state->repo->add_project_sync(
        quorrel::services::repo::Project("p1", "App", repo.path(), "github.com:team/app"));
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  // Members are destroyed in reverse order, so the bridge and the state go before the repository,
  // the environment, the fake server and the home directory they were set up with.
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

TEST_F(DiffDisplayOverSocket, BothDomainsAnswerFromTheLocalClone) {
  // With everything committed, a request without depth and one with depth 0 give this same empty
  // answer; the second commit does not count as a change.
  const json clean = {{"count", 0}, {"files", json::array()}, {"success", true}};
  for (const char* domain : {"intent", "intent-block"}) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(bridge.request(domain, "get-diff-display", {{"repoOrigin", "github.com:team/app"}})["data"], clean);
    EXPECT_EQ(bridge.request(domain, "get-diff-display", {{"repoOrigin", "github.com:team/app"}, {"depth", 0}})["data"],
              clean);
  }

  repo.write("notes.txt", "one\n");
  // Other notations and case of the origin find the same project.
  for (const char* origin : {"git@github.com:Team/App.git", "https://github.com/team/app"}) {
    // Depth 2 brings committed work in. src/app.rs shows one addition, fn b(), so it is compared
    // with the first commit's text; against an empty file it would show two. The uncommitted
    // notes.txt adds its single line.
    const json data = bridge.request("intent-block", "get-diff-display", {{"repoOrigin", origin}, {"depth", 2}})["data"];
    ASSERT_EQ(data["count"], 2) << data.dump();
    EXPECT_EQ(data["success"], true);
    for (const auto& f : data["files"]) {
      EXPECT_TRUE(f["path"] == "notes.txt" || f["path"] == "src/app.rs") << f.dump();
      EXPECT_EQ(f["additions"], 1);
    }
  }

  const json missing = bridge.request("intent", "get-diff-display", {{"repoOrigin", "github.com:team/other"}})["data"];
  // An unknown origin is still a normal reply: the error sits inside data, with success false and
  // no count.
  EXPECT_EQ(missing, (json{{"error", "Project not found for origin: github.com:team/other"},
                           {"files", json::array()},
                           {"success", false}}));

  // A request that cannot be read is the reply's error.
  const json unread = bridge.request("intent", "get-diff-display", {{"depth", 1}});
  EXPECT_EQ(unread["err"], "missing field `repoOrigin`") << unread.dump();
  // The origin "o" is unknown too, yet the reply carries err and not a "Project not found" answer,
  // so the depth is rejected before any project is looked up.
  const json negative = bridge.request("intent-block", "get-diff-display", {{"repoOrigin", "o"}, {"depth", -1}});
  EXPECT_TRUE(negative.contains("err")) << negative.dump();
}

// Calls the handler without a bridge. It takes both the raw message and the request already read
// from it, so the test fills in the two by hand and keeps the origin and quv equal in both.
TEST(DiffDisplayHandler, AnswersTheReadRequestDirectly) {
  kit::TempHome home;
  kit::GitRepo repo;
  repo.write("a", "1\n");
  repo.commit("c");
  auto created = QuorrelState::create();
  ASSERT_TRUE(created.ok());
  std::shared_ptr<QuorrelState> state = std::move(created).value();
  state->repo->add_project_sync(quorrel::services::repo::Project("p1", "App", repo.path(), "github.com:t/a"));
  quorrel::handlers::IpcMessage msg;
  msg.domain = "intent-block";
  msg.action = "get-diff-display";
  msg.data = {{"repoOrigin", "github.com:t/a"}, {"quv", "q-7"}};
  msg.agent_id = "agent-1";
  quorrel::handlers::intent_block::GetDiffDisplayRequest request;
  request.repo_origin = "github.com:t/a";
  request.quv = "q-7";
  auto r = quorrel::handlers::intent_block::get_diff_display(*state, msg, request);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["success"], true) << r->dump();
}

}  // namespace
