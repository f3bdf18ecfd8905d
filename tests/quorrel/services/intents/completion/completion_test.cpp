// Closing intents: complete (with its fallback and replay), abandon, commit of listed paths and
// commit claims, over the socket against a fake cloud and a real git repository.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/services/intents/completion/gate.hpp"
#include "quorrel/services/intents/completion/completion_socket.hpp"

namespace {

using nlohmann::json;

// Calls the matcher directly, without the engine or a socket.
TEST(CommitClaim, MatchesFinishedIntentsByPrefix) {
  using quorrel::services::intents::completion::find_commit_claim;
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    json intents;
    std::string sha;
    json want_id;  // null: no claim
  };
  // In order: spaces are trimmed and case is ignored, so 16 capital digits match a 40-digit sha; a
  // stored sha of 8 digits matches a full one, so either side may be the prefix; 6 digits are too
  // few even though they agree; an active intent is passed over and the search goes on to the
  // pushed one; a different sha gives no claim.
  const Case cases[] = {
      {{{{"id", "a"}, {"status", "done"}, {"commitSha", full}}}, "  0123456789ABCDEF ", "a"},
      {{{{"id", "a"}, {"status", "done"}, {"commitSha", full.substr(0, 8)}}}, full, "a"},
      {{{{"id", "a"}, {"status", "done"}, {"commitSha", full}}}, full.substr(0, 6), nullptr},
      {{{{"id", "a"}, {"status", "active"}, {"commitSha", full}}, {{"id", "b"}, {"status", "pushed"}, {"commitSha", full}}},
       full, "b"},
      {{{{"id", "a"}, {"status", "done"}, {"commitSha", "fedcba98"}}}, full, nullptr},
  };
  for (const auto& c : cases) {
    const json claim = find_commit_claim(c.intents, c.sha);
    if (c.want_id.is_null()) {
      EXPECT_TRUE(claim.is_null()) << c.sha;
    } else {
      // On an unexpected null claim, value() throws, because it needs an object. GoogleTest
      // reports that as a failure too.
      EXPECT_EQ(claim.value("id", json()), c.want_id) << c.sha;
    }
  }
}

using completion_socket::CompletionOverSocket;
using completion_socket::kCompletionOrigin;
using quorrel::state::QuorrelState;

// Sets up three kinds of change: a.rs edited, b.rs deleted, and c.rs staged by someone else. Only
// the first two are listed, so the commit must hold those and leave c.rs in the index.
TEST_F(CompletionOverSocket, CommitHoldsExactlyTheListedPathsAndLeavesOtherStagedChangesStaged) {
  repo.write("src/a.rs", "fn a2() {}\n");
  repo.remove("src/b.rs");
  repo.write("src/c.rs", "fn c2() {}\n");
  repo.git("add", "src/c.rs");  // staged beforehand, not listed
  const std::string before = repo.head();

  const json reply = ok_data("commit", {{"repoOrigin", kCompletionOrigin},
                                        {"message", "Login form"},
                                        {"files", {"src/a.rs", "src/b.rs"}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  // A deletion counts as a file: one edit and one removal make 2.
  EXPECT_EQ(reply["filesCommitted"], 2);
  // No intent was made active in this test, so the commit has none to report.
  EXPECT_TRUE(reply["activeIntentId"].is_null());
  EXPECT_EQ(reply["commitSha"], repo.head());
  EXPECT_NE(repo.head(), before);
  // The empty format drops the commit header, which leaves just the list of changed paths.
  EXPECT_EQ(repo.git("show", "--name-status", "--format=", "HEAD"), "M\tsrc/a.rs\nD\tsrc/b.rs");
  EXPECT_EQ(repo.git("diff", "--cached", "--name-only"), "src/c.rs");

  struct Refusal {
    json files;
    std::string error;
  };
  // These rows rely on the commit above. The last one lists a.rs, which now equals HEAD, so there
  // is nothing to commit for it, and c.rs, still staged, must not be taken in its place.
  const Refusal refusals[] = {
      {json::array(), "Commit failed: No files were staged"},
      {{"../outside.rs"}, "Commit failed: Path outside the repository: ../outside.rs"},
      {{"/etc/passwd"}, "Commit failed: Path outside the repository: /etc/passwd"},
      {{"src/a.rs"}, "Commit failed: No staged changes to commit"},
  };
  const std::string committed = repo.head();
  for (const auto& r : refusals) {
    // Refusals are ordinary replies with success false, not "err", so ok_data lets them through.
    EXPECT_EQ(ok_data("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", r.files}}),
              (json{{"error", r.error}, {"success", false}}))
        << r.files.dump();
  }
  EXPECT_EQ(repo.head(), committed);
  // The project lookup fails before any commit is tried, so the text lacks the "Commit failed:"
  // prefix.
  EXPECT_EQ(ok_data("commit", {{"repoOrigin", "gitlab.com:x/y"}, {"message", "m"}, {"files", {"a"}}}),
            (json{{"error", "Project not found"}, {"success", false}}));
  // A bare string in place of the list already fails when the request is parsed, so this one does
  // come back as "err".
  EXPECT_EQ(intent("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", "src/a.rs"}})["err"],
            "invalid type: string \"src/a.rs\", expected a sequence");
}

// A backslash is a byte of a name here: "x\y.txt" is a file of its own beside "x/y.txt".
TEST_F(CompletionOverSocket, CommitTakesABackslashAsPartOfTheName) {
  // Both files are committed first, so that the later edits show up as modifications of tracked
  // files and a mix-up of the two names would be visible.
  repo.write("x/y.txt", "slash\n");
  repo.write("x\\y.txt", "backslash\n");
  repo.commit("both");
  repo.write("x/y.txt", "slash 2\n");
  repo.write("x\\y.txt", "backslash 2\n");

  const json reply = ok_data("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", {"x\\y.txt"}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["filesCommitted"], 1);
  // Git puts a name that contains a backslash in quotes and doubles the backslash. The C++ literal
  // escapes each of them once more.
  EXPECT_EQ(repo.git("show", "--name-status", "--format=", "HEAD"), "M\t\"x\\\\y.txt\"");
  // The blank in the first column means that the index still matches HEAD: x/y.txt is changed in
  // the working tree only and was not staged.
  EXPECT_EQ(repo.git("status", "--porcelain"), " M x/y.txt");
}

// Covers both positions of a link: as a folder on the way to a listed file, which is refused, and
// as the listed path itself, which is committed as a link.
TEST_F(CompletionOverSocket, CommitRefusesPathsBeyondALinkAndCommitsALinkAsItself) {
  namespace fs = std::filesystem;
  kit::TempDir outside;
  std::ofstream(outside.path() / "id_rsa") << "PRIVATE KEY\n";
  // A link to a folder elsewhere, carried by the repository, and one an agent made.
  fs::create_symlink(outside.path(), repo.path() / "docs");
  repo.git("add", "docs");
  repo.commit("docs");
  fs::create_symlink(outside.path(), repo.path() / "made");
  repo.write("src/a.rs", "fn a2() {}\n");
  const std::string before = repo.head();

  // The valid a.rs is listed before the bad path, so a commit that staged files one by one would
  // already have touched the index when it reached the refusal. The checks after the loop show
  // that nothing stayed staged.
  for (const char* dir : {"docs", "made"}) {
    const std::string listed = std::string(dir) + "/id_rsa";
    EXPECT_EQ(ok_data("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", {"src/a.rs", listed}}}),
              (json{{"error", "Commit failed: Failed to stage file: " + listed + ": it is beyond a symbolic link at " + dir},
                    {"success", false}}));
  }
  EXPECT_EQ(repo.head(), before);
  // Git tracks docs as one entry, the link itself, with nothing below it. made was never added, so
  // it must not appear.
  EXPECT_EQ(repo.git("ls-files", "--", "docs", "made"), "docs");
  EXPECT_EQ(repo.git("diff", "--cached", "--name-only"), "");

  // A link as the last part is committed as the link, never as what it points to.
  fs::create_symlink(outside.path() / "id_rsa", repo.path() / "key");
  const json linked = ok_data("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", {"key"}}});
  ASSERT_EQ(linked["success"], true) << linked.dump();
  // 120000 is the mode git records for a symbolic link; a regular file would show 100644.
  EXPECT_EQ(repo.git("ls-tree", "HEAD", "key").substr(0, 6), "120000");
  // The blob of a link is the text of its target path, so the contents of id_rsa never enter the
  // repository.
  EXPECT_EQ(repo.git("cat-file", "blob", "HEAD:key"), (outside.path() / "id_rsa").string());
}

// git that may stop with a failure, as a conflicted merge or rebase does.
void git_may_stop(const std::filesystem::path& root, std::vector<std::string> args) {
  // Turns {"merge", "topic"} into git -C <root> merge topic.
  args.insert(args.begin(), {"git", "-C", root.string()});
  auto ran = support::process::run({.argv = std::move(args)});
  // This checks that git could be run, not that it exited with zero, since a conflict exits with a
  // failure. A failed ASSERT leaves only this helper, so the caller checks for the operation's
  // marker itself.
  ASSERT_TRUE(ran.ok()) << ran.error().message();
}

// An ordinary commit during an unfinished operation would drop its other side and leave it
// hanging; in an empty repository there is no parent to build on. Each is refused before
// anything is staged: a conflicted index stays as it was.
TEST_F(CompletionOverSocket, CommitIsRefusedDuringAnUnfinishedOperationAndBeforeTheFirstCommit) {
  // topic and main both rewrite the single line of a.rs after the first commit, so merge, rebase
  // and cherry-pick conflict. Reverting m1 conflicts as well, because m2 has changed the same line
  // since.
  repo.branch("topic");
  repo.checkout("topic");
  repo.write("src/a.rs", "fn topic() {}\n");
  repo.commit("topic");
  repo.checkout("main");
  repo.write("src/a.rs", "fn m1() {}\n");
  const std::string m1 = repo.commit("m1");
  repo.write("src/a.rs", "fn m2() {}\n");
  repo.commit("m2");
  // This repository has a file but no commit. It is registered as a second project under its own
  // origin, so a request can select it.
  kit::GitRepo empty;
  empty.write("src/a.rs", "fn a() {}\n");
  state->repo->add_project_sync(quorrel::services::repo::Project("p2", "Empty", empty.path(), "github.com:team/empty"));

  struct Case {
    const char* name;
    // A reference, because the loop compares addresses to tell the two repositories apart.
    const kit::GitRepo& in;
    std::vector<std::vector<std::string>> start;  // may stop with a conflict
    // A file or directory under .git; empty when the case starts no operation.
    std::string left;                              // what git keeps of the operation
    std::string error;
    std::vector<std::vector<std::string>> finish;
  };
  const auto unfinished = [](const std::string& what) {
    return "Commit failed: Cannot commit: the repository is in the middle of a " + what + "; finish or abort it first";
  };
  // The rows share one repository and run in order, so each finish must bring back a clean main
  // for the next. An abort or reset may leave the a.rs written by the loop, hence the checkout of
  // the working tree. The rebase row starts on topic and its abort returns there, so it has to
  // switch back to main.
  const Case cases[] = {
      {"merge", repo, {{"merge", "topic"}}, "MERGE_HEAD", unfinished("merge"),
       {{"merge", "--abort"}, {"checkout", "-q", "--", "."}}},
      {"rebase", repo, {{"checkout", "-q", "topic"}, {"rebase", "main"}}, "rebase-merge",
       unfinished("rebase or patch application"), {{"rebase", "--abort"}, {"checkout", "-q", "-f", "main"}}},
      {"cherry-pick", repo, {{"cherry-pick", "topic"}}, "CHERRY_PICK_HEAD", unfinished("cherry-pick"),
       {{"cherry-pick", "--abort"}, {"checkout", "-q", "--", "."}}},
      {"revert", repo, {{"revert", "--no-edit", m1}}, "REVERT_HEAD", unfinished("revert"),
       {{"revert", "--abort"}, {"checkout", "-q", "--", "."}}},
      {"bisect", repo, {{"bisect", "start"}}, "BISECT_LOG", unfinished("bisect"),
       {{"bisect", "reset"}, {"checkout", "-q", "--", "."}}},
      {"no commit yet", empty, {}, "", "Commit failed: Cannot commit: the repository has no commits yet; make the first commit with git", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& args : c.start) git_may_stop(c.in.path(), args);
    if (!c.left.empty()) {
      // Without this check, a start command that never conflicted would let the case run with no
      // operation pending.
      ASSERT_TRUE(std::filesystem::exists(c.in.path() / ".git" / c.left));
    }
    // The listed file changed in the working tree as well, so only the refusal stops it.
    std::ofstream(c.in.path() / "src" / "a.rs") << "fn resolved() {}\n";
    const std::string commits = c.in.git("rev-list", "--all");
    // The listing includes stage numbers. A conflicted a.rs has entries at stages 1 to 3, and
    // staging it would collapse them into one at stage 0, so comparing the text before and after
    // reveals any staging.
    const std::string index = c.in.git("ls-files", "--stage");
    const std::string origin = &c.in == &empty ? "github.com:team/empty" : kCompletionOrigin;

    EXPECT_EQ(ok_data("commit", {{"repoOrigin", origin}, {"message", "m"}, {"files", {"src/a.rs"}}}),
              (json{{"error", c.error}, {"success", false}}));
    // --all covers every ref and HEAD, so a commit made on the detached HEAD of a rebase would be
    // noticed too.
    EXPECT_EQ(c.in.git("rev-list", "--all"), commits);
    EXPECT_EQ(c.in.git("ls-files", "--stage"), index);
    if (!c.left.empty()) {
      // The refusal must leave the operation pending, or the finish commands would have nothing to
      // abort.
      EXPECT_TRUE(std::filesystem::exists(c.in.path() / ".git" / c.left));
    }
    for (const auto& args : c.finish) c.in.git(args);
  }
}

// The intent id contains a slash, which must be sent as %2F; unescaped, it would split into two
// path segments and miss these routes. The request brings no blocks of its own, so the ones stored
// in the cloud are fetched and sent with the update.
TEST_F(CompletionOverSocket, CompleteLandsCarryingStoredBlocksAndClearsTheCurrentIntent) {
  cloud.on("GET", "/v2/intents/i%2F1", kit::Reply::json(200, {{"intent", {{"title", "Login"}, {"status", "active"}}}}));
  const json stored = {{{"filePath", "src/a.rs"}, {"startLine", 1}, {"endLine", 1}, {"contentHash", "h"}}};
  cloud.on("GET", "/v2/intents/i%2F1/code-blocks", kit::Reply::json(200, {{"blocks", stored}}));
  cloud.on("PATCH", "/v2/intents/i%2F1", kit::Reply::json(200, {{"ok", true}}));

  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i/1"},
                                          {"commitSha", "abc1234"}, {"humanApproved", true}});
  // The title and previous status come from the fetched intent, and blocksCount is 1 for the
  // single stored block.
  EXPECT_EQ(reply, (json{{"success", true}, {"intentId", "i/1"}, {"intentTitle", "Login"},
                         {"previousStatus", "active"}, {"newStatus", "done"}, {"commitSha", "abc1234"},
                         {"blocksCount", 1}}));
  const json body = cloud.requests_for("PATCH", "/v2/intents/i%2F1").at(0).json();
  EXPECT_EQ(body["status"], "done");
  EXPECT_EQ(body["blocks"], stored);
  EXPECT_EQ(body["commitSha"], "abc1234");
  EXPECT_EQ(body["humanApproved"], true);
  EXPECT_EQ(body["origin"], kCompletionOrigin);
  // One completion takes the repository lock exactly once.
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/lock").size(), 1u);
  EXPECT_EQ(cloud.requests_for("GET", "/v2/intents/i%2F1").at(0).param("origin"), kCompletionOrigin);
}

// Runs through bad requests first and then a lock held elsewhere. In neither part may an update of
// i1 reach the cloud.
TEST_F(CompletionOverSocket, RefusalsLeaveTheIntentAlone) {
  struct Case {
    json data;
    json want;  // reply data, or the err text
  };
  // Status names are exact: "abandon" and "Committed" are refused, although "abandoned" and
  // "committed" are statuses. The third row has no intentId and no intent is active, so there is
  // nothing to complete. In the array form, values are read in order and surplus ones are noticed
  // last: the final row has 8 values, but the 5 in second place is reported, not the length.
  const Case cases[] = {
      {{{"repoOrigin", kCompletionOrigin}, {"status", "abandon"}, {"intentId", "i1"}},
       {{"error", "Unknown completion status: abandon"}, {"success", false}}},
      {{{"repoOrigin", kCompletionOrigin}, {"status", "Committed"}, {"intentId", "i1"}},
       {{"error", "Unknown completion status: Committed"}, {"success", false}}},
      {{{"repoOrigin", kCompletionOrigin}, {"status", "done"}},
       {{"error", "No active intent to complete. Use check_active_intent first."}, {"success", false}}},
      {{{"status", "done"}}, "missing field `repoOrigin`"},
      {{{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"humanApproved", nullptr}},
       "invalid type: null, expected a boolean"},
      // The array form: every value in place, no more.
      {json::array({kCompletionOrigin, "done", nullptr, nullptr, "i1", false}),
       "invalid length 6, expected struct CompleteIntentRequest with 7 elements"},
      {json::array({kCompletionOrigin, "done", nullptr, nullptr, "i1", false, nullptr, "extra"}),
       "invalid length 8, expected fewer elements in array"},
      {json::array({kCompletionOrigin, 5, nullptr, nullptr, "i1", false, nullptr, "extra"}),
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    const json reply = intent("complete", c.data);
    if (c.want.is_string()) {
      EXPECT_EQ(reply["err"], c.want) << c.data.dump();
    } else {
      EXPECT_EQ(reply["data"], c.want) << c.data.dump();
    }
  }
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());

  // Replaces the grant from SetUp, so the lock is now held by s2. The reply must name that holder
  // and say that the intent stays active, so the caller knows a retry makes sense.
  cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", false}, {"heldBy", "s2"}}));
  const json locked = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"}});
  EXPECT_EQ(locked["reason"], "completion_locked");
  EXPECT_EQ(locked["status"], "active");
  EXPECT_EQ(locked, (json{{"error", "Another session is completing this intent (holder s2). It stays active; retry "
                                    "shortly."},
                          {"intentId", "i1"},
                          {"reason", "completion_locked"},
                          {"status", "active"},
                          {"success", false}}));
  // Still no update, so the lock is decided before the intent is changed.
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());
}

// Abandoning is not queued when the cloud is down: the call fails and the intent stays current, so
// the same request can be repeated.
TEST_F(CompletionOverSocket, AbandonClearsTheCurrentIntentOnlyAfterTheUpdateLanded) {
  // The slot is resolved from the same origin the requests send, so the test and the engine look
  // at the same entry.
  auto slot = quorrel::services::intents::cloud::resolve_slot_key(*state->repo, *state->workspaces, kCompletionOrigin);
  ASSERT_TRUE(slot);
  ASSERT_TRUE(state->intents->set_active(*slot, "i1", bridge.qa).ok());
  // The replies are used up in order, 503 and then 200. Had the first call retried with a smaller
  // body, it would have got the 200 and succeeded, so the failure below also shows that abandoning
  // makes a single attempt.
  cloud.on("PATCH", "/v2/intents/i1",
           std::vector<kit::Reply>{kit::Reply::json(503, {{"error", "down"}}), kit::Reply::json(200, json::object())});

  // No intentId is sent, so i1 has to be found through the slot and the quv value it was set
  // active with.
  const json failed = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "abandoned"}, {"quv", bridge.qa}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(state->intents->get_active_id(*slot, bridge.qa), "i1");

  const json done = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "abandoned"}, {"quv", bridge.qa}});
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["newStatus"], "abandoned");
  // Index 1 is the second call's request; index 0 was answered with 503.
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/i1").at(1).json()["status"], "abandoned");
  EXPECT_FALSE(state->intents->get_active_id(*slot, bridge.qa));
}

// Follows two failed completions into the queue, through a restart and out again. i1 loses only
// its blocks, while i2 loses the whole update.
TEST_F(CompletionOverSocket, FailedUpdatesAreQueuedSurviveARestartAndReplay) {
  const json stored = {{{"filePath", "src/a.rs"}, {"startLine", 1}, {"endLine", 1}}};
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", stored}}));
  // Full update fails, the status-only one lands.
  cloud.on("PATCH", "/v2/intents/i1",
           std::vector<kit::Reply>{kit::Reply::json(503, {{"error", "busy"}}), kit::Reply::json(200, json::object())});
  const json partial = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "pushed"}, {"intentId", "i1"}});
  EXPECT_EQ(partial["apiSyncDeferred"], true);
  // Just the blocks are outstanding, because the second request, sent without them, brought the
  // new status to the cloud.
  EXPECT_EQ(partial["deferredStages"], json::array({"blocks-patch"}));
  EXPECT_EQ(partial["statusUpdateLanded"], true);
  EXPECT_FALSE(cloud.requests_for("PATCH", "/v2/intents/i1").at(1).json().contains("blocks"));

  // Both fail: queued, and the reply says so.
  cloud.on("PATCH", "/v2/intents/i2", kit::Reply::json(503, {{"error", "down"}}));
  const json queued = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i2"}});
  // Unlike a failed abandon, this counts as a success, because the update is kept in the queue and
  // sent later.
  EXPECT_EQ(queued["success"], true);
  EXPECT_EQ(queued["deferredStages"], json::array({"intent-patch"}));
  EXPECT_EQ(queued["statusUpdateLanded"], false);
  EXPECT_EQ(queued["queued"], true);

  auto entries = state->pending_sync->entries();
  // An ASSERT, because the entries are indexed next. They are in the order of the failures, i1
  // before i2, and i1's entry keeps the full body with its blocks, not the reduced one that
  // landed.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].item.intent_id, "i1");
  EXPECT_EQ(entries[0].item.body["blocks"], stored);

  // A restarted engine reads the queue back and the timer's drain replays it.
  bridge.stop();
  // The fixture's bridge and its hold on the old state go first, so that the new engine is not
  // started beside a running one. The home directory stays the same, which is how the queue is
  // found again.
  state.reset();
  auto restarted = start_engine();
  ASSERT_EQ(restarted->pending_sync->len(), 2u);
  // Both routes now succeed, so one drain is enough to empty the queue. It is called directly to
  // avoid waiting for the timer.
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  cloud.on("PATCH", "/v2/intents/i2", kit::Reply::json(200, json::object()));
  const auto drained = restarted->pending_sync->drain_attempt(*restarted->api);
  EXPECT_EQ(drained.succeeded, 2u);
  EXPECT_TRUE(restarted->pending_sync->is_empty());
  // The last request is the replay. It must carry the blocks that the earlier status-only update
  // left out.
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/i1").back().json()["blocks"], stored);
}

// The match sits on the second page, so a search that stopped after the first would report no
// claim.
TEST_F(CompletionOverSocket, ClaimSearchPagesThroughAllIntents) {
  const std::string sha = repo.head();
  json first = json::array();
  // 200 entries make a full page, which tells the search to go on. All are active and have no
  // commitSha, so none can match.
  for (int i = 0; i < 200; ++i) first.push_back({{"id", "x" + std::to_string(i)}, {"status", "active"}});
  cloud.on("GET", "/v2/intents",
           std::vector<kit::Reply>{
               kit::Reply::json(200, {{"intents", first}}),
               kit::Reply::json(200, {{"intents", {{{"_id", "old"}, {"id", "o"}, {"title", "Old"},
                                                    {"status", "committed"}, {"commitSha", sha.substr(0, 8)}}}}}),
           });
  const json claimed = ok_data("claimed-by-commit", {{"repoOrigin", kCompletionOrigin}, {"sha", "  " + sha + " "}});
  // The record has both "_id" and "id", and the reply uses "_id": "old", not "o". The match joins
  // a stored 8-digit sha with a full one that has spaces around it.
  EXPECT_EQ(claimed, (json{{"claimed", true}, {"intentId", "old"}, {"title", "Old"}, {"status", "committed"}}));
  const auto gets = cloud.requests_for("GET", "/v2/intents");
  // The second page holds one intent, fewer than 200, so no third request follows.
  ASSERT_EQ(gets.size(), 2u);
  // The colon must arrive as %3A and the slash as %2F. Comparing positions keeps the check
  // independent of where origin stands in the query.
  EXPECT_EQ(gets[0].target.find("origin=github.com%3Ateam%2Fapp"), gets[0].target.find("origin="));
  EXPECT_EQ(gets[1].param("offset"), "200");

  // A bare array instead of an object with "intents" is accepted as well; being empty, it gives a
  // reply with nothing but claimed set to false.
  cloud.on("GET", "/v2/intents", kit::Reply::json(200, json::array()));
  EXPECT_EQ(ok_data("claimed-by-commit", {{"repoOrigin", kCompletionOrigin}, {"sha", sha}}), (json{{"claimed", false}}));
}

}  // namespace
