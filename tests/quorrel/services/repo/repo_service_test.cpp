// Tests of the project registry: adding, fork info, lookups, updates, the active project.
#include "quorrel/services/repo/repo_service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/git_repo.hpp"
#include "kit/piped_object.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorrel::services::repo::path_equals;
using quorrel::services::repo::Project;
using quorrel::services::repo::RepoService;
using quorrel::services::repo::RepoServiceOptions;
using Instant = std::chrono::steady_clock::time_point;

// Records the watcher starts that add_project hands off to its thread.
struct WatchLog {
  // Guards calls, which the watcher thread appends to while the test thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, fs::path>> calls;

  // Returns true once at least n starts are recorded. The predicate is checked under the lock
  // before waiting, so starts logged earlier count too; after 60s without enough of them it
  // returns false instead of hanging the test.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return calls.size() >= n; });
  }
};

// Gives each test a registry with a temporary home, a fake `gh`, a clock moved by hand and a log
// in place of real watchers. Tests that need git use real repositories; the others register bare
// paths through register_plain.
class RepoServiceTest : public ::testing::Test {
 protected:
  RepoServiceTest() {
    // Fork detection asks `gh` first; this one knows nothing, as when signed out.
    bin.add_fixed("gh", "", 1, "not logged in");
    RepoServiceOptions options;
    // The lambda holds its own shared pointer to the clock, so assigning to *clock in a test
    // changes the time the service sees at its next call.
    options.now = [clock = clock] { return *clock; };
    service = std::make_unique<RepoService>(nullptr, nullptr, nullptr, nullptr, nullptr, 60000ms,
                                            30000ms, options);
    // The log is captured by shared pointer rather than through the fixture, so a start that
    // arrives late on the other thread still has a live log to write to.
    service->set_watch_starter([log = watches](const RepoService&, const std::string& id,
                                               const fs::path& root) {
      std::lock_guard lock(log->mutex);
      log->calls.emplace_back(id, root);
      log->cv.notify_all();
    });
  }

  // A project known only to the registry (no repository on disk).
  void register_plain(const std::string& id, const std::string& root,
                      const std::string& origin = "local") {
    // Unlike add_project, this stores the record without reading a repository, so roots such as
    // "/w" need not exist and the given origin is kept as it is.
    service->add_project_sync(Project(id, "name", root, origin));
  }

  // Returns a copy of the record. A missing id fails the test but yields a default Project,
  // because ASSERT cannot be used in a function that returns a value.
  Project must_get(const std::string& id) {
    auto p = service->get_project(id);
    EXPECT_TRUE(p) << id;
    return p.value_or(Project());
  }

  // Sorted so that tests compare which projects may sync without depending on the registry's
  // order.
  std::vector<std::string> syncable_ids() {
    std::vector<std::string> ids;
    for (const auto& p : service->get_syncable_projects()) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Members are built in this order and destroyed in reverse. The home and the fake `gh` are
  // therefore in place before the service exists and outlast it, which would break if service were
  // declared above them.
  kit::TempHome home;
  kit::FakeBin bin;
  // Starts at an arbitrary 1000h and moves only when a test moves it, so deadlines can be compared
  // exactly.
  std::shared_ptr<Instant> clock = std::make_shared<Instant>(Instant(1000h));
  std::shared_ptr<WatchLog> watches = std::make_shared<WatchLog>();
  std::unique_ptr<RepoService> service;
};

using RepoRegistry = RepoServiceTest;
using RepoActive = RepoServiceTest;

// Makes a repository with a single commit, so its head is also its root commit; some tests below
// rely on that before adding more commits.
kit::GitRepo repo_with_commit() {
  kit::GitRepo r;
  r.write("src/a.rs", "fn main() {}\n");
  r.commit("first");
  return r;
}

TEST_F(RepoRegistry, AddProjectCompletesTheRecordFromTheRepository) {
  kit::GitRepo r = repo_with_commit();
  r.branch("feature");
  r.add_remote("origin", "git@github.com:Team/App.git");

  // The origin passed here is deliberately wrong: add_project must replace it with what the
  // repository's remote says.
  Project incoming("p1", "repo", r.path(), "whatever the caller thought");
  incoming.csha = "c0";
  ASSERT_TRUE(service->add_project(incoming).ok());

  const Project p = must_get("p1");
  EXPECT_EQ(p.origin, "github.com:Team/App");
  EXPECT_EQ(p.branch, "main");
  auto branches = p.branches;
  std::sort(branches.begin(), branches.end());
  EXPECT_EQ(branches, (std::vector<std::string>{"feature", "main"}));
  EXPECT_EQ(p.head, r.head());
  EXPECT_EQ(p.csha, "c0");  // fields the probe does not read keep the caller's values
  // A failing `gh` still leaves fork info on the record, saying it is not a fork, rather than
  // leaving the field unset.
  ASSERT_TRUE(p.fork_info);
  EXPECT_FALSE(p.fork_info->is_fork);
  // Nothing was active before, so the first project added becomes the active one without a call to
  // set_active_project.
  EXPECT_EQ(service->get_active_project()->id, "p1");

  // The watcher is started from another thread, so add_project may return before the log has an
  // entry. Waiting first keeps the index below from reading an empty vector.
  ASSERT_TRUE(watches->wait_for(1));
  std::lock_guard lock(watches->mutex);
  EXPECT_EQ(watches->calls[0].first, "p1");
  EXPECT_EQ(watches->calls[0].second, r.path());
}

// Covers what the probe may find missing: commits, a remote, or the repository itself. Only the
// last is an error; the other two register with the gaps left empty.
TEST_F(RepoRegistry, AddProjectOnEmptyRemoteLessAndMissingRepositories) {
  kit::GitRepo empty;  // no commit: HEAD is unborn
  auto added_empty = service->add_project(Project("empty", "repo", empty.path(), "x"));
  ASSERT_TRUE(added_empty.ok()) << added_empty.error().chain();
  const Project e = must_get("empty");
  EXPECT_TRUE(e.branches.empty());
  EXPECT_FALSE(e.branch);
  EXPECT_FALSE(e.head);
  // Without a remote the origin becomes "local", replacing the "x" the caller passed.
  EXPECT_EQ(e.origin, "local");

  kit::GitRepo plain = repo_with_commit();
  ASSERT_TRUE(service->add_project(Project("plain", "repo", plain.path(), "x")).ok());
  EXPECT_EQ(must_get("plain").origin, "local");

  kit::TempDir not_a_repo("velk-norepo");
  auto added = service->add_project(Project("none", "x", not_a_repo.path(), "x"));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "Not a Git repository: " + not_a_repo.path().string());
  EXPECT_FALSE(service->get_project("none"));
  // The refused folder left nothing behind: only "empty" and "plain" are registered.
  EXPECT_EQ(service->get_projects().size(), 2u);
}

// A folder name need not be UTF-8 on Linux; the repository in it is still one.
TEST_F(RepoRegistry, AddProjectInAFolderWhoseNameIsNotUtf8) {
  kit::TempDir dir("velk-latin1");
  // The byte 0xE9 at the end of the name is "é" in Latin-1 but an incomplete sequence in UTF-8, so
  // a conversion of the path to UTF-8 text along the way could fail or name another folder.
  kit::GitRepo latin1 = kit::GitRepo::init(dir.path() / "caf\xe9");
  latin1.write("a.txt", "a");
  latin1.commit("first");
  auto added = service->add_project(Project("latin1", "caf", latin1.path(), "x"));
  ASSERT_TRUE(added.ok()) << added.error().chain();
  // A head can only come from opening the repository, so this shows that the probe reached the
  // folder under its raw name.
  EXPECT_TRUE(must_get("latin1").head);
}

TEST_F(RepoRegistry, FirstRegistrationStaysActiveAndAnIdRegisteredAgainIsReplaced) {
  kit::GitRepo a = repo_with_commit();
  kit::GitRepo b = repo_with_commit();
  ASSERT_TRUE(service->add_project(Project("p1", "a", a.path(), "local")).ok());
  ASSERT_TRUE(service->add_project(Project("p2", "b", b.path(), "local")).ok());
  EXPECT_EQ(service->get_active_project()->id, "p1");

  // The id is the key, not the root. Registering p1 again with b's folder replaces p1's record and
  // leaves p2 alone, although both now share a root.
  ASSERT_TRUE(service->add_project(Project("p1", "b-again", b.path(), "local")).ok());
  EXPECT_EQ(service->get_projects().size(), 2u);
  EXPECT_EQ(must_get("p1").name, "b-again");
  EXPECT_EQ(must_get("p1").root, b.path());
  // Replacing the record of the active project does not make it inactive.
  EXPECT_EQ(service->get_active_project()->id, "p1");
}

TEST_F(RepoRegistry, ForkInfoIsBorrowedFromAProjectOfTheSameRepository) {
  kit::GitRepo r = repo_with_commit();
  r.add_remote("origin", "git@github.com:Team/App.git");
  ASSERT_TRUE(service->add_project(Project("p1", "a", r.path(), "git@github.com:Team/App.git")).ok());
  // The number of `gh` calls one detection makes is not fixed here, so the count after the first
  // project serves as the baseline for the comparisons below.
  const auto probes = bin.calls("gh").size();
  ASSERT_GE(probes, 1u);

  // Another form of the same address: no second probe.
  ASSERT_TRUE(service->add_project(Project("p2", "a", r.path(), "https://GITHUB.com/team/app")).ok());
  EXPECT_EQ(bin.calls("gh").size(), probes);
  EXPECT_EQ(must_get("p2").fork_info, must_get("p1").fork_info);

  // A different repository is probed.
  kit::GitRepo other = repo_with_commit();
  ASSERT_TRUE(service->add_project(Project("p3", "o", other.path(), "github.com:team/other")).ok());
  EXPECT_GT(bin.calls("gh").size(), probes);
}

// The fake `gh` blocks add_project in the middle of fork detection, and the test then reads the
// registry from its own thread. Two marker files order the steps: "started" says that detection is
// running, "release" lets it end.
TEST_F(RepoRegistry, RegistryStaysReadableWhileForkDetectionRuns) {
  kit::GitRepo r = repo_with_commit();
  r.add_remote("origin", "git@github.com:Team/Slow.git");
  kit::TempDir marks;
  const auto started = marks.path() / "started";
  const auto release = marks.path() / "release";
  // A `gh` that waits (boundedly) until the test lets it go.
  bin.add("gh", "touch '" + started.string() + "'\n"
                "i=0; while [ ! -e '" + release.string() + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                "exit 1\n");
  // Atomic because the adder thread writes it while the test thread reads it.
  std::atomic<bool> added{false};
  std::thread adder([&] {
    EXPECT_TRUE(service->add_project(Project("slow", "s", r.path(), "git@github.com:Team/Slow.git")).ok());
    added = true;
  });
  // Without this wait the read below could happen before detection begins and would prove nothing
  // about the lock.
  ASSERT_TRUE(kit::eventually([&] { return std::filesystem::exists(started); }));
  (void)service->get_projects();  // would wait for `gh` if the registry lock were held
  // Had the read been blocked, it would have returned only after `gh` gave up, some 600 rounds of
  // 0.1s later, with the add likely finished. Seeing added still false shows that the read did not
  // wait.
  EXPECT_FALSE(added.load()) << "the lookup had to wait for fork detection";
  // Creating the file ends the loop in the fake `gh`, so the adder can finish and be joined.
  std::ofstream(release).put('x');
  adder.join();
  EXPECT_TRUE(service->get_project("slow").has_value());
}

// Both "/w" and "/w/sub/" contain "/w/sub/src/a.rs", and the longer root wins. "/w/subx/a.rs"
// falls back to "w", since "subx" is another component. The returned active_path is relative to
// the chosen root.
TEST_F(RepoRegistry, PathLookupPicksTheLongestContainingRoot) {
  register_plain("w", "/w");
  register_plain("sub", "/w/sub/");
  register_plain("x", "/x");
  struct Case {
    const char* path;
    const char* id;  // nullptr: none
    const char* active_path;
  };
  const Case cases[] = {
      {"/w/sub/src/a.rs", "sub", "src/a.rs"},
      {"/w/subx/a.rs", "w", "subx/a.rs"},
      {"/w//sub/./b.rs", "sub", "b.rs"},
      {"/w/a.rs", "w", "a.rs"},
      {"/W/a.rs", nullptr, ""},
      {"/y/a.rs", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto p = service->get_project_from_path(c.path);
    if (c.id == nullptr) {
      EXPECT_FALSE(p) << c.path;
      continue;
    }
    ASSERT_TRUE(p) << c.path;
    EXPECT_EQ(p->id, c.id) << c.path;
    EXPECT_EQ(p->active_path, c.active_path) << c.path;
  }
  // Lookups hand out copies: the registry keeps no active path.
  EXPECT_FALSE(must_get("sub").active_path);
}

TEST_F(RepoRegistry, OriginLookupIgnoresCaseAddressFormAndSuffix) {
  register_plain("app", "/w/app", "github.com:Team/App");
  register_plain("lib", "/w/lib", "gitlab.com:team/lib");
  struct Case {
    const char* origin;
    const char* id;
  };
  // Host and path match without regard to case, and the scheme, user name and ".git" suffix are
  // ignored. The host still counts, so "gitlab.com" leads to lib and not to app.
  const Case cases[] = {
      {"https://GITHUB.COM/TEAM/APP", "app"},
      {"git@github.com:team/app.git", "app"},
      {"https://github.com/Team/App.git", "app"},
      {"github.com:team/app", "app"},
      {"github.com:team/app.git", "app"},
      {"alice@github.com:team/app.git", "app"},
      {"ssh://alice@github.com/team/app.git", "app"},
      {"https://gitlab.com/team/lib", "lib"},
      {"github.com:team/other", nullptr},
      {"local", nullptr},
  };
  for (const auto& c : cases) {
    auto p = service->get_project_by_origin(c.origin);
    if (c.id == nullptr) {
      EXPECT_FALSE(p) << c.origin;
    } else {
      ASSERT_TRUE(p) << c.origin;
      EXPECT_EQ(p->id, c.id) << c.origin;
    }
    // The two lookups must give the same verdict for every form of address.
    EXPECT_EQ(service->get_project_by_origin_sync(c.origin).has_value(), c.id != nullptr);
  }
}

// This lookup wants the root itself, not a folder containing the path: "/w/su" finds nothing,
// although get_project_from_path would assign it to "w".
TEST_F(RepoRegistry, RootLookupComparesWholeComponents) {
  register_plain("w", "/w");
  register_plain("sub", "/w/sub");
  EXPECT_EQ(service->get_project_by_root_sync("/w/")->id, "w");
  EXPECT_EQ(service->get_project_by_root_sync("/w//sub")->id, "sub");
  EXPECT_FALSE(service->get_project_by_root_sync("/w/su"));
  EXPECT_FALSE(service->get_project_by_root_sync("/W"));
}

TEST_F(RepoRegistry, UpdateChangesOnlyWhatTheMutationTouches) {
  register_plain("p", "/w");
  // A caller holding an old copy must not undo a change made since.
  const Project stale = must_get("p");
  // update_project applies a function to the record the registry holds now, instead of storing a
  // whole Project handed in. That is why csha is still "c1" after the second update, which never
  // mentions it.
  ASSERT_TRUE(service->update_project("p", [](Project& p) { p.csha = "c1"; }).ok());
  ASSERT_TRUE(service->update_project("p", [&](Project& p) {
                        p.active_path = "a.rs";
                        p.id = "renamed";  // the key names the record; this is ignored
                      }).ok());
  const Project now = must_get("p");
  EXPECT_EQ(now.csha, "c1");
  EXPECT_EQ(now.active_path, "a.rs");
  EXPECT_EQ(now.id, "p");
  EXPECT_FALSE(stale.csha);

  // An unknown id is an error and must not create a record as a side effect.
  auto missing = service->update_project("ghost", [](Project& p) { p.csha = "x"; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Project not found: ghost");
  EXPECT_FALSE(service->get_project("ghost"));
}

// Each thread changes a field the other leaves alone. If an update read a copy and wrote it back
// without excluding other updates, a round of one thread could erase a round of the other.
TEST_F(RepoRegistry, ConcurrentUpdatesOfDifferentFieldsAllSurvive) {
  register_plain("p", "/w");
  constexpr int kRounds = 200;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(service->update_project("p", [&](Project& p) { p.csha = std::to_string(i); }).ok());
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(service->update_project("p", [&](Project& p) {
                            // Each round uses a new key, f0 to f199, so a single lost update shows
                            // up as fewer than 200 entries.
                            p.update_activation_cache("f" + std::to_string(i), {}, {}, {}, std::nullopt);
                          }).ok());
    }
  });
  a.join();
  b.join();
  const Project p = must_get("p");
  // Only thread a writes csha, so its last round, "199", must be the final value.
  EXPECT_EQ(p.csha, std::to_string(kRounds - 1));
  EXPECT_EQ(p.activation_cache.size(), static_cast<std::size_t>(kRounds));
}

// The origin is read from the remote at each refresh, and the result is both returned and stored.
// It goes from "local" to the remote's address once one is added; an unknown id gives nothing.
TEST_F(RepoRegistry, RefreshProjectOriginFollowsTheRemote) {
  kit::GitRepo r = repo_with_commit();
  ASSERT_TRUE(service->add_project(Project("p", "repo", r.path(), "x")).ok());
  EXPECT_EQ(service->refresh_project_origin("p")->origin, "local");

  r.add_remote("origin", "https://github.com/team/app.git");
  EXPECT_EQ(service->refresh_project_origin("p")->origin, "github.com:team/app");
  EXPECT_EQ(must_get("p").origin, "github.com:team/app");

  // A root that no longer opens leaves the origin as it was.
  register_plain("gone", "/nonexistent/velk/repo", "github.com:team/app");
  EXPECT_EQ(service->refresh_project_origin("gone")->origin, "github.com:team/app");
  EXPECT_FALSE(service->refresh_project_origin("ghost"));
}

// Any folder inside the work tree counts as part of the repository, and get_repository_root climbs
// from it to the top.
TEST_F(RepoRegistry, RepositoryProbes) {
  kit::GitRepo r = repo_with_commit();
  EXPECT_TRUE(RepoService::is_git_repository(r.path()));
  EXPECT_TRUE(RepoService::is_git_repository(r.path() / "src"));
  kit::TempDir plain("velk-plain");
  EXPECT_FALSE(RepoService::is_git_repository(plain.path()));

  auto root = RepoService::get_repository_root(r.path() / "src");
  ASSERT_TRUE(root.ok()) << root.error().message();
  // The expected root is made canonical because a temporary folder may be reached through a
  // symbolic link, which a comparison by components does not resolve.
  EXPECT_TRUE(path_equals(*root, fs::canonical(r.path())));
  EXPECT_FALSE(RepoService::get_repository_root(plain.path()).ok());
}

// ---- active project and sync deadlines ---------------------------------------------------

TEST_F(RepoActive, ActivationGivesTheOthersOneCooldownAndKeepsOlderDeadlines) {
  register_plain("a", "/a");
  register_plain("b", "/b");
  register_plain("c", "/c");
  const Instant t = *clock;
  // Activating a at t gives b and c a deadline of t+300s and leaves a without one. A project is
  // syncable before its deadline, so all three are listed at t+299s and only a at t+300s.
  ASSERT_TRUE(service->set_active_project("a").ok());
  EXPECT_EQ(service->get_active_project()->id, "a");

  *clock = t + 299s;
  EXPECT_EQ(syncable_ids(), (std::vector<std::string>{"a", "b", "c"}));
  *clock = t + 300s;
  EXPECT_EQ(syncable_ids(), (std::vector<std::string>{"a"}));

  // Activating b later clears b's deadline, gives a one, and leaves c's alone.
  *clock = t + 100s;
  ASSERT_TRUE(service->set_active_project("b").ok());
  EXPECT_FALSE(must_get("b").sync_deadline);
  // a lost its active place at t+100s, so its cooldown ends at t+400s. c keeps t+300s: if every
  // switch renewed it, frequent switching would keep idle projects syncing.
  EXPECT_EQ(must_get("a").sync_deadline, t + 400s);
  EXPECT_EQ(must_get("c").sync_deadline, t + 300s);

  // A project registered since the last activation syncs until the next one.
  register_plain("d", "/d");
  *clock = t + 10000s;
  // By now the deadlines of a (t+400s) and c (t+300s) have passed. b is active and d never
  // received one, so both may still sync.
  EXPECT_EQ(syncable_ids(), (std::vector<std::string>{"b", "d"}));
  // Activating the project that is already active still hands a deadline to those without one: d
  // gets t+10000s plus 300s.
  ASSERT_TRUE(service->set_active_project("b").ok());
  EXPECT_EQ(must_get("d").sync_deadline, t + 10300s);
}

TEST_F(RepoActive, SetActiveProjectRefusesAnUnknownId) {
  register_plain("a", "/a");
  register_plain("b", "/b");
  ASSERT_TRUE(service->set_active_project("a").ok());
  // Kept for comparison, because a refused activation must change neither the active project nor
  // any deadline.
  const auto b_deadline = must_get("b").sync_deadline;
  auto s = service->set_active_project("ghost");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Project not found: ghost");
  EXPECT_EQ(service->get_active_project()->id, "a");
  EXPECT_EQ(must_get("b").sync_deadline, b_deadline);
}

TEST_F(RepoActive, ResetSyncCooldownAnswersWhetherADeadlineHadPassed) {
  register_plain("active", "/a");
  register_plain("passed", "/p");
  register_plain("ahead", "/h");
  ASSERT_TRUE(service->set_active_project("active").ok());
  // Registered after the activation, so unlike "passed" and "ahead" it has no deadline.
  register_plain("never", "/n");
  *clock += 300s;
  // The clock now stands exactly on the deadline from the activation, which counts as passed.
  // Moving this one a second further on keeps it ahead.
  ASSERT_TRUE(service->update_project("ahead", [&](Project& p) { p.sync_deadline = *clock + 1s; }).ok());

  struct Case {
    const char* id;
    bool answer;
  };
  // Only a deadline already reached answers true. One still ahead answers false like a missing
  // one, yet it is cleared all the same, as the check in the loop shows.
  const Case cases[] = {{"passed", true}, {"ahead", false}, {"never", false}, {"active", false},
                        {"ghost", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(service->reset_sync_cooldown(c.id), c.answer) << c.id;
    if (auto p = service->get_project(c.id)) {
      EXPECT_FALSE(p->sync_deadline) << c.id;
    }
  }
  // With all deadlines gone, every project may sync again, including "passed", which had dropped
  // out.
  EXPECT_EQ(syncable_ids(), (std::vector<std::string>{"active", "ahead", "never", "passed"}));
}

TEST_F(RepoActive, FilesOfAnUnknownRepositoryRegisterOneProjectPerClientAndRoot) {
  kit::GitRepo r = repo_with_commit();
  // Taken before the second commit, while HEAD is still the root commit.
  const std::string initial = r.head();
  r.write("src/b.rs", "x\n");
  r.commit("second");

  auto id = service->select_project_for_file(r.path() / "src" / "a.rs", "vscode-1");
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The new id is the client's id, a dash and 16 hex digits.
  EXPECT_TRUE(std::regex_match(*id, std::regex("vscode-1-[0-9a-f]{16}"))) << *id;
  const Project p = must_get(*id);
  EXPECT_EQ(p.origin, "local");
  EXPECT_EQ(p.name, "repo");
  EXPECT_EQ(p.head, r.head());
  EXPECT_TRUE(path_equals(p.root, fs::canonical(r.path())));
  // The root commit is found when first asked for, and kept.
  EXPECT_FALSE(p.initial_commit);
  EXPECT_EQ(service->initial_commit(*id).value_or(""), initial);
  EXPECT_EQ(must_get(*id).initial_commit, initial);

  // Another client finds the same project by its root.
  auto again = service->select_project_for_file(r.path() / "src" / "b.rs", "vscode-2");
  ASSERT_TRUE(again.ok());
  // The root is looked up before a new id is made, so the second client gets the project that
  // begins with "vscode-1" and no duplicate is registered.
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(service->get_projects().size(), 1u);

  kit::TempDir plain("velk-plain");
  // A file outside any repository is an error; no project is made up for it.
  EXPECT_FALSE(service->select_project_for_file(plain.path() / "a.rs", "vscode-1").ok());
}

// A long history is walked for its root commit once, not at every start: a root kept in the
// engine's store for HEAD is the answer, with no walk (this one is not the repository's root,
// so only the store can have given it). Damaged entries are passed over.
TEST_F(RepoActive, ARootKeptForHeadAnswersWithoutAWalk) {
  using nlohmann::json;
  auto store = quorrel::services::storage::StorageCache::load(std::make_shared<std::mutex>());
  ASSERT_TRUE(store.ok()) << store.error().message();
  kit::GitRepo r = repo_with_commit();
  r.write("src/b.rs", "x\n");
  r.commit("second");
  // A well-formed 40-digit id that no commit here has, so finding it in the answer rules out a
  // walk.
  const std::string stored(40, 'e');
  ASSERT_TRUE((*store)->write([&](json& j) {
    // Entries pair a HEAD with its root commit. Around the usable one stand a key that is not an
    // id, an entry cut short and a bare number; each must be skipped without spoiling the lookup.
    j["knownRootCommits"] = json::array({json::array({"not an id", stored, 1}), json::array({r.head(), stored, 1}),
                                         json::array({r.head()}), 7});
  }).ok());
  auto id = service->select_project_for_file(r.path() / "src" / "a.rs", "vscode-1");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(service->initial_commit(*id).value_or(""), stored);
}

// The editor waits for the project of its file: choosing it reads no history below HEAD. The
// root commit's object is a pipe that nobody writes, so a reader of it would wait there.
TEST_F(RepoActive, ChoosingTheProjectOfAFileReadsNoOldHistory) {
  kit::GitRepo r = repo_with_commit();
  const std::string root = r.head();
  // These commits put the root below HEAD, so opening HEAD alone does not need its object.
  for (int i = 0; i < 3; ++i) {
    r.write("src/a.rs", "fn main() { " + std::to_string(i) + " }\n");
    r.commit("more");
  }
  kit::PipedObject object(r, root);
  // Runs the selection and reports whether the piped object was read meanwhile; the expectation is
  // that it was not.
  const bool read = object.read_by([&] {
    EXPECT_TRUE(service->select_project_for_file(r.path() / "src" / "a.rs", "vscode-1").ok());
  });
  EXPECT_FALSE(read) << "the root commit's object was read while choosing the project";

  // The real object must be back before initial_commit is called, since that walk does read it and
  // would otherwise wait on the pipe.
  object.restore();
  const auto id = service->get_project_from_path(r.path() / "src" / "a.rs");
  ASSERT_TRUE(id);
  EXPECT_EQ(service->initial_commit(id->id).value_or(""), root);
}

TEST_F(RepoActive, TheActiveProjectKeepsFilesUnderItsRoot) {
  register_plain("w", "/w");
  register_plain("sub", "/w/sub");
  ASSERT_TRUE(service->set_active_project("w").ok());
  // The clock then moves on 50s, so a needless activation that renewed cooldowns would show as a
  // later deadline than the one kept here.
  const auto sub_deadline = must_get("sub").sync_deadline;
  *clock += 50s;

  struct Case {
    const char* path;
    const char* active_path;
  };
  const Case cases[] = {
      {"/w/sub/x.rs", "sub/x.rs"},  // a nested project does not take it over
      {"/w/src/a.rs", "src/a.rs"},
      {"src/relative.rs", "src/relative.rs"},  // relative: stored as sent
  };
  for (const auto& c : cases) {
    auto p = service->validate_and_update_active_path(c.path, "vscode-1");
    ASSERT_TRUE(p.ok()) << c.path << ": " << p.error().message();
    EXPECT_EQ(p->id, "w");
    EXPECT_EQ(p->active_path, c.active_path);
    // Unlike get_project_from_path, this call also stores the active path in the registry.
    EXPECT_EQ(must_get("w").active_path, c.active_path);
  }
  // No activation happened: the deadlines are as they were.
  EXPECT_EQ(must_get("sub").sync_deadline, sub_deadline);
  EXPECT_FALSE(must_get("w").sync_deadline);
}

// The counterpart of the test above: with the same two roots but nothing active, the nested
// project takes the file and becomes active. register_plain does not activate what it adds, and
// the test depends on that.
TEST_F(RepoActive, WithoutAnActiveProjectTheLongestRootWins) {
  register_plain("w", "/w");
  register_plain("sub", "/w/sub");
  auto p = service->validate_and_update_active_path("/w/sub/x.rs", "vscode-1");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->id, "sub");
  EXPECT_EQ(p->active_path, "x.rs");
  EXPECT_EQ(service->get_active_project()->id, "sub");
}

TEST_F(RepoActive, AFileInAnotherRepositorySwitchesTheActiveProject) {
  kit::GitRepo a = repo_with_commit();
  kit::GitRepo b = repo_with_commit();
  ASSERT_TRUE(service->add_project(Project("a", "a", a.path(), "local")).ok());
  ASSERT_TRUE(service->add_project(Project("b", "b", b.path(), "local")).ok());
  // The first project added is active, so the file in b below forces a real switch.
  ASSERT_EQ(service->get_active_project()->id, "a");

  auto p = service->validate_and_update_active_path(b.path() / "src" / "a.rs", "vscode-1");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->id, "b");
  EXPECT_EQ(p->active_path, "src/a.rs");
  EXPECT_EQ(service->get_active_project()->id, "b");
  // The switch is a full activation, so the project left behind gets its cooldown of 300s from the
  // current clock.
  EXPECT_EQ(must_get("a").sync_deadline, *clock + 300s);

  // A repository nobody registered is registered and activated.
  kit::GitRepo c = repo_with_commit();
  auto q = service->validate_and_update_active_path(c.path() / "src" / "a.rs", "vscode-1");
  ASSERT_TRUE(q.ok()) << q.error().message();
  // No registered root contains the file, so the project is created the way
  // select_project_for_file does it, with an id that begins with the client's.
  EXPECT_TRUE(q->id.starts_with("vscode-1-"));
  EXPECT_EQ(q->active_path, "src/a.rs");
  EXPECT_EQ(service->get_active_project()->id, q->id);
  EXPECT_EQ(service->get_projects().size(), 3u);
}

TEST_F(RepoActive, ActivationCacheSurvivesTheRoundTripThroughTheRegistry) {
  register_plain("p", "/w");
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The entry is written inside update_project and read from a copy made by must_get, so both the
  // cached data and its time of storing must survive copying. Freshness is measured against the t0
  // passed in, not the fixture's clock.
  ASSERT_TRUE(service->update_project("p", [&](Project& p) {
                        p.update_activation_cache("a.rs", {{"aggregate", "modified", 4, 4}}, {"ana"},
                                                  {}, std::nullopt, t0);
                      }).ok());
  const Project p = must_get("p");
  EXPECT_TRUE(p.should_throttle("a.rs", t0 + 4900ms));
  EXPECT_FALSE(p.should_throttle("a.rs", t0 + 5s));
  EXPECT_EQ(p.get_cached_activation("a.rs", t0)->highlights.at(0).start_line, 4);
}

}  // namespace
