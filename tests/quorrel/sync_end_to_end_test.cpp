// A project's way to the cloud through the engine's own services: added, watched, initially
// synced (commit graph, cSHA, first diff upload) and kept current.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "kit/zip_read.hpp"
#include "quorrel/config.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"
#include "quorrel/sync_timer.hpp"
#include "support/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::repo::Project;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(SyncEndToEndTest, AnAddedProjectIsWatchedSyncedAndKeptCurrent) {
  kit::TempHome home;
  kit::FakeBin bin;
  bin.add_fixed("gh", "", 1, "not logged in");
  kit::GitRepo git;
  git.write("a.txt", "one\n");
  const std::string head = git.commit("first");

  kit::FakeHttpServer cloud;
  cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, {{"cSHA", {{"sha", head}}}}));
  cloud.on("POST", "/v2/repos/peers", kit::Reply::json(200, {{"acceptedFiles", {"a.txt", "later/new.txt"}}}));

  auto config = quorrel::config::Config::make_default();
  config.api_url = cloud.url() + "/v2";
  // Neither time nor the 5 s cache of git outputs holds back the unforced uploads here.
  config.diff_throttle_ms = 0;
  config.git_cache_ms = 0;
  auto created = quorrel::state::QuorrelState::create(config);
  ASSERT_TRUE(created.ok()) << created.error().chain();
  auto state = std::move(created).value();
  state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
  const auto repo = state->repo;

  // Added: the engine's watch starter gives it its watcher.
  ASSERT_TRUE(repo->add_project(Project("e2e", "repo", git.path(), "")).ok());
  ASSERT_TRUE(kit::eventually([&] { return repo->watcher_count() == 1; }));

  // A folder made after the watch started, then an edit inside it.
  fs::create_directory(git.path() / "later");
  ASSERT_TRUE(kit::eventually([&] { return repo->get_project("e2e")->last_activity.has_value(); }));
  const auto after_folder = *repo->get_project("e2e")->last_activity;
  write_file(git.path() / "later" / "new.txt", "new\n");
  ASSERT_TRUE(kit::eventually([&] { return *repo->get_project("e2e")->last_activity > after_folder; }));
  write_file(git.path() / "a.txt", "one\ntwo\n");

  // Initial sync: the graph brings the cSHA, then the diff goes up.
  auto synced = repo->perform_initial_sync("e2e", "0");
  ASSERT_TRUE(synced.ok()) << synced.error().chain();
  const Project p = *repo->get_project("e2e");
  EXPECT_EQ(p.csha, head);
  EXPECT_TRUE(p.initial_sync_at);
  EXPECT_EQ(p.initial_commit, head);
  EXPECT_TRUE(p.last_diff_hash);
  ASSERT_TRUE(p.accepted_files);
  EXPECT_EQ(p.accepted_files->first, head);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/graph").size(), 1u);
  const auto uploads = cloud.requests_for("POST", "/v2/repos/peers");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(uploads[0].part("sha"));
  EXPECT_EQ(uploads[0].part("sha")->content, head);
  ASSERT_TRUE(uploads[0].part("origin"));
  EXPECT_EQ(uploads[0].part("origin")->content, "local");
  ASSERT_TRUE(uploads[0].part("zipFile"));
  EXPECT_FALSE(uploads[0].part("zipFile")->content.empty());

  // The timer's next upload finds the tree unchanged and sends nothing.
  quorrel::sync_timer::SyncTimerInputs inputs;
  inputs.api = state->api;
  inputs.repo = repo;
  inputs.cleanup_logs = [] {};
  quorrel::sync_timer::run_tick(inputs);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), 1u);
  EXPECT_EQ(repo->get_project("e2e")->head, head);

  // A change goes up with the next tick.
  write_file(git.path() / "a.txt", "one\ntwo\nthree\n");
  quorrel::sync_timer::run_tick(inputs);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), 2u);
}

// The cloud moves a project's cSHA on while the event stream is down, so its announcement is
// lost: after the reconnect the cSHA is asked for again, and the next upload goes out against
// the new commit, without the committed file as a live edit.
TEST(SyncEndToEndTest, AfterAStreamLossTheNextUploadCarriesTheCshaTheCloudMovedTo) {
  kit::TempHome home;
  kit::FakeBin bin;
  bin.add_fixed("gh", "", 1, "not logged in");
  kit::GitRepo git;
  git.write("a.txt", "one\n");
  const std::string c1 = git.commit("first");

  kit::FakeHttpServer cloud;
  auto stream = cloud.sse("/v2/sse/events");
  cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, {{"cSHA", {{"sha", c1}}}}));
  cloud.on("POST", "/v2/repos/peers", kit::Reply::json(200, {{"acceptedFiles", {"a.txt", "b.txt"}}}));

  auto config = quorrel::config::Config::make_default();
  config.api_url = cloud.url() + "/v2";
  config.diff_throttle_ms = 0;
  config.git_cache_ms = 0;
  config.sync_interval_ms = 3'600'000;  // the test runs the ticks
  auto created = quorrel::state::QuorrelState::create(config);
  ASSERT_TRUE(created.ok()) << created.error().chain();
  auto state = std::move(created).value();
  state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
  const auto repo = state->repo;
  auto resync_rx = state->sse_sync_tx.subscribe();

  ASSERT_TRUE(repo->add_project(Project("p", "repo", git.path(), "")).ok());
  ASSERT_TRUE(repo->perform_initial_sync("p", "0").ok());
  ASSERT_EQ(repo->get_project("p")->csha, c1);
  state->start_periodic_sync();
  ASSERT_TRUE(stream.wait_connected(1));

  // c2 commits b.txt; the cloud has not processed it when asked, so c1 stays.
  git.write("b.txt", "committed\n");
  const std::string c2 = git.commit("second");
  ASSERT_TRUE(repo->send_project_diffs("p", "0", true).ok());
  EXPECT_EQ(repo->get_project("p")->csha, c1);

  // The stream drops; the cloud processes c2 meanwhile and its announcement has nowhere to go.
  cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, {{"cSHA", {{"sha", c2}}}}));
  const std::size_t before = cloud.requests_for("POST", "/v2/repos/peers").size();
  stream.close();
  ASSERT_TRUE(stream.wait_connected(2));
  auto resync = resync_rx.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(resync.ok());
  EXPECT_EQ((*resync.value)["type"], "intent.resync");

  // A live edit, and the timer's next tick.
  write_file(git.path() / "a.txt", "one\nlive\n");
  quorrel::sync_timer::SyncTimerInputs inputs;
  inputs.api = state->api;
  inputs.repo = repo;
  inputs.cleanup_logs = [] {};
  quorrel::sync_timer::run_tick(inputs);

  ASSERT_TRUE(kit::eventually([&] { return cloud.requests_for("POST", "/v2/repos/peers").size() > before; }));
  ASSERT_TRUE(kit::eventually([&] { return repo->get_project("p")->csha == c2; }));
  const auto uploads = cloud.requests_for("POST", "/v2/repos/peers");
  for (std::size_t i = before; i < uploads.size(); ++i) {
    ASSERT_TRUE(uploads[i].part("sha"));
    EXPECT_EQ(uploads[i].part("sha")->content, c2) << "upload " << i;
    ASSERT_TRUE(uploads[i].part("zipFile"));
    const auto entries = kit::read_zip_whole(uploads[i].part("zipFile")->content);
    EXPECT_EQ(entries.count(support::crypto::sha256_hex("b.txt") + ".enc"), 0u) << "b.txt in upload " << i;
  }
  state.reset();
}

}  // namespace
