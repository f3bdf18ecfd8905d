// Tests of agent projects: linked worktrees registered, quiet publishes, disconnect cleanup.
#include <regex>

#include <gtest/gtest.h>

#include "kit/eventually.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"
#include "quorrel/services/repo/repo_sync_fixture.hpp"

namespace {

using namespace repo_sync_test;
using quorrel::services::repo::hash_path;
using quorrel::services::repo::RemovedAgentProject;

// Checks how folders that agents work in become projects, when their diffs are uploaded, and what
// a client's disconnect removes. Each test starts from a repository with a remote, registered as
// "dev", and one linked worktree of it. maybe_publish_agent_diff registers the folder if needed
// and then uploads, ensure_agent_project does the registration alone, and
// gc_agent_projects_for_quv undoes it for one client. The upload log, the project list and the
// watcher count show the effects.
class AgentProjectTest : public RepoSyncTest {
 protected:
  void SetUp() override {
    RepoSyncTest::SetUp();
    git.add_remote("origin", "git@github.com:team/app.git");
    // Starts watching directly through the service; the result is dropped, so a watch that fails
    // shows up only in watcher_count.
    service->set_watch_starter([](const RepoService& s, const std::string& id, const fs::path& root) {
      (void)s.start_watching_project(id, root);
    });
    // The developer's own checkout, known to the cloud service.
    register_repo("dev");
    worktree = git.add_worktree(trees.path() / "agent-tree", "agent-work");
  }

  kit::TempDir trees;
  fs::path worktree;
};

TEST_F(AgentProjectTest, ALinkedWorktreeBecomesAnAgentProjectThatInheritsTheCsha) {
  service->maybe_publish_agent_diff("vscode-1", "agent-7", worktree);

  const auto projects = service->get_projects();
  ASSERT_EQ(projects.size(), 2u);
  // Picks the project that is not "dev", so the test does not depend on the order of the list.
  const Project& agent = projects[0].id == "dev" ? projects[1] : projects[0];
  EXPECT_TRUE(std::regex_match(agent.id, std::regex("agent-agent-7-[0-9a-f]{16}")));
  // The id joins the agent id and a hash of the root folder, so the same agent in the same folder
  // gets the same id each time.
  EXPECT_EQ(agent.id, "agent-agent-7-" + hash_path(agent.root));
  EXPECT_EQ(agent.name, "agent-tree");
  EXPECT_EQ(agent.csha, kSha40);
  EXPECT_EQ(agent.agent_id, "agent-7");
  EXPECT_EQ(agent.agent_client_id, "vscode-1");

  auto log = upload_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].project_id, agent.id);
  EXPECT_EQ(log[0].client_id, "agent-publish");
  EXPECT_EQ(log[0].agent_id, "agent-7");
  EXPECT_FALSE(log[0].force);

  // Another publish for the folder reuses the registration.
  EXPECT_EQ(service->ensure_agent_project("vscode-2", "agent-8", worktree), agent.id);
  // The second client and agent got the existing id back, and no third project was added.
  EXPECT_EQ(service->get_projects().size(), 2u);
}

TEST_F(AgentProjectTest, TheDevelopersOwnCheckoutIsReusedUnchanged) {
  EXPECT_EQ(service->ensure_agent_project("vscode-1", "agent-7", git.path()), "dev");
  const Project dev = must_get("dev");
  // Without an agent or client id the checkout stays an ordinary project, though an agent asked
  // for it.
  EXPECT_FALSE(dev.agent_id);
  EXPECT_FALSE(dev.agent_client_id);
  EXPECT_EQ(service->get_projects().size(), 1u);
}

TEST_F(AgentProjectTest, PublishesWaitTenQuietSeconds) {
  struct Step {
    std::int64_t at;
    std::size_t uploads_after;
  };
  // The first publish's upload marks the project active at 1000.
  const Step steps[] = {{1000, 1}, {1005, 1}, {1009, 1}, {1010, 2}, {1019, 2}, {1020, 3}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    set_clock(step.at);
    service->maybe_publish_agent_diff("vscode-1", "agent-7", worktree);
    EXPECT_EQ(upload_log().size(), step.uploads_after);
  }
}

TEST_F(AgentProjectTest, FoldersThatAreNoRepositoryOrHaveNoCshaPublishNothing) {
  kit::TempDir plain;
  EXPECT_FALSE(service->ensure_agent_project("vscode-1", "agent-7", plain.path()));
  EXPECT_FALSE(service->ensure_agent_project("vscode-1", "agent-7", plain.path() / "absent"));

  // A repository without a remote is still registered, with "local" as its origin, but it has no
  // cSHA to diff against, so the publish ends in a log line instead of an upload.
  kit::GitRepo lonely;
  lonely.write("x.txt", "x");
  lonely.commit("x");
  kit::LogCapture log;
  service->maybe_publish_agent_diff("vscode-1", "agent-7", lonely.path());
  const auto id = service->ensure_agent_project("vscode-1", "agent-7", lonely.path());
  ASSERT_TRUE(id);
  const Project p = must_get(*id);
  EXPECT_EQ(p.origin, "local");
  EXPECT_FALSE(p.csha);
  EXPECT_FALSE(p.agent_id);  // not a linked worktree
  EXPECT_TRUE(upload_log().empty());
  // Logged once, by the publish; the later ensure_agent_project call only returns the id.
  EXPECT_EQ(log.count("DIFFS: No cSHA available for project " + *id), 1u);
}

TEST_F(AgentProjectTest, ADisconnectRemovesExactlyTheClientsAgentProjectsAndTheirWatchers) {
  kit::TempDir more;
  const fs::path other_tree = git.add_worktree(more.path() / "other-tree", "other-work");
  const auto mine = service->ensure_agent_project("vscode-1", "agent-7", worktree);
  const auto theirs = service->ensure_agent_project("vscode-2", "agent-8", other_tree);
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE(service->monitor_file(*mine, "a.txt").ok());
  // The two agent projects; the saved file is watched by the first one's watcher.
  ASSERT_TRUE(kit::eventually([&] { return service->watcher_count() == 2; }));

  const auto removed = service->gc_agent_projects_for_quv("vscode-1");
  EXPECT_EQ(removed, (std::vector<RemovedAgentProject>{{"agent-7", "github.com:team/app", *mine}}));
  EXPECT_FALSE(service->get_project(*mine));
  EXPECT_TRUE(service->get_project(*theirs));
  EXPECT_TRUE(service->get_project("dev"));
  EXPECT_EQ(service->watcher_count(), 1u);

  // Nothing is left for this client, so a repeated disconnect is harmless. Registering the folder
  // afterwards gives the same id as before, because agent and path are unchanged.
  EXPECT_TRUE(service->gc_agent_projects_for_quv("vscode-1").empty());
  // A later publish registers the folder again.
  EXPECT_EQ(service->ensure_agent_project("vscode-1", "agent-7", worktree), mine);
}

}  // namespace
