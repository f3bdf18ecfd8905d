// The edit guard as editors and agents reach it: over the socket, against a fake cloud, a
// fake model command and a real git repository.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

namespace {

using nlohmann::json;
using quorrel::state::QuorrelState;

constexpr const char* kOrigin = "github.com:team/app";
constexpr const char* kLib =
    "fn keep() {}\n\nfn work(a: u32) -> u32 {\n    let b = a + 1;\n    b * 2\n}\n";
// Has the same four lines as src/notes.txt but ends them with CRLF, so a merge that writes plain
// LF shows up in a byte comparison.
constexpr const char* kCrlf = "one\r\ntwo\r\nthree\r\nfour\r\n";

// Reads in binary mode so that no platform turns CRLF into LF and hides a changed line end. A file
// that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the next
// request or script run sees the full text.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The answer is encoded twice: it is dumped to text, and that text becomes the string in result.
// An answer of {"clean": true} therefore arrives as a quoted string that the reader has to parse
// again.
std::string model_record(const json& answer) {
  return json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", answer.dump()}}.dump();
}

// Joins a real repository, a fake cloud and a fake "claude" command behind one bridge. The command
// reads its prompt from stdin and prints verify.json if the prompt looks like the verifier's,
// otherwise judge.json. Tests steer it by writing those files before a request. A script named
// on_verify.sh, when present, runs just before the verdict is printed, which lets a test act
// between judgement and write.
class EditGuardOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before the state is created and before the command can run, so
    // neither sees the values of the surrounding environment.
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("FAKE_CLAUDE_DIR", model.path().string());
    repo.write("src/lib.rs", kLib);
    repo.write("src/crlf.txt", kCrlf);
    repo.write("README.md", "# app\n");
    repo.write("src/notes.txt", "one\ntwo\nthree\nfour\n");
    // This commit is the project's baseline and also the commit the fake peers claim to work from,
    // so line numbers on both sides mean the same text.
    head = repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    // The judge and the verifier are told apart by the schema appended to the prompt.
    bin.add("claude",
            "p=$(cat)\n"
            "case \"$p\" in\n"
            "  *submit_verify_verdict*|*'\"clean\"'*) [ -f \"$FAKE_CLAUDE_DIR/on_verify.sh\" ] && "
            "sh \"$FAKE_CLAUDE_DIR/on_verify.sh\"; cat \"$FAKE_CLAUDE_DIR/verify.json\" ;;\n"
            "  *) cat \"$FAKE_CLAUDE_DIR/judge.json\" ;;\n"
            "esac\n");
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    quorrel::services::repo::Project project("p1", "App", repo.path(), kOrigin);
    // The working tree is compared with this commit. As it equals the only commit, a test starts
    // with no local changes.
    project.csha = head;
    project.initial_commit = head;
    project.agent_id = "agent-1";
    state->repo->add_project_sync(project);
    // Routes that a test does not script answer 200 with an empty object, so a test sets up only
    // the replies it is about.
    cloud.set_default(kit::Reply::json(200, json::object()));
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After
  // an err reply the test is marked as failed and goes on with a null value, since indexing a
  // missing key of a non-const object inserts null.
  json ok_data(const std::string& domain, const std::string& action, const json& data) {
    json reply = bridge.request(domain, action, data);
    EXPECT_FALSE(reply.contains("err")) << action << ": " << reply.dump();
    return reply["data"];
  }

  // The script reads its file anew on each run, so a later call to this or to answer_verify
  // changes what the next run prints.
  void answer_judge(const json& answer) { write_file(model.path() / "judge.json", model_record(answer)); }
  void answer_verify(const json& answer) { write_file(model.path() / "verify.json", model_record(answer)); }

  // The peer "peer1" has a live change of the file on the cloud service.
  void peer_changes(const std::string& file) {
    cloud.on("GET", "/v2/repos/workstate",
             kit::Reply::json(200, {{"agg", {{"peer1", {2}}}},
                                    {"users", {{{"_id", "peer1"}, {"email", "pat@example.com"}, {"name", "Pat"}}}},
                                    {"file",
                                     {{"_id", "f1"},
                                      {"repo", "r"},
                                      {"file", file},
                                      {"changes", {{"peer1", {{"sha", head}, {"lines", {{2, 2}}}, {"s3key", "k1"}}}}}}}}));
    cloud.on("GET", "/v2/repos/diff-file",
             kit::Reply(200, "diff --git a/" + file + " b/" + file + "\n--- a/" + file + "\n+++ b/" + file +
                                 "\n@@ -2 +2 @@\n-two\n+TWO\n"));
  }

  json apply_request(const std::string& file) {
    return {{"repoOrigin", kOrigin},
            {"repoPath", repo.path().string()},
            {"intentId", "i-mine"},
            {"overlaps", {{{"peerUid", "peer1"}, {"filePath", file}, {"ranges", {{2, 2}}}}}}};
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::TempDir model{"fake-model"};
  kit::FakeBin bin;
  kit::GitRepo repo;
  std::string head;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

TEST_F(EditGuardOverSocket, PreEditCheckTiersClearRangeAndDegradedSources) {
  auto anchor = quorrel::services::ast::AstService::create_semantic_anchor(kLib, "src/lib.rs", 4, 5);
  ASSERT_TRUE(anchor.ok() && anchor->has_value());
  const json block = {{"filePath", "src/lib.rs"},
                      {"startLine", 4},
                      {"endLine", 5},
                      {"contentHash", support::text::content_hash("    let b = a + 1;\n    b * 2")},
                      {"semanticAnchor", support::record::write<quorrel::services::ast::semantic_anchor::SemanticAnchor,
                                                                json>(**anchor)}};
  // A copy with the same lines and hash but no anchor. The result below lists i-peer alone, so a
  // block without an anchor does not count as an overlap.
  json unanchored = block;
  unanchored.erase("semanticAnchor");
  cloud.on("GET", "/v2/intents/by-file",
           kit::Reply::json(200, {{"intents",
                                   {{{"_id", "i-peer"}, {"title", "Peer work"}, {"blocks", {block}}},
                                    {{"_id", "i-loose"}, {"title", "No anchor"}, {"blocks", {unanchored}}}}}}));
  // The two decisions use different key spellings: d1 has decisionType and relatedFiles, d2 has
  // type and related_files.
  cloud.on("GET", "/v2/decisions",
           kit::Reply::json(200, {{"decisions",
                                   {{{"decisionId", "d1"},
                                     {"intentId", "i-peer"},
                                     {"decisionType", "constraint"},
                                     {"summary", "keep u32"},
                                     {"relatedFiles", {"src/lib.rs"}}},
                                    {{"decisionId", "d2"}, {"intentId", "i-other"}, {"type", "abandoned"},
                                     {"related_files", {"src/lib.rs"}}}}}}));

  const json overlap = ok_data("pre-edit-check", "evaluate",
                               {{"repoOrigin", kOrigin}, {"repoPath", repo.path().string()},
                                {"filePath", "src/lib.rs"}, {"startLine", 5}, {"endLine", 5}});
  EXPECT_EQ(overlap["tier"], "1a");
  EXPECT_EQ(overlap["recommendation"], "investigate-upstream");
  EXPECT_EQ(overlap["intents"], json::parse(R"([{"blockEndLine":5,"blockStartLine":4,"intentId":"i-peer",
    "overlapEnd":5,"overlapStart":5,"title":"Peer work"}])"));
  // Only d1 is listed, as it belongs to the overlapping intent. d2 names the same file but comes
  // from i-other.
  ASSERT_EQ(overlap["decisions"].size(), 1u);
  EXPECT_EQ(overlap["decisions"][0]["decisionId"], "d1");
  EXPECT_EQ(overlap["enclosingSymbol"]["name"], "work");
  EXPECT_EQ(overlap["degraded"], false);

  // Outside the intent's block only the file's load-bearing decisions count; a forced one
  // is reported and ignored.
  const json file_only = ok_data("pre-edit-check", "evaluate",
                                 json::array({kOrigin, repo.path().string(), "src/lib.rs", 1, 1, "", {"d2"}}));
  EXPECT_EQ(file_only["tier"], "1b");
  EXPECT_EQ(file_only["recommendation"], "review");
  EXPECT_EQ(file_only["filtered"]["sessionForceOverrides"], json::array({"d2"}));

  // The fake cloud still returns the same intents and decisions, all tied to src/lib.rs, so the
  // guard itself has to leave them out for another file.
  const json clear = ok_data("pre-edit-check", "evaluate",
                             {{"repoOrigin", kOrigin}, {"repoPath", repo.path().string()},
                              {"filePath", "README.md"}, {"startLine", 1}, {"endLine", 1}});
  EXPECT_EQ(clear["triggered"], false);
  // A clear reply keeps tier and enclosingSymbol as null, while the intents and decisions keys are
  // left out altogether.
  EXPECT_EQ(clear["tier"], nullptr);
  EXPECT_EQ(clear["recommendation"], "proceed");
  EXPECT_EQ(clear["enclosingSymbol"], nullptr);
  EXPECT_EQ(clear["language"], "Unknown");
  EXPECT_EQ(clear["degraded"], false);
  EXPECT_FALSE(clear.contains("intents") || clear.contains("decisions"));

  // The cloud fails: the same "proceed", but the reply says it could not check.
  cloud.on("GET", "/v2/intents/by-file", kit::Reply::json(503, {{"message", "down"}}));
  cloud.on("GET", "/v2/decisions", kit::Reply::json(503, {{"message", "down"}}));
  const json degraded = ok_data("pre-edit-check", "evaluate",
                                {{"repoOrigin", kOrigin}, {"repoPath", repo.path().string()},
                                 {"filePath", "src/lib.rs"}, {"startLine", 5}, {"endLine", 5}});
  EXPECT_EQ(degraded["recommendation"], "proceed");
  EXPECT_EQ(degraded["degraded"], true);
  // Two failing routes give three names, because the decisions route feeds both a repository and a
  // file source. The same request succeeded at the start of the test, so an earlier good reply
  // does not stand in for a failed one.
  EXPECT_EQ(degraded["failedSources"], json::array({"repoDecisions", "fileDecisions", "intents"}));

  // A negative line is refused when the request is read, so the reply has err and no
  // recommendation.
  json bad = bridge.request("pre-edit-check", "evaluate",
                            {{"repoOrigin", kOrigin}, {"repoPath", "/r"}, {"filePath", "f"}, {"startLine", -1},
                             {"endLine", 1}});
  EXPECT_TRUE(bad.contains("err"));
  EXPECT_EQ(bridge.request("pre-edit-check", "nope")["err"], "Unknown pre-edit-check action: nope");
}

TEST_F(EditGuardOverSocket, StopCollisionReportsLiveEditsByPeerFromAFreshDiff) {
  // The mode is matched by exact case. "BLOCK" is not an error; it falls back to advisory, and the
  // reply tells the caller which mode is in force.
  EXPECT_EQ(ok_data("stop-collision", "set-mode", {{"repoOrigin", kOrigin}, {"mode", "BLOCK"}})["mode"], "advisory");
  EXPECT_EQ(ok_data("stop-collision", "set-mode", {{"repoOrigin", kOrigin}, {"mode", "block"}})["mode"], "block");
  // The mode is kept for each origin, so an origin that was never set still reads advisory after
  // the other one went to block.
  EXPECT_EQ(ok_data("stop-collision", "get-mode", {{"repoOrigin", "other"}})["mode"], "advisory");
  EXPECT_EQ(bridge.request("stop-collision", "get-mode", json::object())["err"],
            "stop-collision:get-mode requires repoOrigin");

  // The cloud would report these two from the start. The second entry has no label and the first
  // no isAgent, which tests the values filled in for them.
  cloud.on("GET", "/v2/repos/collisions",
           kit::Reply::json(200, {{"collisions",
                                   {{{"uid", "peer1"}, {"sha", head}, {"ranges", {{4, 4}}}, {"label", "Pat"}},
                                    {{"uid", "bot"}, {"sha", head}, {"ranges", {{5, 6}}}, {"isAgent", true}}}}}));
  const json request = {{"repoOrigin", kOrigin}, {"_agentId", "agent-1"}};
  // Nothing changed yet.
  json report = ok_data("stop-collision", "check", request);
  // The cloud already has collisions to offer, but the tree equals the baseline, so there are no
  // changed lines for them to collide with.
  EXPECT_EQ(report["collisions"], json::array());
  EXPECT_EQ(report["mode"], "block");

  // A change right after: the check sees it at once.
  write_file(repo.path() / "src/lib.rs",
             "fn keep() {}\n\nfn work(a: u32) -> u32 {\n    let b = a + 7;\n    b * 2\n} // end\n");
  report = ok_data("stop-collision", "check", request);
  // Each peer gets its own entry, with the files and ranges under it. A missing label becomes ""
  // and a missing isAgent becomes false.
  EXPECT_EQ(report["collisions"],
            json::parse(R"([{"files":[{"fpath":"src/lib.rs","ranges":[[4,4]]}],"isAgent":false,"label":"Pat","uid":"peer1"},
                            {"files":[{"fpath":"src/lib.rs","ranges":[[5,6]]}],"isAgent":true,"label":"","uid":"bot"}])"));
  EXPECT_EQ(report["degraded"], false);
  const auto query = cloud.requests_for("GET", "/v2/repos/collisions").back();
  EXPECT_EQ(query.param("fpath"), "src/lib.rs");
  EXPECT_EQ(query.param("startLine"), "4");
  EXPECT_EQ(query.param("endLine"), "6");
  EXPECT_EQ(query.param("sha"), head);
  EXPECT_EQ(query.param("aid"), "agent-1");

  cloud.on("GET", "/v2/repos/collisions", kit::Reply::json(500, {{"message", "down"}}));
  report = ok_data("stop-collision", "check", request);
  // The list is empty here just as it was for the unchanged tree, so a caller has to read
  // failedSources before it takes an empty list as "no collisions".
  EXPECT_EQ(report["collisions"], json::array());
  EXPECT_EQ(report["failedSources"], json::array({"cloud"}));

  // A baseline that is no commit id never reaches git.
  quorrel::services::repo::Project odd("p2", "Odd", repo.path(), "github.com:team/odd");
  // Git would take a value with leading dashes as an option and not as a commit.
  odd.csha = "--output=/tmp/x";
  state->repo->add_project_sync(odd);
  report = ok_data("stop-collision", "check", {{"repoOrigin", "github.com:team/odd"}});
  // The cloud route still answers 500, yet only the baseline is named: the check ends before it
  // asks the cloud.
  EXPECT_EQ(report["failedSources"], json::array({"baseline"}));
}

TEST_F(EditGuardOverSocket, ResolutionContextRebuildsThePeerLines) {
  peer_changes("src/notes.txt");
  cloud.on("GET", "/v2/intents/for-peer", kit::Reply::json(200, {{"intents", json::array()}}));
  // The path sent is not the repository, and the lines still come back, so they are read from the
  // clone registered for the origin.
  const json ctx = ok_data("pre-edit-check", "resolution-context",
                           {{"repoOrigin", kOrigin}, {"repoPath", "/ignored"}, {"peerUid", "peer1"},
                            {"filePath", "src/notes.txt"},
                            {"ranges", json::array({json::array({2}), json::array({3, 9}), json::array()})}});
  EXPECT_EQ(ctx["peerDiffAvailable"], true);
  EXPECT_EQ(ctx["peer"], json({{"uid", "peer1"}, {"label", "Pat"}, {"sha", head}}));
  EXPECT_EQ(ctx["peerSnippet"], json::parse(R"([{"lines":["TWO"],"range":[2,2]},
                                               {"lines":["three","four"],"range":[3,4]}])"));
  EXPECT_EQ(ctx["baselineSha"], head);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the note and leaves the rest of its wording free.
  EXPECT_EQ(ctx["note"].get<std::string>().rfind("No active intent was found for this peer", 0), 0u);
  EXPECT_EQ(ctx["guardrail"]["triggerConfidence"], 0.85);
}

TEST_F(EditGuardOverSocket, ArbiterAppliesASafeMergeKeepingCrlfLineEnds) {
  peer_changes("src/crlf.txt");
  cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", true}}));
  // These values together allow a merge without asking: resolvable, high confidence and neither
  // risk flag set. The verifier's clean answer is the last condition.
  answer_judge({{"classification", "auto_resolvable"},
                {"confidence", "high"},
                {"riskPerf", false},
                {"riskSecurity", false},
                {"mergedRegions", {{{"startLine", 2}, {"endLine", 2}, {"mergedCode", "TWO and 2"}}}}});
  answer_verify({{"clean", true}});

  // Sends the same request as the apply call below but only judges, so the verdict can say "would
  // apply" while suggestOnly is true.
  const json resolved = ok_data("arbiter", "resolve", apply_request("src/crlf.txt"));
  EXPECT_EQ(resolved["suggestOnly"], true);
  EXPECT_EQ(resolved["verdicts"][0]["wouldAutoApply"], true);
  EXPECT_EQ(resolved["verdicts"][0]["peerLabel"], "Pat");
  EXPECT_EQ(read_file(repo.path() / "src/crlf.txt"), kCrlf);  // judging writes nothing

  const json applied = ok_data("arbiter", "apply", apply_request("src/crlf.txt"));
  EXPECT_EQ(applied["suggestOnly"], false);
  ASSERT_EQ(applied["outcomes"].size(), 1u);
  EXPECT_EQ(applied["outcomes"][0]["tier"], 1);
  EXPECT_EQ(applied["outcomes"][0]["applied"], true);
  EXPECT_EQ(read_file(repo.path() / "src/crlf.txt"), "one\r\nTWO and 2\r\nthree\r\nfour\r\n");

  const auto lock = cloud.requests_for("POST", "/v2/repos/lock").at(0).json();
  EXPECT_EQ(lock["filepaths"], json::array({"src/crlf.txt"}));
  // The lock names the commit the merge is based on, not only the files.
  EXPECT_EQ(lock["snapshotRef"], head);
  // One release for the two calls: apply gives its lock back, and resolve adds no release of its
  // own.
  EXPECT_EQ(cloud.requests_for("DELETE", "/v2/repos/lock").size(), 1u);
  // A merge that was applied is also recorded as a decision. Its summary names the file, the line
  // and the peer's label, and it keeps the baseline commit.
  const auto sync = cloud.requests_for("POST", "/v2/decisions/sync").at(0).json();
  EXPECT_EQ(sync["decisions"][0]["summary"], "Velk auto-resolved overlap in src/crlf.txt L2 vs Pat");
  EXPECT_EQ(sync["decisions"][0]["resolvedCollision"]["baselineSha"], head);
}

// Two overlaps in one file, the first merge longer than the lines it replaces: both go in by
// the line numbers that were judged. Applied one after the other, the second merge would
// land on the line the first one pushed down.
TEST_F(EditGuardOverSocket, ASecondMergeInTheSameFileIsNotShiftedByTheFirst) {
  peer_changes("src/notes.txt");
  cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", true}}));
  // Replaces the fixture's script with one that can tell the two overlaps apart by the line list
  // in the prompt. The shell takes the first pattern that matches, so the verifier's patterns have
  // to stay on top: a verifier prompt that also quotes the lines still gets the verdict.
  bin.add("claude",
          "p=$(cat)\n"
          "case \"$p\" in\n"
          "  *submit_verify_verdict*|*'\"clean\"'*) cat \"$FAKE_CLAUDE_DIR/verify.json\" ;;\n"
          "  *'at lines [4].'*) cat \"$FAKE_CLAUDE_DIR/judge4.json\" ;;\n"
          "  *) cat \"$FAKE_CLAUDE_DIR/judge.json\" ;;\n"
          "esac\n");
  const json safe = {{"classification", "auto_resolvable"}, {"confidence", "high"}, {"riskPerf", false},
                     {"riskSecurity", false}};
  json two = safe;
  two["mergedRegions"] = {{{"startLine", 2}, {"endLine", 2}, {"mergedCode", "TWO\nTWO-b"}}};
  json four = safe;
  four["mergedRegions"] = {{{"startLine", 4}, {"endLine", 4}, {"mergedCode", "FOUR"}}};
  answer_judge(two);
  write_file(model.path() / "judge4.json", model_record(four));
  answer_verify({{"clean", true}});

  json request = apply_request("src/notes.txt");
  request["overlaps"] = {{{"peerUid", "peer1"}, {"filePath", "src/notes.txt"}, {"ranges", {{2}}}},
                         {{"peerUid", "peer1"}, {"filePath", "src/notes.txt"}, {"ranges", {{4}}}}};
  const json applied = ok_data("arbiter", "apply", request);
  ASSERT_EQ(applied["outcomes"].size(), 2u) << applied.dump();
  EXPECT_EQ(applied["outcomes"][0]["tier"], 1) << applied.dump();
  EXPECT_EQ(applied["outcomes"][1]["tier"], 1) << applied.dump();
  // "three" is still there and "four" is replaced, which holds only if both merges use the
  // original numbering.
  EXPECT_EQ(read_file(repo.path() / "src/notes.txt"), "one\nTWO\nTWO-b\nthree\nFOUR\n");
}

// Covers the ways an apply can end without a write: the file changed in between, the path leaves
// the worktree, or someone else holds the lock. The steps share one file, so its content after the
// first step is what the last one compares with.
TEST_F(EditGuardOverSocket, ArbiterDraftsWhenTheFileChangedAfterJudgementAndRefusesPathsOutside) {
  peer_changes("src/crlf.txt");
  cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", true}}));
  answer_judge({{"classification", "auto_resolvable"},
                {"confidence", "high"},
                {"riskPerf", false},
                {"riskSecurity", false},
                {"mergedRegions", {{{"startLine", 2}, {"endLine", 2}, {"mergedCode", "merged"}}}}});
  answer_verify({{"clean", true}});
  // Someone edits the file while the verifier runs.
  const std::string edited = std::string(kCrlf) + "five\r\n";
  // The fake model runs this before it prints the verdict, so the new line lands after the
  // judgement and before the write.
  write_file(model.path() / "on_verify.sh",
             "printf 'five\\r\\n' >> '" + (repo.path() / "src/crlf.txt").string() + "'\n");

  json out = ok_data("arbiter", "apply", apply_request("src/crlf.txt"));
  EXPECT_EQ(out["outcomes"][0]["tier"], 2);
  EXPECT_EQ(out["outcomes"][0]["applied"], false);
  EXPECT_EQ(out["outcomes"][0]["verdict"]["wouldAutoApply"], false);
  EXPECT_EQ(out["outcomes"][0]["verifyIssue"], "file changed after the judgement \u2014 not applied");
  EXPECT_EQ(read_file(repo.path() / "src/crlf.txt"), edited);
  // Nothing was applied, so no decision is recorded either.
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/decisions/sync").empty());
  // Without this, a later verifier run would append another line and the last comparison with
  // edited would fail.
  std::filesystem::remove(model.path() / "on_verify.sh");

  kit::TempDir outside{"outside"};
  write_file(outside.path() / "victim.txt", "keep\n");
  // The path link/victim.txt looks as if it were inside the worktree. Only following the link
  // shows that it leads out.
  std::filesystem::create_symlink(outside.path(), repo.path() / "link");
  // The count is taken before the refused requests, to show afterwards that none of them reached
  // the model.
  const std::size_t calls = bin.calls("claude").size();
  // Three ways out of the worktree: a parent step, an absolute path and a symbolic link.
  for (const std::string& bad :
       std::vector<std::string>{"../victim.txt", (outside.path() / "victim.txt").string(), "link/victim.txt"}) {
    out = ok_data("arbiter", "apply", apply_request(bad));
    EXPECT_EQ(out["outcomes"][0]["tier"], 3) << bad;
    EXPECT_EQ(out["outcomes"][0]["verifyIssue"], "file path leaves the worktree \u2014 refused") << bad;
  }
  // The path is checked before judging, so a refused overlap costs no model call.
  EXPECT_EQ(bin.calls("claude").size(), calls);
  EXPECT_EQ(read_file(outside.path() / "victim.txt"), "keep\n");

  // Another session holds the files: nothing is applied.
  cloud.on("POST", "/v2/repos/lock",
           kit::Reply::json(200, {{"acquired", false}, {"heldBy", "bo"}, {"conflictingFiles", {"src/crlf.txt"}}}));
  out = ok_data("arbiter", "apply", apply_request("src/crlf.txt"));
  EXPECT_EQ(out["lockHeldBy"], "bo");
  // suggestOnly stays false although nothing was written. The caller learns the reason from
  // lockHeldBy and the result from applied in each outcome.
  EXPECT_EQ(out["suggestOnly"], false);
  EXPECT_EQ(out["outcomes"][0]["applied"], false);
  EXPECT_EQ(read_file(repo.path() / "src/crlf.txt"), edited);
  EXPECT_EQ(bridge.request("arbiter", "apply", {{"repoOrigin", kOrigin}, {"overlaps", json::array()}})["err"],
            "missing field `repoPath`");
}

}  // namespace
