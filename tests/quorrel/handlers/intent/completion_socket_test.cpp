// Closing intents over the socket: complete (with its fallback and replay), commit of listed
// paths, and commit claims, against a fake cloud and a real git repository.

#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/services/intents/completion/blocks.hpp"
#include "quorrel/services/intents/completion/gate.hpp"
#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/intents/code_blocks.hpp"
#include "support/process.hpp"
#include "support/record.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/git/workspace.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/decisions/conflict_store.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;
using quorrel::state::QuorrelState;

// The short form of the remote URL that SetUp() adds. The project is registered under it, requests
// name the project by it as repoOrigin, and it goes into the encryption key, so it must change
// together with that URL.
constexpr const char* kCompletionOrigin = "github.com:team/app";

// Each test sends socket requests through the bridge to a real engine, which works on the
// temporary git repository and calls two local HTTP servers, one for the cloud and one for the
// model provider. Tests then look at three places: the reply, the git state, and the requests the
// servers recorded.
class CompletionOverSocket : public ::testing::Test {
 protected:
  // Both server addresses are in the environment before start_engine() runs, so they hold whether
  // the engine reads them at creation or later. The bridge comes last because it needs the
  // finished state.
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", provider.url());
    repo.write("src/a.rs", "fn a() {}\n");
    repo.write("src/b.rs", "fn b() {}\n");
    repo.write("src/c.rs", "fn c() {}\n");
    repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    // Completing an intent takes a lock on the repository in the cloud. This default grants it, so
    // tests that are not about locking need no setup; a later on() for the same route replaces the
    // answer.
    cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", true}}));
    cloud.on_prefix("DELETE", "/v2/repos/lock", kit::Reply::json(200, json::object()));
    state = start_engine();
    bridge.start(state);
  }
  // The restart test stops the bridge itself before this runs, so stop() has to accept a second
  // call.
  void TearDown() override { bridge.stop(); }

  // Also called a second time by the restart test. The new state uses the same home, repository
  // and servers, so what it finds again is what the first engine had persisted, while the login,
  // the project and the provider key are simply set again.
  std::shared_ptr<QuorrelState> start_engine() {
    auto created = QuorrelState::create();
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> s = std::move(created).value();
    s->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    s->repo->add_project_sync(quorrel::services::repo::Project("p1", "App", repo.path(), kCompletionOrigin));
    EXPECT_TRUE(s->storage->write([](json& root) { root["userSettings"]["anthropicApiKey"] = "sk-test"; }).ok());
    return s;
  }

  json intent(const std::string& action, const json& data) { return bridge.request("intent", action, data); }
  // "err" is reserved for requests that cannot be decoded. A refusal such as an unknown project
  // arrives under "data" with success false, so this helper is also right for tests that expect a
  // refusal.
  json ok_data(const std::string& action, const json& data) {
    json reply = intent(action, data);
    EXPECT_FALSE(reply.contains("err")) << action << ": " << reply.dump();
    return reply["data"];
  }

  // Only the summary and the related files vary. The files decide whether a decision falls within
  // a commit, and the summary is the text a test looks for in the prompt.
  static quorrel::services::decisions::ephemeral_store::EphemeralDecision captured(const std::string& summary,
                                                                        std::vector<std::string> files) {
    auto d = quorrel::services::decisions::ephemeral_store::EphemeralDecision::make(
        "s1", quorrel::services::decisions::DecisionType::Tradeoff, summary, "because");
    d.related_files = std::move(files);
    return d;
  }
  // The decisions are dumped to a string and placed in a text item, as a model answers in text.
  // The engine therefore has to parse twice: first the response, then the JSON inside its text.
  static kit::Reply model_reply(const json& decisions) {
    return kit::Reply::json(200, {{"id", "msg_1"},
                                  {"content", json::array({{{"type", "text"}, {"text", json{{"decisions", decisions}}.dump()}}})},
                                  {"stop_reason", "end_turn"},
                                  {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
  }

  // Members are destroyed in reverse order, so the order here matters: the bridge goes first, then
  // the engine state, and the repository, environment, servers and home folder outlive both.
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

// Three kinds of change are set up: an edit and a deletion that are listed, and a staged edit that
// is not. Committing the index as it stands would take src/c.rs along, and this test would fail.
TEST_F(CompletionOverSocket, CommitHoldsExactlyTheListedPathsAndLeavesOtherStagedChangesStaged) {
  repo.write("src/a.rs", "fn a2() {}\n");
  repo.remove("src/b.rs");
  repo.write("src/c.rs", "fn c2() {}\n");
  repo.git("add", "src/c.rs");  // staged beforehand, not listed
  const std::string before = repo.head();

  // The second path is written with a backslash and names a deleted file. It must be taken as
  // src/b.rs and recorded as a deletion, which counts towards filesCommitted like an edit.
  const json reply = ok_data("commit", {{"repoOrigin", kCompletionOrigin},
                                        {"message", "Login form"},
                                        {"files", {"src/a.rs", "src\\b.rs"}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["filesCommitted"], 2);
  EXPECT_TRUE(reply["activeIntentId"].is_null());
  EXPECT_EQ(reply["commitSha"], repo.head());
  EXPECT_NE(repo.head(), before);
  EXPECT_EQ(repo.git("show", "--name-status", "--format=", "HEAD"), "M\tsrc/a.rs\nD\tsrc/b.rs");
  // The unlisted change has to be in the index still, not merely in the working tree, so the
  // commit may not reset the index to the new HEAD.
  EXPECT_EQ(repo.git("diff", "--cached", "--name-only"), "src/c.rs");

  struct Refusal {
    json files;
    std::string error;
  };
  // The last row lists src/a.rs, whose content was committed just above. Nothing differs for that
  // path, so the commit is refused even though src/c.rs is still staged: only listed paths count.
  const Refusal refusals[] = {
      {json::array(), "Commit failed: No files were staged"},
      {{"../outside.rs"}, "Commit failed: Path outside the repository: ../outside.rs"},
      {{"/etc/passwd"}, "Commit failed: Path outside the repository: /etc/passwd"},
      {{"src/a.rs"}, "Commit failed: No staged changes to commit"},
  };
  // Taken after the successful commit, so the check below the loop shows that none of the four
  // refusals moved HEAD.
  const std::string committed = repo.head();
  for (const auto& r : refusals) {
    EXPECT_EQ(ok_data("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", r.files}}),
              (json{{"error", r.error}, {"success", false}}))
        << r.files.dump();
  }
  EXPECT_EQ(repo.head(), committed);
  // An unknown project is a refusal under "data". The next request gives files as a string instead
  // of a list, which already fails while the request is decoded and so comes back under "err".
  EXPECT_EQ(ok_data("commit", {{"repoOrigin", "gitlab.com:x/y"}, {"message", "m"}, {"files", {"a"}}}),
            (json{{"error", "Project not found"}, {"success", false}}));
  EXPECT_EQ(intent("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", "src/a.rs"}})["err"],
            "invalid type: string \"src/a.rs\", expected a sequence");
}

TEST_F(CompletionOverSocket, CommitRefusesPathsBeyondALinkAndCommitsALinkAsItself) {
  namespace fs = std::filesystem;
  kit::TempDir outside;
  // The stream is a temporary and closes at the end of this statement, so the content is on disk
  // before any link to it is used.
  std::ofstream(outside.path() / "id_rsa") << "PRIVATE KEY\n";
  // A link to a folder elsewhere, carried by the repository, and one an agent made.
  fs::create_symlink(outside.path(), repo.path() / "docs");
  // The two links differ in one respect: "docs" is tracked by git and "made" never is. The refusal
  // must not depend on that, so the loop runs the same request against both.
  repo.git("add", "docs");
  repo.commit("docs");
  fs::create_symlink(outside.path(), repo.path() / "made");
  repo.write("src/a.rs", "fn a2() {}\n");
  const std::string before = repo.head();

  // A valid, changed file is listed ahead of the bad path. The request has to fail as a whole, and
  // the empty staged diff after the loop shows that src/a.rs was not left staged by the half that
  // was fine.
  for (const char* dir : {"docs", "made"}) {
    const std::string listed = std::string(dir) + "/id_rsa";
    EXPECT_EQ(ok_data("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", {"src/a.rs", listed}}}),
              (json{{"error", "Commit failed: Failed to stage file: " + listed + ": it is beyond a symbolic link at " + dir},
                    {"success", false}}));
  }
  EXPECT_EQ(repo.head(), before);
  // Only the tracked link is in the index, as a single entry "docs" with nothing beneath it. A
  // path such as docs/id_rsa here would mean that staging had followed the link.
  EXPECT_EQ(repo.git("ls-files", "--", "docs", "made"), "docs");
  EXPECT_EQ(repo.git("diff", "--cached", "--name-only"), "");

  // A link as the last part is committed as the link, never as what it points to.
  fs::create_symlink(outside.path() / "id_rsa", repo.path() / "key");
  const json linked = ok_data("commit", {{"repoOrigin", kCompletionOrigin}, {"message", "m"}, {"files", {"key"}}});
  ASSERT_EQ(linked["success"], true) << linked.dump();
  // Git stores a symbolic link with mode 120000 and the target path as its blob. The blob is
  // therefore compared with the path of id_rsa; finding the file's text there would mean the link
  // had been followed.
  EXPECT_EQ(repo.git("ls-tree", "HEAD", "key").substr(0, 6), "120000");
  EXPECT_EQ(repo.git("cat-file", "blob", "HEAD:key"), (outside.path() / "id_rsa").string());
}

// git that may stop with a failure, as a conflicted merge or rebase does.
void git_may_stop(const std::filesystem::path& root, std::vector<std::string> args) {
  // The program and the repository folder go in front, so callers pass only the subcommand and its
  // arguments, such as {"merge", "topic"}.
  args.insert(args.begin(), {"git", "-C", root.string()});
  auto ran = support::process::run({.argv = std::move(args)});
  // This checks only that git could be run; the exit status is not examined, since a conflict ends
  // with a failure on purpose. A failed ASSERT leaves just this helper, so the caller checks
  // separately that the operation really is under way.
  ASSERT_TRUE(ran.ok()) << ran.error().message();
}

// An ordinary commit during an unfinished operation would drop its other side and leave it
// hanging; in an empty repository there is no parent to build on. Each is refused before
// anything is staged: a conflicted index stays as it was.
TEST_F(CompletionOverSocket, CommitIsRefusedDuringAnUnfinishedOperationAndBeforeTheFirstCommit) {
  // All commits here rewrite the single line of src/a.rs. Topic and main change it differently, so
  // merge, rebase and cherry-pick conflict. Main changes it twice, so reverting m1 conflicts with
  // m2.
  repo.branch("topic");
  repo.checkout("topic");
  repo.write("src/a.rs", "fn topic() {}\n");
  repo.commit("topic");
  repo.checkout("main");
  repo.write("src/a.rs", "fn m1() {}\n");
  const std::string m1 = repo.commit("m1");
  repo.write("src/a.rs", "fn m2() {}\n");
  repo.commit("m2");
  kit::GitRepo empty;
  // The file exists but is never committed, so this repository has no HEAD commit that a new one
  // could have as its parent.
  empty.write("src/a.rs", "fn a() {}\n");
  state->repo->add_project_sync(quorrel::services::repo::Project("p2", "Empty", empty.path(), "github.com:team/empty"));

  struct Case {
    const char* name;
    // A reference, not a copy, so the loop can compare addresses to tell which of the two
    // repositories, and so which origin, a case uses.
    const kit::GitRepo& in;
    std::vector<std::vector<std::string>> start;  // may stop with a conflict
    // A name inside .git. When it is empty the case starts no operation, and the checks before and
    // after the request that the marker exists are skipped.
    std::string left;                              // what git keeps of the operation
    std::string error;
    // Five cases share one repository, so each must end on main with a clean tree. Ending the
    // operation is not enough after bisect, for example: it had no conflict, and the edit made by
    // the loop would stay without the checkout.
    std::vector<std::vector<std::string>> finish;
  };
  const auto unfinished = [](const std::string& what) {
    return "Commit failed: Cannot commit: the repository is in the middle of a " + what + "; finish or abort it first";
  };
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
      ASSERT_TRUE(std::filesystem::exists(c.in.path() / ".git" / c.left));
    }
    // The listed file changed in the working tree as well, so only the refusal stops it.
    std::ofstream(c.in.path() / "src" / "a.rs") << "fn resolved() {}\n";
    // Listing all commits also works in the repository that has none, where it gives an empty text
    // and there is no HEAD to read.
    const std::string commits = c.in.git("rev-list", "--all");
    // With --stage, a conflicted path shows one entry for each side that git keeps. Staging the
    // file would merge these into a single entry, so comparing the listings reveals any touch of
    // the index.
    const std::string index = c.in.git("ls-files", "--stage");
    const std::string origin = &c.in == &empty ? "github.com:team/empty" : kCompletionOrigin;

    EXPECT_EQ(ok_data("commit", {{"repoOrigin", origin}, {"message", "m"}, {"files", {"src/a.rs"}}}),
              (json{{"error", c.error}, {"success", false}}));
    EXPECT_EQ(c.in.git("rev-list", "--all"), commits);
    EXPECT_EQ(c.in.git("ls-files", "--stage"), index);
    if (!c.left.empty()) {
      // The refusal must also leave the operation open, so that it can still be finished or
      // aborted by hand, as the error text asks.
      EXPECT_TRUE(std::filesystem::exists(c.in.path() / ".git" / c.left));
    }
    for (const auto& args : c.finish) c.in.git(args);
  }
}

TEST_F(CompletionOverSocket, CompleteLandsCarryingStoredBlocksAndClearsTheCurrentIntent) {
  // The id contains a slash, which has to be escaped as %2F. Unescaped, "i/1" would split into two
  // path segments and match none of the routes registered here.
  cloud.on("GET", "/v2/intents/i%2F1", kit::Reply::json(200, {{"intent", {{"title", "Login"}, {"status", "active"}}}}));
  // The outermost braces make a list and the next pair an object, so this is an array holding one
  // block.
  const json stored = {{{"filePath", "src/a.rs"}, {"startLine", 1}, {"endLine", 1}, {"contentHash", "h"}}};
  cloud.on("GET", "/v2/intents/i%2F1/code-blocks", kit::Reply::json(200, {{"blocks", stored}}));
  cloud.on("PATCH", "/v2/intents/i%2F1", kit::Reply::json(200, {{"ok", true}}));

  // The commit id is made up and names no commit of the test repository. The completion still
  // lands, with no blocks added from the commit and the stored block sent on unchanged.
  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i/1"},
                                          {"commitSha", "abc1234"}, {"humanApproved", true}});
  // The whole reply is compared, so an extra field, such as a warning or a note about deferred
  // syncing, fails the test too.
  EXPECT_EQ(reply, (json{{"success", true}, {"intentId", "i/1"}, {"intentTitle", "Login"},
                         {"previousStatus", "active"}, {"newStatus", "done"}, {"commitSha", "abc1234"},
                         {"blocksCount", 1}}));
  const json body = cloud.requests_for("PATCH", "/v2/intents/i%2F1").at(0).json();
  EXPECT_EQ(body["status"], "done");
  EXPECT_EQ(body["blocks"], stored);
  EXPECT_EQ(body["commitSha"], "abc1234");
  EXPECT_EQ(body["humanApproved"], true);
  EXPECT_EQ(body["origin"], kCompletionOrigin);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/lock").size(), 1u);
  EXPECT_EQ(cloud.requests_for("GET", "/v2/intents/i%2F1").at(0).param("origin"), kCompletionOrigin);
}

TEST_F(CompletionOverSocket, BlocksOfTheCommitAndStoredBlocksGoOutEncrypted) {
  // The first line stays as committed and one line is added, so the commit contributes a single
  // block. With the stored block for src/a.rs that makes the two the reply counts.
  repo.write("src/c.rs", "fn c() {}\nfn secret_sauce() {}\n");
  const std::string sha = repo.commit("grow c");
  // Computed from the line that src/a.rs still holds, so the stored block matches at its recorded
  // position and its code can be read from the repository again.
  const auto stored_hash = quorrel::services::intents::code_blocks::extract_content_and_hash("fn a() {}\n", 1, 1).hash;
  cloud.on("GET", "/v2/intents/i1/code-blocks",
           kit::Reply::json(200, {{"blocks", {{{"filePath", "src/a.rs"}, {"startLine", 1}, {"endLine", 1},
                                               {"contentHash", stored_hash}, {"contentSnippet", "x"},
                                               {"codeContent", "x"}, {"encrypted", true}, {"headSha", "old"},
                                               {"branch", "main"}}}}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"},
                                          {"commitSha", sha}});
  EXPECT_EQ(reply["blocksCount"], 2) << reply.dump();
  EXPECT_FALSE(reply.contains("warning"));
  const auto patch = cloud.requests_for("PATCH", "/v2/intents/i1").at(0);
  // The raw body is searched rather than single fields, so plain source text in any field,
  // snippets included, would be noticed.
  EXPECT_EQ(patch.body.find("secret_sauce"), std::string::npos);
  EXPECT_EQ(patch.body.find("fn a()"), std::string::npos);

  // The key comes from the id of the root commit and the origin, so the test can derive it without
  // asking the engine. The cut at 40 characters keeps one id if the command lists more than one
  // root.
  const auto key = quorrel::services::storage::encryption::EncryptionService::derive_repository_key(
      repo.git("rev-list", "--max-parents=0", "HEAD").substr(0, 40), kCompletionOrigin);
  std::string plain;
  const json sent = patch.json();
  // Both blocks must open with the same key and carry the new commit's id. The stored one arrived
  // with "x" as its content and "old" as its head, so its code must have been read again and
  // sealed anew.
  for (const auto& block : sent["blocks"]) {
    EXPECT_EQ(block["encrypted"], true);
    EXPECT_EQ(block["headSha"], sha);
    auto opened = quorrel::services::storage::encryption::EncryptionService::decrypt_content(
        block["codeContent"].get<std::string>(), key);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // The texts are joined because the order of the blocks is not fixed by this test; the two
    // searches below work either way round.
    plain += *opened + "|";
  }
  EXPECT_NE(plain.find("secret_sauce"), std::string::npos) << plain;
  EXPECT_NE(plain.find("fn a() {}"), std::string::npos) << plain;

  // Without a key the code stays home: hash and lines only.
  const auto bare = quorrel::services::intents::completion::encrypt_raw_blocks_for_patch(
      *state->repo, "gitlab.com:x/y",
      {{"a.rs", 1, 2, "h", "fn x", "s", std::make_shared<const std::string>("fn x() {}")}}, "main");
  // The raw block carries the snippet "fn x" and the full text "fn x() {}". Neither appears in the
  // result, and the counter tells the caller that one block went out without its code.
  EXPECT_EQ(bare.without_code, 1u);
  EXPECT_EQ(bare.blocks, (json{{{"filePath", "a.rs"}, {"startLine", 1}, {"endLine", 2}, {"contentHash", "h"},
                                {"encrypted", false}, {"headSha", "s"}, {"branch", "main"}}}));
}

// Commits what the working tree holds with today's date, so it counts as recently changed
// (the fixture's own commits are dated long ago).
std::string commit_today(kit::GitRepo& repo, const std::string& message) {
  // Everything is staged first because write-tree builds its tree from the index alone and would
  // miss files that exist only in the working tree.
  repo.git("add", "-A");
  const std::string tree = repo.git("write-tree");
  // Git writes dates in a commit object as seconds since the epoch followed by the time zone.
  const std::string stamp = std::to_string(std::time(nullptr)) + " +0000";
  // Kept inside .git, so the scratch file never shows up as untracked and cannot be picked up by a
  // later add.
  const auto file = repo.path() / ".git" / "today-commit";
  // The commit object is written out by hand: headers, an empty line, then the message. The parent
  // line needs an existing HEAD, so this helper cannot make a first commit.
  std::ofstream(file) << "tree " << tree << "\nparent " << repo.head() << "\nauthor Velk Test <test@velk.invalid> "
                      << stamp << "\ncommitter Velk Test <test@velk.invalid> " << stamp << "\n\n"
                      << message << "\n";
  const std::string sha = repo.git("hash-object", "-t", "commit", "-w", file.string());
  // Index and working tree already match the new tree, so moving the branch is enough and no
  // checkout is needed.
  repo.git("update-ref", "HEAD", sha);
  return sha;
}

TEST_F(CompletionOverSocket, StoredBlocksMovedElsewhereAreFoundByContentOnlyWhenUnique) {
  repo.write("src/moved.rs", "fn helper() {\n    let moved_marker = 41;\n    moved_marker + 1\n}\n");
  repo.write("src/d1.rs", "fn d1() {\n    dup_marker();\n}\n");
  repo.write("src/d2.rs", "fn d2() {\n    dup_marker();\n}\n");
  const std::string sha = commit_today(repo, "move helper");
  namespace cb = quorrel::services::intents::code_blocks;
  // Recorded elsewhere, without indentation, and with no anchor: only a scan can find them.
  const json moved = {{"filePath", "src/old.rs"}, {"startLine", 7}, {"endLine", 8},
                      {"contentHash", cb::extract_content_and_hash("let moved_marker = 41;\nmoved_marker + 1", 1, 2).hash},
                      {"encrypted", false}, {"headSha", "old"}};
  // The hash is taken without indentation and still matches the indented lines, so leading spaces
  // do not count. As d1.rs and d2.rs both match, neither may be chosen, and the block has to go
  // out exactly as it was stored.
  const json twice = {{"filePath", "src/gone.rs"}, {"startLine", 3}, {"endLine", 3},
                      {"contentHash", cb::extract_content_and_hash("dup_marker();", 1, 1).hash},
                      {"contentSnippet", "sealed"}, {"encrypted", true}, {"headSha", "old"}};
  // Its symbol is found, but the stored offsets now point past the end of the file.
  auto anchor = quorrel::services::ast::AstService::create_semantic_anchor(
      "fn helper() {\n    let moved_marker = 41;\n}\n", "src/moved.rs", 2, 2);
  ASSERT_TRUE(anchor.ok() && anchor->has_value());
  (*anchor)->offset_from_symbol_start = 59;
  (*anchor)->offset_from_symbol_end = 60;
  const json stretched = {{"filePath", "src/moved.rs"}, {"startLine", 60}, {"endLine", 61}, {"contentHash", "h"},
                          {"semanticAnchor", support::record::write<quorrel::services::ast::SemanticAnchor, json>(**anchor)}};
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", {moved, twice, stretched}}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));

  // Created before the request, so that it catches the timing lines checked at the end.
  kit::LogCapture logs;
  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"},
                                          {"commitSha", sha}});
  // Three new files of the commit, the moved block, and the two unplaced ones as they were.
  EXPECT_EQ(reply["blocksCount"], 6) << reply.dump();
  const auto patch = cloud.requests_for("PATCH", "/v2/intents/i1").at(0);
  EXPECT_EQ(patch.body.find("moved_marker"), std::string::npos);
  const json sent = patch.json();
  json found_moved, found_twice, new_helper;
  int stretched_seen = 0;
  for (const auto& block : sent["blocks"]) {
    if (block["filePath"] == "src/moved.rs" && block["startLine"] == 2) found_moved = block;
    if (block["filePath"] == "src/moved.rs" && block["startLine"] == 1) new_helper = block;
    if (block["filePath"] == "src/gone.rs") found_twice = block;
    if (block["contentHash"] == "h") {
      EXPECT_EQ(block, stretched);
      ++stretched_seen;
    }
  }
  EXPECT_EQ(stretched_seen, 1);
  ASSERT_TRUE(found_moved.is_object()) << patch.body;
  EXPECT_EQ(found_moved["endLine"], 3);
  // Relocation updates the path, lines, head and branch but keeps the hash, as the content is the
  // same.
  EXPECT_EQ(found_moved["contentHash"], moved["contentHash"]);
  EXPECT_EQ(found_moved["encrypted"], true);
  EXPECT_EQ(found_moved["headSha"], sha);
  EXPECT_EQ(found_moved["branch"], "main");
  EXPECT_EQ(found_twice, twice);

  // A new block in a language with symbols carries its anchor.
  ASSERT_TRUE(new_helper.is_object()) << patch.body;
  EXPECT_EQ(new_helper["semanticAnchor"]["symbolName"], "helper");
  EXPECT_EQ(new_helper["semanticAnchor"]["language"], "Rust");
  EXPECT_EQ(new_helper["semanticAnchor"]["offsetFromSymbolStart"], 0);

  const auto tier3 = logs.matching("complete_intent timing: phase=reanchor_tier_3");
  ASSERT_EQ(tier3.size(), 1u);
  // All three stored blocks get as far as the scan by content, and only the moved one is placed.
  // "dropped" means not placed: the other two are still in the body that was sent.
  EXPECT_NE(tier3[0].find("scanned=3 anchored=1 dropped=2"), std::string::npos) << tier3[0];
  const auto index = logs.matching("complete_intent timing: phase=hash_index_build");
  ASSERT_EQ(index.size(), 1u);
  // The widths are the different block lengths in lines. The three blocks span 2, 1 and 2 lines,
  // which leaves two widths. Only the three files of today's commit are indexed, not the older
  // a.rs, b.rs and c.rs.
  EXPECT_NE(index[0].find("files=3 widths=2 entries="), std::string::npos) << index[0];
}

TEST_F(CompletionOverSocket, BlocksThatCannotBeReadAreNeverOverwritten) {
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(503, {{"error", "down"}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  // An empty status is taken as "committed". No answer is registered for the intent itself, so its
  // title stays empty, and that does not stop the completion.
  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", ""}, {"intentId", "i1"}});
  EXPECT_EQ(reply["newStatus"], "committed");
  EXPECT_EQ(reply["intentTitle"], "");
  const json body = cloud.requests_for("PATCH", "/v2/intents/i1").at(0).json();
  // The key must be absent, not an empty list. An absent key says nothing about the stored blocks,
  // while an empty list, as in the superseded case below, states that there are none.
  EXPECT_FALSE(body.contains("blocks")) << body.dump();

  // Superseded sends no blocks of its own on purpose.
  cloud.on("PATCH", "/v2/intents/i2", kit::Reply::json(200, json::object()));
  ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "superseded"}, {"intentId", "i2"}, {"supersededBy", "i3"}});
  const json superseded = cloud.requests_for("PATCH", "/v2/intents/i2").at(0).json();
  EXPECT_EQ(superseded["blocks"], json::array());
  EXPECT_EQ(superseded["supersededBy"], "i3");
  // As its block list is always empty, a superseded intent does not ask the cloud for the stored
  // blocks at all.
  EXPECT_TRUE(cloud.requests_for("GET", "/v2/intents/i2/code-blocks").empty());
}

TEST_F(CompletionOverSocket, RefusalsLeaveTheIntentAlone) {
  struct Case {
    json data;
    json want;  // reply data, or the err text
  };
  // Statuses are matched exactly, so "Committed" is refused although "committed" is valid.
  // humanApproved may be left out but not null. In the last row the wrong type in second place is
  // reported rather than the extra element, since values are read in order.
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
  // None of the refused requests may have reached the cloud as an update, whichever form the
  // refusal took.
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());

  // Replaces the granted lock from SetUp() with one held by another session. The request is valid
  // this time, yet the intent stays active and no update is sent.
  cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", false}, {"heldBy", "s2"}}));
  const json locked = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"}});
  EXPECT_EQ(locked["reason"], "completion_locked");
  EXPECT_EQ(locked["status"], "active");
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());
}

TEST_F(CompletionOverSocket, AbandonClearsTheCurrentIntentOnlyAfterTheUpdateLanded) {
  // The current intent is filed under a slot worked out from the origin together with a second
  // value, bridge.qa. The requests below pass that same value as "quv", which is how they find i1
  // without naming it.
  auto slot = quorrel::services::intents::cloud::resolve_slot_key(*state->repo, *state->workspaces, kCompletionOrigin);
  ASSERT_TRUE(slot);
  ASSERT_TRUE(state->intents->set_active(*slot, "i1", bridge.qa).ok());
  // The replies are used in order: the first attempt gets the 503, the second the 200.
  cloud.on("PATCH", "/v2/intents/i1",
           std::vector<kit::Reply>{kit::Reply::json(503, {{"error", "down"}}), kit::Reply::json(200, json::object())});

  const json failed = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "abandoned"}, {"quv", bridge.qa}});
  EXPECT_EQ(failed["success"], false);
  // Unlike the other statuses, a failed abandon is reported as a failure. The intent has to remain
  // current, because the retry below again gives no id and would otherwise find nothing to
  // complete.
  EXPECT_EQ(state->intents->get_active_id(*slot, bridge.qa), "i1");

  const json done = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "abandoned"}, {"quv", bridge.qa}});
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["newStatus"], "abandoned");
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/i1").at(1).json()["status"], "abandoned");
  EXPECT_FALSE(state->intents->get_active_id(*slot, bridge.qa));
}

TEST_F(CompletionOverSocket, FailedUpdatesAreQueuedSurviveARestartAndReplay) {
  const json stored = {{{"filePath", "src/a.rs"}, {"startLine", 1}, {"endLine", 1}}};
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", stored}}));
  // Full update fails, the status-only one lands.
  cloud.on("PATCH", "/v2/intents/i1",
           std::vector<kit::Reply>{kit::Reply::json(503, {{"error", "busy"}}), kit::Reply::json(200, json::object())});
  const json partial = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "pushed"}, {"intentId", "i1"}});
  EXPECT_EQ(partial["apiSyncDeferred"], true);
  // Only the blocks are outstanding here. The second request left them out, so the status is
  // already in the cloud while the full body waits in the queue.
  EXPECT_EQ(partial["deferredStages"], json::array({"blocks-patch"}));
  EXPECT_EQ(partial["statusUpdateLanded"], true);
  EXPECT_FALSE(cloud.requests_for("PATCH", "/v2/intents/i1").at(1).json().contains("blocks"));

  // Both fail: queued, and the reply says so.
  cloud.on("PATCH", "/v2/intents/i2", kit::Reply::json(503, {{"error", "down"}}));
  const json queued = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i2"}});
  EXPECT_EQ(queued["success"], true);
  EXPECT_EQ(queued["deferredStages"], json::array({"intent-patch"}));
  // Here neither request landed. The completion still counts as a success because the queue now
  // holds the update, and these fields are what tells the caller that the cloud does not know yet.
  EXPECT_EQ(queued["statusUpdateLanded"], false);
  EXPECT_EQ(queued["queued"], true);

  auto entries = state->pending_sync->entries();
  // The first intent is queued as well, although its status landed, and its entry keeps the blocks
  // that the status-only request had to leave out.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].item.intent_id, "i1");
  EXPECT_EQ(entries[0].item.body["blocks"], stored);

  // A restarted engine reads the queue back and the timer's drain replays it.
  bridge.stop();
  // The old engine is released before a new one starts on the same home folder, so the queue can
  // only come from what was saved.
  state.reset();
  auto restarted = start_engine();
  ASSERT_EQ(restarted->pending_sync->len(), 2u);
  // The failing answers would still apply after the restart, so both routes are switched to
  // success before the replay.
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  cloud.on("PATCH", "/v2/intents/i2", kit::Reply::json(200, json::object()));
  // Called directly, so the test does not wait for a timer.
  const auto drained = restarted->pending_sync->drain_attempt(*restarted->api);
  EXPECT_EQ(drained.succeeded, 2u);
  EXPECT_TRUE(restarted->pending_sync->is_empty());
  // The server outlives the engine and also holds the earlier requests for i1. The last one is the
  // replay, and it must carry the full blocks.
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/i1").back().json()["blocks"], stored);
}

TEST_F(CompletionOverSocket, CapturedDecisionsAreDistilledCheckedParkedAndSynced) {
  repo.write("src/a.rs", "fn a2() {}\n");
  const std::string sha = repo.commit("touch a");
  // The commit touches only src/a.rs, so the first decision is in scope and the one about
  // src/zzz.rs is not.
  state->ephemeral->append_for_intent("i1", kCompletionOrigin, {captured("cache in memory", {"src/a.rs"}),
                                                      captured("rename helpers", {"src/zzz.rs"})});
  const json proposed = {{{"type", "tradeoff"}, {"summary", "Cache"}, {"rationale", "fast"}},
                         {{"type", "tradeoff"}, {"summary", "Retry"}, {"rationale", "flaky"}}};
  provider.on("POST", "/v1/messages", model_reply(proposed));
  // The id is computed from type, summary and rationale. The test can therefore work it out in
  // advance and name the proposal in the conflict reply, before the model has answered.
  const std::string cache_id = quorrel::services::decisions::distiller::proposed_decision_id("tradeoff", "Cache", "fast");
  cloud.on("POST", "/v2/decisions/check-conflicts",
           kit::Reply::json(200, {{"conflicts", {{{"proposedDecisionId", cache_id},
                                                  {"proposedDecisionSummary", "Cache"},
                                                  {"proposedDecisionRationale", "fast"},
                                                  {"conflictsWith", {{"decisionId", "d9"}, {"summary", "No cache"}}},
                                                  {"sharedConcern", "memory"},
                                                  {"description", "opposite"}}}}}));
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, {{"success", true}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));

  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "committed"}, {"intentId", "i1"},
                                          {"commitSha", sha}});
  EXPECT_EQ(reply["success"], true) << reply.dump();
  // Two decisions were proposed. "Cache" is in conflict and is parked, which leaves "Retry" as the
  // one that is synced and counted.
  EXPECT_EQ(reply["committedDecisionCount"], 1);
  ASSERT_EQ(reply["deferredConflicts"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["deferredConflicts"][0]["proposedDecisionId"], cache_id);

  // Only the in-scope decision went to the model; the other waits as an orphan.
  const std::string prompt = provider.requests_for("POST", "/v1/messages").at(0).json()["messages"][0]["content"];
  EXPECT_NE(prompt.find("cache in memory"), std::string::npos);
  EXPECT_EQ(prompt.find("rename helpers"), std::string::npos);
  // Taking the orphans proves that the decision left out of the prompt was kept for this origin
  // instead of being lost with the completed intent.
  EXPECT_EQ(state->ephemeral->take_orphans(kCompletionOrigin).size(), 1u);

  const json synced = cloud.requests_for("POST", "/v2/decisions/sync").at(0).json();
  ASSERT_EQ(synced["decisions"].size(), 1u);
  EXPECT_EQ(synced["intentIds"], json::array({"i1"}));
  const auto parked = state->conflict_store->get(kCompletionOrigin, "i1");
  ASSERT_TRUE(parked);
  EXPECT_NE(parked->dump().find(cache_id), std::string::npos);

  // A model failure leaves the intent open and the decisions in its bucket.
  state->ephemeral->append_for_intent("i2", kCompletionOrigin, {captured("later", {})});
  provider.on("POST", "/v1/messages", kit::Reply::json(500, {{"error", "overloaded"}}));
  // A failing model stops the completion before the update, so nothing is sent or queued for i2.
  // This differs from a failing cloud, where the update is deferred and the reply reports success.
  const json failed = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i2"}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["reason"], "transient-failure");
  EXPECT_EQ(failed["failedStage"], "distiller");
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i2").empty());
  // The decision is back in the bucket of i2, so a later attempt can distil it again.
  const auto back = state->ephemeral->drain_for_intent("i2");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->decisions.size(), 1u);
  // The earlier parked result stays until a new one replaces it.
  EXPECT_TRUE(state->conflict_store->get(kCompletionOrigin, "i1"));
}

TEST_F(CompletionOverSocket, ClaimSearchPagesThroughAllIntents) {
  const std::string sha = repo.head();
  json first = json::array();
  // A first page of 200 intents without a commit makes the search go on, and the next request must
  // start at offset 200.
  for (int i = 0; i < 200; ++i) first.push_back({{"id", "x" + std::to_string(i)}, {"status", "active"}});
  // The match on the second page rests on a commit id of only eight characters, which is a prefix
  // of the full one asked for. The entry has both "_id" and "id", and the reply must give the
  // "_id".
  cloud.on("GET", "/v2/intents",
           std::vector<kit::Reply>{
               kit::Reply::json(200, {{"intents", first}}),
               kit::Reply::json(200, {{"intents", {{{"_id", "old"}, {"id", "o"}, {"title", "Old"},
                                                    {"status", "committed"}, {"commitSha", sha.substr(0, 8)}}}}}),
           });
  // The spaces around the id must be trimmed, or no prefix comparison could succeed.
  const json claimed = ok_data("claimed-by-commit", {{"repoOrigin", kCompletionOrigin}, {"sha", "  " + sha + " "}});
  EXPECT_EQ(claimed, (json{{"claimed", true}, {"intentId", "old"}, {"title", "Old"}, {"status", "committed"}}));
  const auto gets = cloud.requests_for("GET", "/v2/intents");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].target.find("origin=github.com%3Ateam%2Fapp"), gets[0].target.find("origin="));
  EXPECT_EQ(gets[1].param("offset"), "200");

  // This answer is a bare list instead of an object with "intents"; both forms are accepted. With
  // nothing found, the reply holds "claimed" alone.
  cloud.on("GET", "/v2/intents", kit::Reply::json(200, json::array()));
  EXPECT_EQ(ok_data("claimed-by-commit", {{"repoOrigin", kCompletionOrigin}, {"sha", sha}}), (json{{"claimed", false}}));
}

TEST_F(CompletionOverSocket, LiveOverlapsHoldTheCompletionUntilResolved) {
  cloud.on("GET", "/v2/repos/hai-collisions",
           kit::Reply::json(200, {{"collisions", {{{"uid", "u1"}, {"files", {{{"fpath", "src/a.rs"}, {"ranges", {{1, 3}, {8, 9}}}}}}}}}}));
  cloud.on("GET", "/v2/decisions/intent/i1",
           kit::Reply::json(200, {{"decisions", {{{"resolvedCollision", {{"peerUid", "u1"}, {"filePath", "src/a.rs"},
                                                                          {"ranges", {{1, 5}}}}}}}}}));
  const json held = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"}});
  EXPECT_EQ(held["reason"], "resolution_required");
  // The resolved range 1 to 5 covers 1 to 3, so only 8 to 9 is reported as open. One open range is
  // enough to hold the completion and keep the update from being sent.
  EXPECT_EQ(held["collisions"][0]["files"][0]["ranges"], (json{{8, 9}}));
  EXPECT_TRUE(held["guardrail"].is_object());
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());

  cloud.on("GET", "/v2/decisions/intent/i1",
           kit::Reply::json(200, {{"decisions", {{{"resolvedCollision", {{"peerUid", "u1"}, {"filePath", "src/a.rs"},
                                                                          {"ranges", {{1, 5}, {7, "x", 10}}}}}}}}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  EXPECT_EQ(ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"}})["success"], true);
}

}  // namespace
