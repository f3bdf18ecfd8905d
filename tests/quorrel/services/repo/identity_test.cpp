// A registered folder whose repository changes: another origin, or another repository put in
// its place. Nothing may leave under the identity the folder no longer has.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/fake_http.hpp"
#include "quorrel/services/repo/repo_sync_fixture.hpp"

namespace {

using namespace repo_sync_test;

constexpr const char* kAppUrl = "git@github.com:team/app.git";
constexpr const char* kApp = "github.com:team/app";
constexpr const char* kOther = "github.com:team/other";

// Empties the folder and makes a repository with a history of its own there.
void replace_with_new_repository(const fs::path& dir, const std::string& remote) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  kit::GitRepo other = kit::GitRepo::init(dir);
  other.write("other.txt", "another project\n");
  other.commit("another project's first commit");
  other.add_remote("origin", remote);
}

class RepoIdentityTest : public RepoSyncTest {
 protected:
  // The repository registered as the registry probes it, with one upload done under its
  // origin and the root commit it found.
  void register_and_upload(const std::string& id, const kit::GitRepo& repo) {
    repo.add_remote("origin", kAppUrl);
    ASSERT_TRUE(service->add_project(Project(id, "repo", repo.path(), "")).ok());
    ASSERT_TRUE(service->store_csha(id, kSha40).ok());
    const std::size_t before = upload_log().size();
    ASSERT_TRUE(service->send_project_diffs(id, "sync-timer").ok());
    ASSERT_EQ(upload_log().size(), before + 1);
    ASSERT_EQ(upload_log().back().origin, kApp);
    ASSERT_EQ(upload_log().back().initial_commit, first_commit);
  }
};

TEST_F(RepoIdentityTest, AFolderThatHoldsAnotherRepositoryNowUploadsNothingUnderTheOldOne) {
  struct Case {
    const char* name;
    std::function<void(const kit::GitRepo&)> change;
    std::string origin_after;
  };
  const Case cases[] = {
      {"origin set to another project",
       [](const kit::GitRepo& r) { r.git("remote", "set-url", "origin", "https://github.com/team/other.git"); },
       kOther},
      {"replaced by a clone of another project",
       [](const kit::GitRepo& r) { replace_with_new_repository(r.path(), "https://github.com/team/other.git"); },
       kOther},
      {"replaced by another history under the same origin",
       [](const kit::GitRepo& r) { replace_with_new_repository(r.path(), kAppUrl); }, kApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::GitRepo repo;
    repo.write("a.txt", "one\n");
    ASSERT_EQ(repo.commit("first"), first_commit);
    const std::string id = std::string("p-") + c.name;
    register_and_upload(id, repo);
    ASSERT_TRUE(service->update_project(id, [](Project& p) {
      p.initial_sync_at = at(1000);
      p.update_activation_cache("a.txt", {{"aggregate", "modified", 1, 1}}, {"u2"}, {}, std::nullopt);
    }).ok());
    const std::size_t before = upload_log().size();

    c.change(repo);
    ASSERT_TRUE(service->send_project_diffs(id, "sync-timer").ok());
    EXPECT_EQ(upload_log().size(), before) << "uploaded under " << upload_log().back().origin;

    // Registered anew: nothing of the repository before stays with it.
    const std::string root_now = repo.git("rev-list", "--max-parents=0", "HEAD");
    const Project p = must_get(id);
    EXPECT_EQ(p.origin, c.origin_after);
    EXPECT_EQ(p.root, repo.path());
    EXPECT_FALSE(p.csha);
    EXPECT_EQ(p.initial_commit.value_or(root_now), root_now);
    EXPECT_FALSE(p.last_diff_hash);
    EXPECT_FALSE(p.workspace_fingerprint);
    EXPECT_FALSE(p.accepted_files);
    EXPECT_FALSE(p.initial_sync_at);
    EXPECT_TRUE(p.activation_cache.empty());

    // Once the cloud service knows the repository now there, uploads carry its origin and key.
    ASSERT_TRUE(service->store_csha(id, std::string(40, 'c')).ok());
    ASSERT_TRUE(service->send_project_diffs(id, "sync-timer").ok());
    ASSERT_EQ(upload_log().size(), before + 1);
    EXPECT_EQ(upload_log().back().origin, c.origin_after);
    EXPECT_EQ(upload_log().back().initial_commit, root_now);
  }
}

// Lookups by origin serve callers that encrypt and send under that origin.
TEST_F(RepoIdentityTest, ALookupByTheOldOriginNoLongerFindsTheFolder) {
  register_and_upload("p1", git);
  git.git("remote", "set-url", "origin", "https://github.com/team/other.git");

  EXPECT_FALSE(service->get_project_by_origin_sync(kApp));
  const auto found = service->get_project_by_origin_sync("https://github.com/team/other");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "p1");
  EXPECT_FALSE(found->csha);

  // Re-reading the origin on request registers the folder anew in the same way.
  git.git("remote", "set-url", "origin", kAppUrl);
  ASSERT_TRUE(service->store_csha("p1", kSha40).ok());
  const auto refreshed = service->refresh_project_origin("p1");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->origin, kApp);
  EXPECT_FALSE(refreshed->csha);
}

TEST_F(RepoIdentityTest, TheGraphGoesOutUnderTheOriginTheFolderHasNow) {
  cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, {{"queued", true}}));
  register_and_upload("p1", git);
  git.git("remote", "set-url", "origin", "https://github.com/team/other.git");

  auto sent = service->build_and_send_graph("p1", "0");
  ASSERT_TRUE(sent.ok()) << sent.error().chain();
  const auto graphs = cloud.requests_for("POST", "/v2/repos/graph");
  ASSERT_EQ(graphs.size(), 1u);
  ASSERT_NE(graphs[0].part("origin"), nullptr);
  EXPECT_EQ(graphs[0].part("origin")->content, kOther);
  const nlohmann::json payload = nlohmann::json::parse(kit::gunzip(graphs[0].part("zipFile")->content));
  EXPECT_EQ(payload["origin"], kOther);
}

// A folder the registry reads again and finds unchanged stays as it is, cSHA and all.
TEST_F(RepoIdentityTest, AnUnchangedFolderKeepsItsProject) {
  register_and_upload("p1", git);
  git.write("b.txt", "more\n");
  git.commit("second");  // HEAD moves on within the same history
  ASSERT_TRUE(service->send_project_diffs("p1", "sync-timer").ok());
  ASSERT_EQ(upload_log().size(), 2u);
  EXPECT_EQ(upload_log()[1].origin, kApp);
  EXPECT_EQ(upload_log()[1].csha, kSha40);
  EXPECT_EQ(upload_log()[1].initial_commit, first_commit);
  EXPECT_EQ(must_get("p1").origin, kApp);
}

}  // namespace
