// The block objects of a completion update: code cut from the file text, encrypted or left
// out, and the semantic anchor of the range; over the socket, the blocks a completion carries.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/intents/completion/blocks.hpp"
#include "quorrel/services/intents/completion/completion_socket.hpp"
#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "kit/eventually.hpp"
#include "kit/gate.hpp"
#include "support/record.hpp"

namespace {

using nlohmann::json;
using quorrel::services::intents::completion::block_patch_entry;
using quorrel::services::intents::completion::BlockCandidate;
using quorrel::services::storage::encryption::EncryptionService;

BlockCandidate candidate(std::string path, std::uint32_t start, std::uint32_t end, const char* text) {
  return {std::move(path), start, end, "hash", "snip", "head1",
          text ? std::make_shared<const std::string>(text) : nullptr};
}

TEST(BlockPatchEntry, CutsTheCodeFromTheFileTextAndSealsIt) {
  const auto key = EncryptionService::derive_repository_key("0123456789abcdef0123456789abcdef01234567", "o");
  struct Case {
    const char* why;
    std::uint32_t start, end;
    const char* text;
    std::string code;
  };
  const Case cases[] = {
      {"end past the file", 3, 5, "l1\nl2\nl3\nl4\n", "l3\nl4"},
      {"carriage returns", 1, 2, "a\r\nb\r\nc\r\n", "a\nb"},
      {"start 0 counts as 1", 0, 1, "a\nb\n", "a"},
      {"start past the file", 7, 9, "a\nb\n", "snip"},
      {"end before start", 2, 1, "a\nb\n", "snip"},
      {"empty file", 1, 1, "", "snip"},
      {"no file text", 1, 1, nullptr, "snip"},
  };
  for (const auto& c : cases) {
    const json entry = block_patch_entry(candidate("notes.txt", c.start, c.end, c.text), key, "main");
    EXPECT_EQ(entry["encrypted"], true) << c.why;
    auto code = EncryptionService::decrypt_content(entry["codeContent"].get<std::string>(), key);
    auto snippet = EncryptionService::decrypt_content(entry["contentSnippet"].get<std::string>(), key);
    ASSERT_TRUE(code.ok() && snippet.ok()) << c.why;
    EXPECT_EQ(*code, c.code) << c.why;
    EXPECT_EQ(*snippet, "snip") << c.why;
    const json sealed = json::parse(entry["codeContent"].get<std::string>());
    EXPECT_TRUE(sealed.contains("encryptedContent") && sealed.contains("iv") && sealed.contains("authTag"));
    EXPECT_FALSE(entry.contains("semanticAnchor")) << c.why;
  }
}

TEST(BlockPatchEntry, WithoutAKeyTheCodeStaysHomeAndTheAnchorComesFromTheRange) {
  const char* source = "struct S;\n\nfn outer() {\n    let a = 1;\n    let b = 2;\n}\n";
  const json bare = block_patch_entry(candidate("src/lib.rs", 4, 5, source), std::nullopt, "dev");
  auto anchor = quorrel::services::ast::AstService::create_semantic_anchor(source, "src/lib.rs", 4, 5);
  ASSERT_TRUE(anchor.ok() && anchor->has_value());
  EXPECT_EQ(bare, (json{{"filePath", "src/lib.rs"},
                        {"startLine", 4},
                        {"endLine", 5},
                        {"contentHash", "hash"},
                        {"encrypted", false},
                        {"headSha", "head1"},
                        {"branch", "dev"},
                        {"semanticAnchor", support::record::write<quorrel::services::ast::SemanticAnchor, json>(
                                               **anchor)}}));
  EXPECT_EQ(bare["semanticAnchor"]["symbolName"], "outer");
  EXPECT_EQ(bare["semanticAnchor"]["offsetFromSymbolStart"], 1);

  // Outside any symbol: no anchor key, everything else still there.
  const json outside = block_patch_entry(candidate("src/lib.rs", 1, 1, source), std::nullopt, "dev");
  EXPECT_FALSE(outside.contains("semanticAnchor"));
  EXPECT_EQ(outside.size(), 7u);
}

using completion_socket::CompletionOverSocket;
using completion_socket::kCompletionOrigin;

TEST_F(CompletionOverSocket, BlocksOfTheCommitAndStoredBlocksGoOutEncrypted) {
  repo.write("src/c.rs", "fn c() {}\nfn secret_sauce() {}\n");
  const std::string sha = repo.commit("grow c");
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
  EXPECT_EQ(patch.body.find("secret_sauce"), std::string::npos);
  EXPECT_EQ(patch.body.find("fn a()"), std::string::npos);

  const auto key = quorrel::services::storage::encryption::EncryptionService::derive_repository_key(
      repo.git("rev-list", "--max-parents=0", "HEAD").substr(0, 40), kCompletionOrigin);
  std::string plain;
  const json sent = patch.json();
  for (const auto& block : sent["blocks"]) {
    EXPECT_EQ(block["encrypted"], true);
    EXPECT_EQ(block["headSha"], sha);
    auto opened = quorrel::services::storage::encryption::EncryptionService::decrypt_content(
        block["codeContent"].get<std::string>(), key);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    plain += *opened + "|";
  }
  EXPECT_NE(plain.find("secret_sauce"), std::string::npos) << plain;
  EXPECT_NE(plain.find("fn a() {}"), std::string::npos) << plain;

  // Without a key the code stays home: hash and lines only.
  const auto bare = quorrel::services::intents::completion::encrypt_raw_blocks_for_patch(
      *state->repo, "gitlab.com:x/y",
      {{"a.rs", 1, 2, "h", "fn x", "s", std::make_shared<const std::string>("fn x() {}")}}, "main");
  EXPECT_EQ(bare.without_code, 1u);
  EXPECT_EQ(bare.blocks, (json{{{"filePath", "a.rs"}, {"startLine", 1}, {"endLine", 2}, {"contentHash", "h"},
                                {"encrypted", false}, {"headSha", "s"}, {"branch", "main"}}}));
}

// Commits what the working tree holds with today's date, so it counts as recently changed
// (the fixture's own commits are dated long ago).
std::string commit_today(kit::GitRepo& repo, const std::string& message) {
  repo.git("add", "-A");
  const std::string tree = repo.git("write-tree");
  const std::string stamp = std::to_string(std::time(nullptr)) + " +0000";
  const auto file = repo.path() / ".git" / "today-commit";
  std::ofstream(file) << "tree " << tree << "\nparent " << repo.head() << "\nauthor Velk Test <test@velk.invalid> "
                      << stamp << "\ncommitter Velk Test <test@velk.invalid> " << stamp << "\n\n"
                      << message << "\n";
  const std::string sha = repo.git("hash-object", "-t", "commit", "-w", file.string());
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
  EXPECT_NE(tier3[0].find("scanned=3 anchored=1 dropped=2"), std::string::npos) << tier3[0];
  const auto index = logs.matching("complete_intent timing: phase=content_scan");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_NE(index[0].find("files=3 widths=2 by_code=0 by_hash=2 lines="), std::string::npos) << index[0];
}

// A stored block moved inside a large generated file, changed today: 30,000 lines, the block
// 10,000 of them, its code stored sealed.
class LargeMovedBlock : public CompletionOverSocket {
 protected:
  void SetUp() override {
    CompletionOverSocket::SetUp();
    for (int i = 0; i < 30'000; ++i) lock_text += "  \"pkg-" + std::to_string(i) + "\": \"1.0." + std::to_string(i % 7) + "\",\n";
    repo.write("package-lock.json", lock_text);
    sha = commit_today(repo, "regenerate the lock file");
    const auto code = quorrel::services::intents::code_blocks::extract_content_and_hash(lock_text, 10'001, 20'000);
    const auto key = EncryptionService::derive_repository_key(
        repo.git("rev-list", "--max-parents=0", "HEAD").substr(0, 40), kCompletionOrigin);
    auto sealed = EncryptionService::encrypt_content(code.content, key);
    ASSERT_TRUE(sealed.ok());
    stored = {{"filePath", "old/package-lock.json"}, {"startLine", 1}, {"endLine", 10'000},
              {"contentHash", code.hash}, {"codeContent", *sealed}, {"encrypted", true}, {"headSha", "old"}};
    cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", {stored}}}));
    cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  }
  void TearDown() override {
    scanning.open();
    CompletionOverSocket::TearDown();
  }
  void send_complete() {
    bridge.a->send_json({{"domain", "intent"}, {"action", "complete"}, {"quv", bridge.qa}, {"_msgId", "done"},
                         {"data", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"},
                                   {"commitSha", sha}}}});
  }
  // The blocks of the intent's update that stand in the lock file's old or new place.
  std::vector<json> lock_blocks() {
    std::vector<json> out;
    const json sent = cloud.requests_for("PATCH", "/v2/intents/i1").at(0).json();
    for (const auto& block : sent["blocks"]) {
      if (block["contentHash"] == stored["contentHash"]) out.push_back(block);
    }
    return out;
  }

  std::string lock_text;
  std::string sha;
  json stored;
  kit::Gate scanning;
  kit::LogCapture logs;  // before the gate its sink holds goes
};

// Looking for a moved block reads and compares the recently changed files, which grows with
// their length: it runs without the engine's turn, so another editor is answered meanwhile.
TEST_F(LargeMovedBlock, AnotherEditorIsAnsweredWhileItsBlockIsLookedFor) {
  logs.hold_at("complete_intent: looking for", scanning);
  send_complete();
  ASSERT_TRUE(scanning.await_reached());
  bridge.request_b("project-group", "list");
  scanning.open();

  const json done = bridge.a->read_json(std::chrono::seconds(60));
  EXPECT_EQ(done["_msgId"], "done");
  EXPECT_EQ(done["data"]["success"], true) << done.dump();
  const auto moved = lock_blocks();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["filePath"], "package-lock.json");
  EXPECT_EQ(moved[0]["startLine"], 10'001);
  EXPECT_EQ(moved[0]["endLine"], 20'000);
  EXPECT_EQ(logs.count("complete_intent timing: phase=reanchor_tier_3"), 1u);
  const auto scan = logs.matching("complete_intent timing: phase=content_scan");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_NE(scan[0].find("by_code=1 by_hash=0"), std::string::npos) << scan[0];
}

// When the editor that asked leaves, the search stops and the block goes back as it was.
TEST_F(LargeMovedBlock, TheSearchStopsWhenItsEditorLeaves) {
  logs.hold_at("complete_intent: looking for", scanning);
  send_complete();
  ASSERT_TRUE(scanning.await_reached());
  bridge.a.reset();
  scanning.open();
  ASSERT_TRUE(kit::eventually([&] { return !cloud.requests_for("PATCH", "/v2/intents/i1").empty(); },
                              std::chrono::seconds(60)));
  const auto scan = logs.matching("complete_intent timing: phase=content_scan");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_NE(scan[0].find("stopped: the requester has gone"), std::string::npos) << scan[0];
  const auto kept = lock_blocks();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0] == stored) << kept[0]["filePath"] << ":" << kept[0]["startLine"];
}

// Cutting the commit's blocks out of its files reads and splits them too: that also runs
// without the engine's turn.
TEST_F(LargeMovedBlock, AnotherEditorIsAnsweredWhileTheCommitsBlocksAreCut) {
  logs.hold_at("complete_intent timing: phase=new_block_capture", scanning);
  send_complete();
  ASSERT_TRUE(scanning.await_reached());
  bridge.request_b("project-group", "list");
  scanning.open();
  const json done = bridge.a->read_json(std::chrono::seconds(60));
  EXPECT_EQ(done["data"]["success"], true) << done.dump();
}

// Editor b's request with its data; broadcasts that come before the reply are passed over.
json ask_b(engine_socket::Bridge& bridge, const std::string& domain, const std::string& action, const json& data) {
  bridge.b->send_json({{"domain", domain}, {"action", action}, {"quv", bridge.qb}, {"_msgId", action}, {"data", data}});
  for (;;) {
    const json line = bridge.b->read_json(std::chrono::seconds(20));
    if (line.is_null() || line.value("_msgId", json()) == action) return line;
  }
}

// The user signs out through editor b and bo signs in.
void another_user_signs_in(engine_socket::Bridge& bridge, kit::FakeHttpServer& cloud) {
  cloud.on("POST", "/v2/auth/logout", kit::Reply::json(200, json::object()));
  json bo = cloud_test::auth_reply("access-bo", "refresh-bo", std::chrono::hours(1), "bo@example.com");
  bo["user"]["_id"] = "bo";
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, bo));
  EXPECT_EQ(ask_b(bridge, "auth", "logout", json::object())["data"]["success"], true);
  EXPECT_EQ(ask_b(bridge, "auth", "login", {{"email", "bo@example.com"}, {"password", "pw"}})["data"]["success"], true);
}

// Editor a's reply to the completion; broadcasts before it are passed over.
json completion_reply(engine_socket::Bridge& bridge) {
  json done;
  do {
    done = bridge.a->read_json(std::chrono::seconds(60));
  } while (!done.is_null() && done.value("_msgId", json()) != "done");
  return done;
}

// A reply that reports the completion done. A reply of an ended session may also come as an
// error with no data at all.
bool reports_done(const json& reply) {
  const auto data = reply.find("data");
  return data != reply.end() && data->is_object() && data->value("success", false);
}

// The user signs out, and another signs in, while the blocks are collected without the
// engine's turn: the completion's update is not sent, not queued for whoever is signed in
// next, and not reported as done.
TEST_F(LargeMovedBlock, ASignOutWhileBlocksAreCollectedLeavesNothingForTheNextUser) {
  logs.hold_at("complete_intent: looking for", scanning);
  send_complete();
  ASSERT_TRUE(scanning.await_reached());
  another_user_signs_in(bridge, cloud);
  scanning.open();

  const json done = completion_reply(bridge);
  EXPECT_FALSE(reports_done(done)) << done.dump();
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());
  for (const auto& entry : state->pending_sync->entries()) {
    ADD_FAILURE() << "queued for " << entry.owner << ": " << entry.item.intent_id;
  }
}

// The same while the update itself waits on the cloud service and then fails: no second
// attempt, no queued retry, no success.
TEST_F(LargeMovedBlock, ASignOutWhileTheUpdateIsSentLeavesNothingForTheNextUser) {
  kit::Gate patching;
  const kit::OpenAtEnd opens(patching);
  cloud.on("PATCH", "/v2/intents/i1", [&](const kit::Request&) {
    patching.wait();
    return kit::Reply{503, "busy"};
  });
  send_complete();
  ASSERT_TRUE(patching.await_reached(std::chrono::seconds(60)));
  another_user_signs_in(bridge, cloud);
  patching.open();

  const json done = completion_reply(bridge);
  EXPECT_FALSE(reports_done(done)) << done.dump();
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/i1").size(), 1u);
  EXPECT_TRUE(state->pending_sync->entries().empty());
}

// The file changes while its block is looked for: the block is placed by the text it was
// found in, never at the found lines of the text read before, which hold other code.
TEST_F(LargeMovedBlock, AFileChangedWhileItsBlockIsLookedForGivesNoBlockOfOtherCode) {
  stored["filePath"] = "package-lock.json";  // read for the block's own range first
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", {stored}}}));
  logs.hold_at("complete_intent: looking for", scanning);
  send_complete();
  ASSERT_TRUE(scanning.await_reached());
  std::string shifted;
  for (int i = 0; i < 5'000; ++i) shifted += "  \"new-" + std::to_string(i) + "\": \"2.0.0\",\n";
  repo.write("package-lock.json", shifted + lock_text);
  scanning.open();

  const json done = bridge.a->read_json(std::chrono::seconds(60));
  EXPECT_EQ(done["data"]["success"], true) << done.dump();
  const json sent = cloud.requests_for("PATCH", "/v2/intents/i1").at(0).json();
  for (const auto& block : sent["blocks"]) {
    if (block["startLine"] == 15'001) {
      EXPECT_EQ(block["contentHash"], stored["contentHash"]) << block["endLine"];
    }
  }
  const auto moved = lock_blocks();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["startLine"], 15'001);
}

// The blocks of one file share its lines and its syntax tree: a commit that changes many
// places of a file, and stored blocks found by their symbols in it, parse each text once,
// not once per block; and every block keeps the anchor of its own range.
TEST_F(CompletionOverSocket, TheBlocksOfOneFileParseItOnce) {
  std::string source;
  // Ten lines a function, so that each change is a hunk of its own.
  for (int f = 0; f < 40; ++f) {
    source += "fn f" + std::to_string(f) + "() {\n    let x = " + std::to_string(f) + ";\n" +
              std::string("    // a\n    // b\n    // c\n    // d\n    // e\n    // f\n") + "}\n\n";
  }
  repo.write("src/many.rs", source);
  repo.commit("many functions");
  std::string changed = source;
  for (int f = 0; f < 40; ++f) {
    const std::string before = "let x = " + std::to_string(f) + ";";
    changed.replace(changed.find(before), before.size(), "let x = " + std::to_string(f + 100) + ";");
  }
  repo.write("src/many.rs", changed);
  const std::string sha = repo.commit("change every function");
  // Stored blocks whose lines moved but whose functions are still there.
  json stored = json::array();
  for (int f = 0; f < 10; ++f) {
    auto anchor = quorrel::services::ast::AstService::create_semantic_anchor(changed, "src/many.rs", 10 * f + 2,
                                                                             10 * f + 2);
    ASSERT_TRUE(anchor.ok() && anchor->has_value());
    stored.push_back({{"filePath", "src/many.rs"}, {"startLine", 900 + f}, {"endLine", 900 + f},
                      {"contentHash", "moved"}, {"encrypted", false}, {"headSha", "old"},
                      {"semanticAnchor", support::record::write<quorrel::services::ast::SemanticAnchor, json>(**anchor)}});
  }
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", stored}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));

  kit::LogCapture logs;
  spdlog::set_level(spdlog::level::debug);
  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "done"}, {"intentId", "i1"},
                                          {"commitSha", sha}});
  spdlog::set_level(spdlog::level::info);
  // The commit's 40 hunks (each across two functions, so without an anchor) and the 10 stored
  // blocks, found in their functions.
  EXPECT_EQ(reply["blocksCount"], 50) << reply.dump();
  // The file as committed, for the new blocks, and as it stands, for the stored ones: once each.
  EXPECT_EQ(logs.count("AST: parsed " + std::to_string(changed.size()) + " bytes of Rust"), 2u);
  const json sent = cloud.requests_for("PATCH", "/v2/intents/i1").at(0).json();
  int anchored = 0;
  for (const auto& block : sent["blocks"]) {
    if (block["startLine"] != block["endLine"]) continue;  // a hunk
    ++anchored;
    const int f = (block["startLine"].get<int>() - 2) / 10;
    EXPECT_EQ(block["semanticAnchor"]["symbolName"], "f" + std::to_string(f));
    EXPECT_EQ(block["semanticAnchor"]["offsetFromSymbolStart"], 1);
  }
  EXPECT_EQ(anchored, 10);
}

TEST_F(CompletionOverSocket, BlocksThatCannotBeReadAreNeverOverwritten) {
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(503, {{"error", "down"}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  const json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", ""}, {"intentId", "i1"}});
  EXPECT_EQ(reply["newStatus"], "committed");
  EXPECT_EQ(reply["intentTitle"], "");
  const json body = cloud.requests_for("PATCH", "/v2/intents/i1").at(0).json();
  EXPECT_FALSE(body.contains("blocks")) << body.dump();

  // Superseded sends no blocks of its own on purpose.
  cloud.on("PATCH", "/v2/intents/i2", kit::Reply::json(200, json::object()));
  ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "superseded"}, {"intentId", "i2"}, {"supersededBy", "i3"}});
  const json superseded = cloud.requests_for("PATCH", "/v2/intents/i2").at(0).json();
  EXPECT_EQ(superseded["blocks"], json::array());
  EXPECT_EQ(superseded["supersededBy"], "i3");
  EXPECT_TRUE(cloud.requests_for("GET", "/v2/intents/i2/code-blocks").empty());
}

// A commit's new blocks, when the stored blocks cannot be read, are neither dropped nor sent
// over the stored ones: they wait in the queue and go out merged with them once they can be read.
TEST_F(CompletionOverSocket, NewBlocksWaitForStoredBlocksThatCannotBeRead) {
  repo.write("src/c.rs", "fn c() {}\nfn added() {}\n");
  const std::string sha = repo.commit("grow c");
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(503, {{"error", "down"}}));
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  json reply = ok_data("complete", {{"repoOrigin", kCompletionOrigin}, {"status", "committed"},
                                    {"intentId", "i1"}, {"commitSha", sha}});
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["apiSyncDeferred"], true) << reply.dump();
  EXPECT_EQ(reply["deferredStages"], json::array({"blocks-merge"}));
  EXPECT_EQ(reply["deferredBlockCount"], 1);
  EXPECT_NE(reply.value("deferredError", "").find("503"), std::string::npos) << reply.dump();
  EXPECT_FALSE(cloud.requests_for("PATCH", "/v2/intents/i1").at(0).json().contains("blocks"));

  const auto entries = state->pending_sync->entries();
  ASSERT_EQ(entries.size(), 1u);
  const json waiting = entries[0].item.body["blocks"];
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["filePath"], "src/c.rs");
  EXPECT_EQ(waiting[0]["encrypted"], true);
  // What waits survives a restart as what it is.
  const quorrel::services::api::PendingSyncQueue reread(quorrel::services::api::PendingSyncQueue::default_path());
  ASSERT_EQ(reread.len(), 1u);
  EXPECT_EQ(reread.entries()[0].item.kind, quorrel::services::api::PendingKind::BlocksMerge);

  // Still unreadable: the blocks keep waiting, nothing is written over the stored ones.
  EXPECT_EQ(state->pending_sync->drain_attempt(*state->api).failed, 1u);
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/i1").size(), 1u);

  // Readable again: the new block goes out with the stored ones; a stored block of the same
  // content in the same file gives way to the new one.
  const json other = {{"filePath", "src/a.rs"}, {"startLine", 1}, {"endLine", 1}, {"contentHash", "h-a"}};
  json same = waiting[0];
  same["startLine"] = 7;
  same["encrypted"] = false;
  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply::json(200, {{"blocks", {other, same}}}));
  EXPECT_EQ(state->pending_sync->drain_attempt(*state->api).succeeded, 1u);
  EXPECT_TRUE(state->pending_sync->is_empty());
  const auto gets = cloud.requests_for("GET", "/v2/intents/i1/code-blocks");
  EXPECT_EQ(gets.back().param("origin"), kCompletionOrigin);
  const json merged = cloud.requests_for("PATCH", "/v2/intents/i1").back().json();
  EXPECT_EQ(merged["blocks"], (json{waiting[0], other})) << merged.dump();
  EXPECT_EQ(merged["origin"], kCompletionOrigin);
  EXPECT_FALSE(merged.contains("status")) << "a replay never sets the status again";
}

}  // namespace
