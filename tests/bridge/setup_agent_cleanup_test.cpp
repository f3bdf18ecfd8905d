// Tests that a disconnect removes the client's agent projects and tears down their diffs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/setup.hpp"
#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace {

using quorrel::services::repo::Project;
namespace setup = bridge::setup;

// Builds a project that belongs to an agent. The two agent fields are set after construction, and
// a project built without this helper, such as "dev" below, leaves them at their defaults.
Project agent_project(const std::string& id, const std::string& origin, const std::string& agent,
                      const std::string& client) {
  Project p(id, "tree", "/nowhere/" + id, origin);
  p.agent_id = agent;
  p.agent_client_id = client;
  return p;
}

TEST(BridgeAgentCleanupTest, ADisconnectRemovesTheClientsAgentProjectsAndTearsDownTheirDiffs) {
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  cloud.on("DELETE", "/v2/repos/peers", kit::Reply::json(200, {{"ok", true}}));
  kit::ScopedEnv env;
  // Set before the process manager is made, so that the engine it creates sends its cloud calls to
  // the fake server, under the /v2 prefix the registered route carries.
  env.set("VELK_API_URL", cloud.url() + "/v2");
  auto made = app::lifecycle::create_process_manager();
  ASSERT_TRUE(made.ok()) << made.error().display();
  auto pm = *made;
  std::shared_ptr<quorrel::services::repo::RepoService> repo;
  {
    // The lock ends with this block. The copied repo pointer outlives it, and the disconnect
    // callback is free to take the state lock itself.
    auto state = pm->quorrel_state.lock();
    (*state)->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    repo = (*state)->repo;
  }
  // The three projects share one origin, so the clean-up cannot go by origin: just the first one
  // carries the client id vscode-1 that disconnects below.
  repo->add_project_sync(agent_project("agent-a7-1", "github.com:team/app", "a7", "vscode-1"));
  repo->add_project_sync(agent_project("agent-a8-2", "github.com:team/app", "a8", "vscode-2"));
  repo->add_project_sync(Project("dev", "app", "/nowhere/dev", "github.com:team/app"));

  bridge::AppHandle app;
  setup::create_disconnect_callback(app, pm)("vscode-1");

  // Waiting first keeps the test independent of whether the request goes out before or after the
  // callback returns. The exact count is checked afterwards.
  ASSERT_TRUE(cloud.wait_for_requests("DELETE", "/v2/repos/peers", 1));
  const auto deletes = cloud.requests_for("DELETE", "/v2/repos/peers");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].param("origin"), "github.com:team/app");
  EXPECT_EQ(deletes[0].param("aid"), "a7");
  // The raw target shows the escaping that param() has already undone: ':' travels as %3A and '/'
  // as %2F.
  EXPECT_EQ(deletes[0].target, "/v2/repos/peers?origin=github.com%3Ateam%2Fapp&aid=a7");
  EXPECT_EQ(deletes[0].header("Authorization"), "Bearer access-1");
  EXPECT_FALSE(repo->get_project("agent-a7-1"));
  EXPECT_TRUE(repo->get_project("agent-a8-2"));
  EXPECT_TRUE(repo->get_project("dev"));
}

TEST(BridgeAgentCleanupTest, TearDownFailuresCarryTheCloudsAnswer) {
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  cloud.on("DELETE", "/v2/repos/peers", kit::Reply(404, "no such agent"));
  auto store = quorrel::services::storage::StorageCache::in_memory();
  quorrel::services::api::ApiServiceOptions options;
  options.base_url = cloud.url() + "/v2";
  auto api = quorrel::services::api::ApiService::create(store, options);

  // No credentials are set yet, so the call fails locally, and the fake server's request list
  // stays empty.
  auto signed_out = api->delete_agent_diff("github.com:team/app", "a7");
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().message(), "Not authenticated");
  EXPECT_TRUE(cloud.requests().empty());

  api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
  // Signed in, the same call reaches the server. The plain text body of the 404 becomes the tail
  // of the error message.
  auto refused = api->delete_agent_diff("github.com:team/app", "a7");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to tear down agent diff: no such agent");
}

}  // namespace
