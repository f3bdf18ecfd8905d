// Tests of repository sync: file watching, guarded diff upload, initial sync, HEAD.
#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kit/fake_http.hpp"
#include "kit/eventually.hpp"
#include "kit/log_capture.hpp"
#include "quorrel/services/repo/file_watcher.hpp"
#include "quorrel/services/repo/repo_sync_fixture.hpp"

namespace {

using namespace repo_sync_test;
using nlohmann::json;

const std::string kGraphPath = "/v2/repos/graph";


// The stream's destructor closes the file on return, so one call raises both write events and the
// close event that ends a save. Opening with trunc replaces the old content. The parent folder
// must already exist, since an ofstream does not create it.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The inotify instances this process holds.
std::size_t inotify_instances() {
  std::size_t n = 0;
  std::error_code ec;
  // With an error code passed in, a folder that cannot be opened yields an empty range, and the
  // count is then 0 instead of a thrown exception.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // The comparison adds 0 or 1. A descriptor whose link cannot be read gives an empty path,
    // which does not match and adds 0.
    n += fs::read_symlink(entry.path(), link_ec).native() == "anon_inode:inotify";
  }
  return n;
}

// ---- file watching -----------------------------------------------------------------------

class RepoWatchTest : public RepoSyncTest {
 protected:
  // The base SetUp must run first because it creates the service that takes the starter. The
  // starter begins the watch through the service it is handed and turns a failed start into a test
  // failure, so a later timeout is not the only sign of it.
  void SetUp() override {
    RepoSyncTest::SetUp();
    service->set_watch_starter([](const RepoService& s, const std::string& id, const fs::path& root) {
      auto started = s.start_watching_project(id, root);
      ASSERT_TRUE(started.ok()) << started.error().message();
    });
  }

  // An unknown id also fails the test, through must_get, and then reads as no activity.
  std::optional<Instant> activity(const std::string& id) { return must_get(id).last_activity; }
};

TEST_F(RepoWatchTest, AnEditInAFolderMadeAfterTheWatchStartedIsActivity) {
  ASSERT_TRUE(service->add_project(Project("p1", "repo", git.path(), "")).ok());
  ASSERT_TRUE(kit::eventually([&] { return service->watcher_count() == 1; }));
  // Starting the watch must not count as activity by itself; otherwise the waits below could be
  // met without any file event.
  EXPECT_FALSE(activity("p1"));

  // Creating the folder is an event of its own, stamped with the fixture's starting clock of 1000.
  // Waiting for it also shows that the watcher has noticed the folder before a file is written
  // inside it.
  fs::create_directory(git.path() / "later");
  ASSERT_TRUE(kit::eventually([&] { return activity("p1") == at(1000); }));

  // The clock moves so that the two events can be told apart: the folder left 1000, so a value of
  // 2000 can only come from an event handled after this point.
  set_clock(2000);
  write_text(git.path() / "later" / "new.txt", "x");
  EXPECT_TRUE(kit::eventually([&] { return activity("p1") == at(2000); }));
}

// A save raises a write and the close that ends it; the project's log names the change once.
TEST_F(RepoWatchTest, ASaveIsLoggedOnce) {
  ASSERT_TRUE(service->add_project(Project("p1", "repo", git.path(), "")).ok());
  ASSERT_TRUE(kit::eventually([&] { return service->watcher_count() == 1; }));
  kit::LogCapture log;
  // The watcher's own event lines (debug) show when it has read up to the marker's close.
  spdlog::default_logger()->set_level(spdlog::level::debug);

  write_text(git.path() / "a.txt", "one\ntwo\n");
  // The marker is saved second, so its events follow those of a.txt. Once its close has been
  // logged, the events of a.txt have been read too and the count below is final.
  write_text(git.path() / "marker.txt", "m");
  ASSERT_TRUE(kit::eventually([&] {
    for (const auto& line : log.lines()) {
      // Both words must stand in the same line. The marker's earlier events carry its name as
      // well, and stopping at one of those would end the wait before its close was read.
      if (line.find("marker.txt") != std::string::npos && line.find("CloseWrite") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  // Two saves, two lines: one for a.txt and one for the marker. Handling the write and the close
  // separately would push the count above 2.
  EXPECT_EQ(log.count("Handling file change for project: p1"), 2u);
}

TEST_F(RepoWatchTest, SavedFilesAreWatchedByTheProjectsWatcher) {
  ASSERT_TRUE(service->add_project(Project("p1", "repo", git.path(), "")).ok());
  ASSERT_TRUE(kit::eventually([&] { return service->watcher_count() == 1; }));
  // The baseline is taken once the project's watcher is up, so the instance it holds is already
  // included and any growth comes from monitor_file.
  const std::size_t instances = inotify_instances();

  for (int save = 0; save < 3; ++save) {
    auto st = service->monitor_file("p1", "a.txt");
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  ASSERT_TRUE(service->monitor_file("p1", git.path() / "a.txt").ok());  // absolute: same file
  EXPECT_EQ(service->watcher_count(), 1u);

  auto unknown = service->monitor_file("nope", "a.txt");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Project not found: nope");
  // The project is known here but the file does not exist. That is an error as well, and the
  // checks after it show that the failed call leaves no extra watcher or inotify instance behind.
  auto missing = service->monitor_file("p1", "absent.txt");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(service->watcher_count(), 1u);
  EXPECT_EQ(inotify_instances(), instances);
}

// The system gives all of a user's programs a few inotify instances together (128 on
// Debian): every distinct file an editor saves takes a watch of the project's one instance,
// never an instance of its own, even where the project's tree is not watched (an ignored
// folder), and the saved files stay watched when the project's watcher is replaced.
TEST_F(RepoWatchTest, TwoHundredSavedFilesTakeNoInstanceOfTheirOwn) {
  // The ignore rule is in place before the project is added, so the tree watch leaves out/ alone.
  // Events from that folder can then only arrive through the watches that monitor_file adds.
  git.write(".gitignore", "out/\n");
  git.commit("ignore out");
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) git.write("out/f" + std::to_string(i) + ".txt", "x\n");
  ASSERT_TRUE(service->add_project(Project("p1", "repo", git.path(), "")).ok());
  ASSERT_TRUE(kit::eventually([&] { return service->watcher_count() == 1; }));
  const std::size_t instances = inotify_instances();

  for (int i = 0; i < kFiles; ++i) {
    auto st = service->monitor_file("p1", "out/f" + std::to_string(i) + ".txt");
    ASSERT_TRUE(st.ok()) << i << ": " << st.error().chain();
  }
  EXPECT_EQ(inotify_instances(), instances);
  EXPECT_EQ(service->watcher_count(), 1u);

  // Starting again replaces the project's watcher. The instance count stays equal only if the old
  // watcher's instance is released when the new one takes over.
  ASSERT_TRUE(service->start_watching_project("p1", git.path()).ok());
  EXPECT_EQ(inotify_instances(), instances);
  set_clock(2000);
  // f7.txt lies in the ignored folder and is not passed to monitor_file again. Activity at 2000
  // therefore shows that its watch was carried over to the replacement watcher.
  write_text(git.path() / "out" / "f7.txt", "changed");
  EXPECT_TRUE(kit::eventually([&] { return activity("p1") == at(2000); }));

  // A project whose tree is not watched yet gets one watcher for its saved files.
  kit::GitRepo other;
  other.write("b.txt", "b\n");
  other.commit("b");
  // Registering this way starts no watcher, so the first monitor_file call has to create one. The
  // second call names the same file by its absolute path and must reuse it: one more instance, and
  // two watchers counting p1's.
  service->add_project_sync(Project("p2", "other", other.path(), ""));
  ASSERT_TRUE(service->monitor_file("p2", "b.txt").ok());
  ASSERT_TRUE(service->monitor_file("p2", other.path() / "b.txt").ok());
  EXPECT_EQ(inotify_instances(), instances + 1);
  EXPECT_EQ(service->watcher_count(), 2u);
}

TEST_F(RepoWatchTest, AddingTheSameIdAgainReplacesItsWatcher) {
  ASSERT_TRUE(service->add_project(Project("p1", "repo", git.path(), "")).ok());
  ASSERT_TRUE(kit::eventually([&] { return service->watcher_count() == 1; }));
  // A second start for the same id takes the place of the first, so the count stays at 1 instead
  // of rising to 2.
  ASSERT_TRUE(service->start_watching_project("p1", git.path()).ok());
  EXPECT_EQ(service->watcher_count(), 1u);
  // A project that is not registered gets no watcher.
  ASSERT_TRUE(service->start_watching_project("ghost", git.path()).ok());
  EXPECT_EQ(service->watcher_count(), 1u);
}

// ---- the guarded diff upload --------------------------------------------------------------

TEST_F(RepoSyncTest, UploadHandsTheProjectOverAndKeepsWhatComesBack) {
  Project p = register_repo("p1");
  // Fills in the state an upload is expected to pass on. The fingerprint is tied to the project's
  // current cSHA and is handed over, while the accepted files are tied to forty 'b's instead of
  // forty 'a's and must be held back.
  ASSERT_TRUE(service->update_project("p1", [](Project& r) {
    r.active_path = "a.txt";
    r.agent_id = "agent-7";
    r.last_activity = at(900);
    r.workspace_fingerprint = "old-print";
    r.fingerprint_csha = kSha40;
    r.accepted_files = std::make_pair(std::string(40, 'b'),
                                      std::make_shared<const std::map<std::string, std::string>>(
                                          std::map<std::string, std::string>{{"x", "y"}}));
  }).ok());

  ASSERT_TRUE(service->send_project_diffs("p1", "vscode-1", false).ok());
  auto log = upload_log();
  ASSERT_EQ(log.size(), 1u);
  // This refers into the local copy of the log, which is assigned anew further down, so r must not
  // be used after that.
  const auto& r = log[0];
  EXPECT_EQ(r.project_id, "p1");
  EXPECT_EQ(r.root, git.path().string());
  EXPECT_EQ(r.origin, "github.com:team/app");
  EXPECT_EQ(r.csha, kSha40);
  EXPECT_EQ(r.initial_commit, first_commit);  // read from the repository on the way
  EXPECT_EQ(r.user_id, "u1");
  EXPECT_EQ(r.client_id, "vscode-1");
  EXPECT_EQ(r.active_path, "a.txt");
  EXPECT_EQ(r.agent_id, "agent-7");
  EXPECT_EQ(r.last_activity, at(900));
  EXPECT_EQ(r.fingerprint, std::make_pair(std::string("old-print"), kSha40));
  EXPECT_FALSE(r.accepted_files);  // accepted at another cSHA
  EXPECT_FALSE(r.force);

  const Project after = must_get("p1");
  EXPECT_EQ(after.initial_commit, first_commit);
  // The seeded value was 900. A completed upload stamps the project with the current clock, 1000,
  // while the request above still carried the old value.
  EXPECT_EQ(after.last_activity, at(1000));
  EXPECT_EQ(after.last_diff_hash, "hash-1");
  EXPECT_EQ(after.workspace_fingerprint, "print-1");
  EXPECT_EQ(after.fingerprint_csha, kSha40);
  ASSERT_TRUE(after.accepted_files);
  // The accepted files are stored together with the cSHA they were accepted at. That pairing lets
  // the next upload decide whether they still apply.
  EXPECT_EQ(after.accepted_files->first, kSha40);
  ASSERT_TRUE(after.accepted_files->second);
  EXPECT_EQ(*after.accepted_files->second, (std::map<std::string, std::string>{{"a.txt", "h-a"}}));
  // The id must leave the in-progress set once the call returns, or later uploads of this project
  // would be skipped.
  EXPECT_FALSE(uploading("p1"));

  // The next upload gets what the cloud accepted at this cSHA.
  ASSERT_TRUE(service->send_project_diffs("p1", "sync-timer", true).ok());
  log = upload_log();
  ASSERT_EQ(log.size(), 2u);
  // The project's own map, not a copy of it.
  EXPECT_EQ(log[1].accepted_files, after.accepted_files->second);
  ASSERT_TRUE(log[1].accepted_files);
  EXPECT_EQ(*log[1].accepted_files, (std::map<std::string, std::string>{{"a.txt", "h-a"}}));
  EXPECT_EQ(log[1].last_diff_hash, "hash-1");
  EXPECT_TRUE(log[1].force);
}

// Three answers are queued and taken in order, one per call: nothing uploaded but a fingerprint,
// nothing at all, and an error. The project's state is checked after each.
TEST_F(RepoSyncTest, OutcomesWithoutUploadKeepOnlyTheFingerprint) {
  register_repo("p1");
  then_answer([](const DiffUploadRequest&) -> support::Result<DiffUploadOutcome> {
    DiffUploadOutcome out;
    out.fingerprint = "same-print";
    return out;
  });
  then_answer([](const DiffUploadRequest&) -> support::Result<DiffUploadOutcome> {
    return DiffUploadOutcome{};
  });
  then_answer([](const DiffUploadRequest&) -> support::Result<DiffUploadOutcome> {
    return support::Error("Upload refused");
  });

  ASSERT_TRUE(service->send_project_diffs("p1", "0").ok());
  Project p = must_get("p1");
  EXPECT_EQ(p.workspace_fingerprint, "same-print");
  EXPECT_EQ(p.fingerprint_csha, kSha40);
  // The outcome did not report an upload, so neither the diff hash nor the activity time is set;
  // only the fingerprint and its cSHA are kept.
  EXPECT_FALSE(p.last_diff_hash);
  EXPECT_FALSE(p.last_activity);

  ASSERT_TRUE(service->send_project_diffs("p1", "0").ok());
  // An outcome without a fingerprint leaves the stored one in place and does not clear it.
  EXPECT_EQ(must_get("p1").workspace_fingerprint, "same-print");

  auto failed = service->send_project_diffs("p1", "0");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Upload refused");
  EXPECT_EQ(must_get("p1").workspace_fingerprint, "same-print");
  // A failed upload has to release the project too, just like a successful one.
  EXPECT_FALSE(uploading("p1"));
}

// The two cases end differently: an unknown project is an error, while a project without a cSHA
// returns ok and is skipped with a log line, as there is no base commit to diff against.
TEST_F(RepoSyncTest, NothingIsUploadedWithoutAProjectOrACsha) {
  kit::LogCapture log;
  auto unknown = service->send_project_diffs("nope", "0");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Project not found: nope");
  EXPECT_FALSE(uploading("nope"));

  register_repo("p1", std::nullopt);
  ASSERT_TRUE(service->send_project_diffs("p1", "0").ok());
  EXPECT_TRUE(upload_log().empty());
  EXPECT_EQ(log.count("DIFFS: No cSHA available for project p1 - skipping diff upload"), 1u);
}

TEST_F(RepoSyncTest, TheInitialCommitIsKeptEvenWhenTheUploadFailsAndSignedOutIsUnknown) {
  register_repo("p1");
  // Being signed out does not stop the upload. The request still goes to the recorder, with
  // "unknown" as the user id.
  api->clear_auth();
  then_answer([](const DiffUploadRequest&) -> support::Result<DiffUploadOutcome> {
    return support::Error("offline");
  });
  EXPECT_FALSE(service->send_project_diffs("p1", "0").ok());
  ASSERT_EQ(upload_log().size(), 1u);
  EXPECT_EQ(upload_log()[0].user_id, "unknown");
  // The upload returned an error, yet the commit read on the way is stored, so keeping it does not
  // depend on the outcome.
  EXPECT_EQ(must_get("p1").initial_commit, first_commit);

  // A folder that is no repository: the initial commit cannot be read, nothing goes up.
  kit::TempDir plain;
  Project p("p2", "plain", plain.path(), "local");
  // A cSHA is set so that the skip for a missing one does not apply. The call then gets as far as
  // reading the initial commit, and fails there.
  p.csha = kSha40;
  service->add_project_sync(p);
  EXPECT_FALSE(service->send_project_diffs("p2", "0").ok());
  EXPECT_EQ(upload_log().size(), 1u);
}

// The first upload is held at a gate while others are tried. The recorder runs its queued answer
// after releasing its mutex, so the log can be read and p2 can upload while p1 is blocked.
TEST_F(RepoSyncTest, OneUploadPerProjectAtATime) {
  register_repo("p1");
  register_repo("p2");
  Gate gate;
  then_answer([&](const DiffUploadRequest&) -> support::Result<DiffUploadOutcome> {
    gate.wait();
    return DiffUploadOutcome{};
  });
  // The queued answer uses the gate by reference, so this thread must be joined before the gate
  // goes out of scope.
  std::thread first([&] { EXPECT_TRUE(service->send_project_diffs("p1", "0").ok()); });
  ASSERT_TRUE(gate.await_reached());

  kit::LogCapture log;
  EXPECT_TRUE(service->send_project_diffs("p1", "sync-timer", false).ok());
  EXPECT_TRUE(service->send_project_diffs("p1", "sse-listener", true).ok());
  // Both calls above return ok without uploading, but only one of them may log this line, which is
  // worded for an initial sync.
  EXPECT_EQ(log.count("DIFFS: Initial sync upload skipped for project p1 - another upload is in "
                      "progress."),
            1u);
  // Another project is not held up.
  EXPECT_TRUE(service->send_project_diffs("p2", "0").ok());
  // One request is p1's, which the recorder logged before it began to wait, and the other is p2's.
  // The two skipped calls added none.
  EXPECT_EQ(upload_log().size(), 2u);

  gate.open();
  first.join();
  EXPECT_FALSE(uploading("p1"));
  EXPECT_TRUE(service->send_project_diffs("p1", "0").ok());
  EXPECT_EQ(upload_log().size(), 3u);
}

// ---- initial sync ------------------------------------------------------------------------

TEST_F(RepoSyncTest, InitialSyncByGraphAnswer) {
  // One graph answer and what the sync must make of it: the resulting status, the cSHA stored on
  // the project, the number of diff uploads and a line that must be logged exactly once.
  struct Case {
    const char* name;
    kit::Reply graph_reply;
    bool succeeds;
    std::optional<std::string> csha;
    std::size_t uploads;
    const char* log_line;
  };
  // Sixty-four characters, the length of a SHA-256 commit id, in upper case. The id must be
  // accepted and stored with its case unchanged.
  const std::string sha64(64, 'C');
  const Case cases[] = {
      {"csha", kit::Reply::json(200, {{"cSHA", {{"sha", kSha40}}}}), true, kSha40, 1,
       "REPO: Phase 3 - Sending project diffs"},
      {"sha256 csha", kit::Reply::json(200, {{"cSHA", {{"sha", sha64}}}}), true, sha64, 1,
       "REPO: Phase 3 - Sending project diffs"},
      {"no csha", kit::Reply::json(200, {{"queued", true}}), true, std::nullopt, 0,
       "REPO: Phase 3 - Skipping diffs (cSHA pending via SSE)"},
      // Not a commit id: ignored like a missing one, so it never reaches git.
      {"hostile csha", kit::Reply::json(200, {{"cSHA", {{"sha", "--output=x"}}}}), true,
       std::nullopt, 0, "GRAPH: Ignoring invalid cSHA from API: "},
      {"refused", kit::Reply(500, "boom"), false, std::nullopt, 0,
       "REPO: Failed to send repo graph: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::LogCapture log;
    cloud.on("POST", kGraphPath, c.graph_reply);
    // Each case registers a project of its own, such as "p-refused", so a cSHA or sync time left
    // by one case cannot satisfy the next.
    const std::string id = std::string("p-") + c.name;
    register_repo(id, std::nullopt);
    // The upload log grows across the cases, so only the difference counts: in the second case it
    // goes from 1 to 2, which is one upload.
    const std::size_t uploads_before = upload_log().size();

    auto synced = service->perform_initial_sync(id, "vscode-1");
    EXPECT_EQ(synced.ok(), c.succeeds);
    const Project p = must_get(id);
    EXPECT_EQ(p.csha, c.csha);
    // The sync time marks a sync that succeeded, including one where the cSHA is still pending and
    // no diff was sent.
    EXPECT_EQ(p.initial_sync_at.has_value(), c.succeeds);
    ASSERT_EQ(upload_log().size() - uploads_before, c.uploads);
    if (c.uploads > 0) {
      EXPECT_TRUE(upload_log().back().force);
      EXPECT_EQ(upload_log().back().client_id, "vscode-1");
    }
    EXPECT_EQ(log.count(c.log_line), 1u) << c.log_line;
    // No origin remote: the fetch fails, the sync goes on.
    EXPECT_EQ(log.count("REPO: Git fetch failed: "), 1u);
  }
  // One request per case, the refused one included, so a 500 answer is not tried again within the
  // same sync.
  EXPECT_EQ(cloud.requests_for("POST", kGraphPath).size(), std::size(cases));
}

// The graph is walked beside the fetch; a branch the fetch moves sends the walk round again,
// so the upload shows the fetched commit.
TEST_F(RepoSyncTest, TheGraphUploadShowsWhatTheFetchBrought) {
  struct Case {
    const char* name;
    bool moves;
  };
  const Case cases[] = {{"a tracking branch moves", true}, {"nothing moves", false}};
  cloud.on("POST", kGraphPath, kit::Reply::json(200, {{"queued", true}}));
  // The commit made below reuses this tree, so it can be created without touching the working
  // files, the index or the local branch.
  const std::string tree = git.git("rev-parse", first_commit + "^{tree}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::LogCapture log;
    std::string fetched;
    // A fetch that lands only once the graph has been walked, as a slow one would.
    service = make_service([&](const fs::path&) -> support::Status {
      // Holding the fetch until this line is logged fixes the order: the walk ends before the
      // branch moves. If the line never comes, the error returned here is logged as a failed
      // fetch, which the check after the sync catches.
      if (!kit::eventually([&] { return log.count("REPO: Graph collected beside the fetch") == 1; })) {
        return support::Error("the graph was not collected beside the fetch");
      }
      if (c.moves) {
        fetched = git.git("commit-tree", "-p", first_commit, "-m", "fetched", tree);
        // Only the remote-tracking ref moves, as in a real fetch. Local main stays at the first
        // commit, which is what the payload is checked for. The ref remains for the second case,
        // where it no longer moves.
        git.git("update-ref", "refs/remotes/origin/main", fetched);
      }
      return support::ok_status();
    });
    const std::string id = std::string("p-") + c.name;
    register_repo(id, std::nullopt);

    ASSERT_TRUE(service->perform_initial_sync(id, "vscode-1").ok());
    EXPECT_EQ(log.count("REPO: Git fetch failed: "), 0u);
    EXPECT_EQ(log.count("GRAPH: Branches moved since the graph was collected; collecting it again"),
              c.moves ? 1u : 0u);
    // Requests pile up over both cases, so the last one belongs to the sync that just ran.
    const auto sent = cloud.requests_for("POST", kGraphPath);
    ASSERT_FALSE(sent.empty());
    const kit::Part* zip = sent.back().part("zipFile");
    ASSERT_NE(zip, nullptr);
    const json payload = json::parse(kit::gunzip(zip->content));
    json tips = json::object();
    // Turns the list of heads into a map from branch name to commit. Reading it with a default of
    // "" makes a missing branch a plain failed comparison and not an exception.
    for (const auto& head : payload["heads"]) tips[head["name"].get<std::string>()] = head["sha"];
    EXPECT_EQ(tips.value("main", ""), first_commit);
    if (c.moves) {
      EXPECT_EQ(tips.value("origin/main", ""), fetched);
    }
  }
}

// The root commit the initial sync walked for is kept in the engine's store by the commit it
// walked from, so that the next start need not walk the history again.
TEST_F(RepoSyncTest, TheInitialSyncKeepsTheRootItFound) {
  cloud.on("POST", kGraphPath, kit::Reply::json(200, {{"cSHA", {{"sha", kSha40}}}}));
  git.write("b.txt", "b\n");
  // A second commit makes HEAD differ from the root. With a single commit both halves of the
  // stored entry would be equal, and swapping them would go unnoticed.
  git.commit("second");
  register_repo("p1", std::nullopt);
  ASSERT_TRUE(service->perform_initial_sync("p1", "0").ok());
  const nlohmann::json kept =
      store->read([](const nlohmann::json& j) { return j.value("knownRootCommits", nlohmann::json::array()); });
  // An entry is a pair: first the commit the walk started from, here HEAD, then the root commit it
  // reached.
  const auto entry = std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e[0] == git.head(); });
  ASSERT_NE(entry, kept.end()) << kept;
  EXPECT_EQ((*entry)[1], first_commit);
}

// The graph phase succeeds and the diff phase fails. The sync reports the upload's own error and
// sets no sync time, but the cSHA from the graph answer is kept.
TEST_F(RepoSyncTest, AFailedDiffUploadFailsTheInitialSync) {
  cloud.on("POST", kGraphPath, kit::Reply::json(200, {{"cSHA", {{"sha", kSha40}}}}));
  register_repo("p1", std::nullopt);
  then_answer([](const DiffUploadRequest&) -> support::Result<DiffUploadOutcome> {
    return support::Error("diff refused");
  });
  kit::LogCapture log;
  auto synced = service->perform_initial_sync("p1", "0");
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().message(), "diff refused");
  EXPECT_FALSE(must_get("p1").initial_sync_at);
  EXPECT_EQ(must_get("p1").csha, kSha40);
  EXPECT_EQ(log.count("REPO: Failed to send project diffs: diff refused"), 1u);

  auto unknown = service->perform_initial_sync("nope", "0");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Project not found: nope");
}

TEST_F(RepoSyncTest, OneInitialSyncPerProjectAtATime) {
  // Shared with the handler, whose thread may still be leaving the gate when the test ends.
  auto gate = std::make_shared<Gate>();
  // The graph reply is held back at the gate, which keeps the first sync in the middle of its work
  // while the second is tried.
  cloud.on("POST", kGraphPath, [gate](const kit::Request&) {
    gate->wait();
    return kit::Reply::json(200, {{"cSHA", {{"sha", kSha40}}}});
  });
  register_repo("p1", std::nullopt);
  // Before the first sync starts: sinks cannot change while another thread logs.
  kit::LogCapture log;
  std::thread first([&] { EXPECT_TRUE(service->perform_initial_sync("p1", "0").ok()); });
  ASSERT_TRUE(gate->await_reached());

  // The overlapping call returns ok at once and does no work. The fetch line counted below would
  // appear twice if it had started a sync of its own.
  EXPECT_TRUE(service->perform_initial_sync("p1", "0").ok());
  EXPECT_EQ(log.count("REPO: Initial sync already running for project: p1"), 1u);
  EXPECT_EQ(log.count("REPO: Phase 1 - Git fetch"), 1u) << "only the first sync's";

  gate->open();
  first.join();
  // After the first sync has ended there is still one graph request and one diff upload, so the
  // overlapping call was dropped and not queued for later.
  EXPECT_EQ(cloud.requests_for("POST", kGraphPath).size(), 1u);
  EXPECT_EQ(upload_log().size(), 1u);
  EXPECT_TRUE(must_get("p1").initial_sync_at);

  // Once it has finished, another may run.
  ASSERT_TRUE(service->perform_initial_sync("p1", "0").ok());
  EXPECT_EQ(cloud.requests_for("POST", kGraphPath).size(), 2u);
}

// ---- HEAD ---------------------------------------------------------------------------------

TEST_F(RepoSyncTest, HeadIsReadFromTheRepositoryAndRecordedByProject) {
  register_repo("p1");
  auto head = service->get_current_head("p1");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(*head, first_commit);

  // The value is stored as given: "abc" is not a commit of the repository and is still accepted.
  // The next call shows that a later value replaces it.
  ASSERT_TRUE(service->update_project_head("p1", "abc").ok());
  ASSERT_TRUE(service->update_project_head("p1", *head).ok());
  EXPECT_EQ(must_get("p1").head, first_commit);

  // Both calls must report an unknown project in the same words. The second returns a Result, so
  // its error is wrapped in a Status to let one loop check the two.
  for (auto st : {service->update_project_head("nope", "abc"),
                  support::Status(service->get_current_head("nope").error())}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Project not found: nope");
  }
}

}  // namespace
