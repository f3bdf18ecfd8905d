// Test fixture: a project registry, a signed-in fake cloud, a real repository and a clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "kit/fake_bin.hpp"
#include "kit/gate.hpp"
#include "kit/git_repo.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "quorrel/services/repo/repo_service.hpp"

namespace repo_sync_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorrel::services::repo::DiffUploadOutcome;
using quorrel::services::repo::DiffUploadRequest;
using quorrel::services::repo::Project;
using quorrel::services::repo::RepoService;
using quorrel::services::repo::RepoServiceOptions;
using Instant = std::chrono::steady_clock::time_point;

using kit::Gate;

inline const std::string kSha40(40, 'a');

// A registry with a signed-in cloud client aimed at the fake cloud, a real repository, a
// settable monotonic clock and a recorder in place of the diff service.
class RepoSyncTest : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    // Fork detection asks `gh` first; this one knows nothing, as when signed out.
    bin.add_fixed("gh", "", 1, "not logged in");
    git.write("a.txt", "one\n");
    first_commit = git.commit("first");
    graph = std::make_shared<quorrel::services::repo::graph::GraphService>(support::paths::work_dir(), nullptr, api);
    service = make_service();
  }

  // `fetch`, when given, stands in for the initial sync's fetch.
  std::shared_ptr<RepoService> make_service(
      std::function<support::Status(const fs::path& root)> fetch = {}) {
    RepoServiceOptions options;
    options.now = [clock = clock] { return Instant(std::chrono::seconds(clock->load())); };
    options.diff_upload = [this](const DiffUploadRequest& request) { return record(request); };
    options.fetch = std::move(fetch);
    return std::make_shared<RepoService>(nullptr, nullptr, graph, nullptr, api, 60000ms, 30000ms,
                                         options);
  }

  support::Result<DiffUploadOutcome> record(const DiffUploadRequest& request) {
    std::function<support::Result<DiffUploadOutcome>(const DiffUploadRequest&)> next;
    {
      std::lock_guard lock(mu);
      uploads.push_back(request);
      if (!outcomes.empty()) {
        next = std::move(outcomes.front());
        outcomes.pop_front();
      }
    }
    if (next) return next(request);
    DiffUploadOutcome out;
    out.uploaded = true;
    out.diff_hash = "hash-1";
    out.fingerprint = "print-1";
    out.accepted_files = {{"a.txt", "h-a"}};
    return out;
  }

  std::vector<DiffUploadRequest> upload_log() {
    std::lock_guard lock(mu);
    return uploads;
  }

  void then_answer(std::function<support::Result<DiffUploadOutcome>(const DiffUploadRequest&)> f) {
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(f));
  }

  void set_clock(std::int64_t seconds) { clock->store(seconds); }
  static Instant at(std::int64_t seconds) { return Instant(std::chrono::seconds(seconds)); }

  // The project of the test repository, registered as given.
  Project register_repo(const std::string& id, std::optional<std::string> csha = kSha40) {
    Project p(id, "repo", git.path(), "github.com:team/app");
    p.csha = std::move(csha);
    service->add_project_sync(p);
    return p;
  }

  Project must_get(const std::string& id) {
    auto p = service->get_project(id);
    EXPECT_TRUE(p) << id;
    return p.value_or(Project());
  }

  bool uploading(const std::string& id) {
    auto set = service->uploads_in_progress();
    std::lock_guard lock(set->mutex);
    return set->ids.contains(id);
  }

  kit::FakeBin bin;
  kit::GitRepo git;
  std::string first_commit;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<quorrel::services::repo::graph::GraphService> graph;
  std::shared_ptr<RepoService> service;
  std::mutex mu;
  std::vector<DiffUploadRequest> uploads;
  std::deque<std::function<support::Result<DiffUploadOutcome>(const DiffUploadRequest&)>> outcomes;
};

}  // namespace repo_sync_test
