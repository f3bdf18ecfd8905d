// The edit guard's cloud-facing pieces against a fake cloud: the completion lock, the
// collision query, and the local re-anchoring of intent blocks.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/log_capture.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/intents/code_blocks.hpp"
#include "quorrel/services/intents/completion_lock.hpp"
#include "quorrel/services/pre_edit_check/collision_query.hpp"
#include "support/text.hpp"

namespace {

using nlohmann::json;
using cloud_test::CloudTest;
namespace lock = quorrel::services::intents::completion_lock;
namespace cq = quorrel::services::pre_edit_check::collision_query;

class CompletionLockTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
  }
  // Counts every release since the test began, so callers take the number before and compare the
  // difference.
  std::size_t releases() const { return cloud.requests_for("DELETE", "/v2/repos/lock").size(); }
};

TEST_F(CompletionLockTest, GrantedBusyMalformedAndUnreachable) {
  struct Case {
    const char* name;
    kit::Reply reply;
    bool busy;
    std::string held_by;
    std::vector<std::string> files;
  } cases[] = {
      {"granted", kit::Reply::json(200, {{"acquired", true}}), false, "", {}},
      {"busy", kit::Reply::json(200, {{"acquired", false}, {"heldBy", "bo"}, {"conflictingFiles", {"a", 1, "b"}}}),
       true, "bo", {"a", "b"}},
      {"busy without holder", kit::Reply::json(200, {{"acquired", false}}), true, "", {}},
      // Only an explicit refusal is busy: a reply that says nothing of the lock (an older
      // cloud, a proxy) lets the work go on, as an unreachable lock service does.
      {"no acquired", kit::Reply::json(200, json::object()), false, "", {}},
      {"acquired as text", kit::Reply::json(200, {{"acquired", "yes"}}), false, "", {}},
      {"acquired null", kit::Reply::json(200, {{"acquired", nullptr}}), false, "", {}},
      {"not an object", kit::Reply::json(200, json::array()), false, "", {}},
  };
  for (const auto& c : cases) {
    cloud.on("POST", "/v2/repos/lock", c.reply);
    cloud.on("DELETE", "/v2/repos/lock", kit::Reply::json(200, json::object()));
    // Taken before the block because the guard is released when it is destroyed at the block's
    // closing brace; inside the block the release would not have been sent yet.
    const std::size_t before = releases();
    {
      auto got = lock::CompletionLockGuard::acquire_with(api, "git@h:o/r", "i 1", {}, std::nullopt);
      auto* busy = std::get_if<lock::CompletionLockBusy>(&got);
      // An ASSERT, since the variant must hold the expected alternative before its fields mean
      // anything.
      ASSERT_EQ(busy != nullptr, c.busy) << c.name;
      if (busy) {
        EXPECT_EQ(busy->held_by, c.held_by) << c.name;
        // The reply lists "a", 1 and "b"; the number is skipped and the names around it are kept.
        EXPECT_EQ(busy->conflicting_files, c.files) << c.name;
      }
    }
    // A refused lock is not ours to release. Any other reply with status 200 leads to one release,
    // even when it did not say that the lock was acquired.
    EXPECT_EQ(releases() - before, c.busy ? 0u : 1u) << c.name;
  }
  // The first request comes from the "granted" case, which gave no files and no snapshot, so the
  // body has neither key.
  const auto body = cloud.requests_for("POST", "/v2/repos/lock").at(0).json();
  EXPECT_EQ(body, json({{"origin", "git@h:o/r"}, {"intentId", "i 1"}, {"ttlSeconds", 300}}));
  const auto release = cloud.requests_for("DELETE", "/v2/repos/lock").at(0);
  // Both values are percent-encoded: "@" becomes %40, ":" %3A, "/" %2F, and the space %20 instead
  // of a plus sign.
  EXPECT_EQ(release.target, "/v2/repos/lock?origin=git%40h%3Ao%2Fr&intentId=i%201");

  // Unreachable: local-only, logged, and nothing to release.
  cloud.on("POST", "/v2/repos/lock", kit::Reply::json(503, {{"message", "down"}}));
  // Must exist before the lock is asked for, or the log line would be missed.
  kit::LogCapture logs;
  const std::size_t before = releases();
  {
    auto got = lock::CompletionLockGuard::acquire_with(api, "o", "i", {"a.rs"}, std::string("abc"));
    ASSERT_TRUE(std::holds_alternative<lock::CompletionLockGuard>(got));
    // The caller still gets a guard and can go on, but it holds no lock, so its destruction sends
    // no DELETE.
    EXPECT_FALSE(std::get<lock::CompletionLockGuard>(got).held());
  }
  EXPECT_EQ(releases(), before);
  EXPECT_EQ(logs.count("completion lock: acquire failed for intent=i ("), 1u);
  // back() is the latest request. With files and a snapshot given, both optional keys now appear.
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/lock").back().json(),
            json({{"origin", "o"}, {"intentId", "i"}, {"ttlSeconds", 300}, {"filepaths", {"a.rs"}},
                  {"snapshotRef", "abc"}}));
}

TEST_F(CompletionLockTest, CollisionQueryEncodesAndSkipsUnreadableElements) {
  // Empty sha and aid values are left out of the query, not sent as empty parameters. The slash
  // and the space in the path are encoded.
  EXPECT_EQ(cq::collisions_path("o", "src/my file.rs", 3, 9, std::string(""), std::string("")),
            "/repos/collisions?origin=o&fpath=src%2Fmy%20file.rs&startLine=3&endLine=9");
  EXPECT_EQ(cq::collisions_path("o", "f", 1, 2, std::string("ab"), std::string("a/1")),
            "/repos/collisions?origin=o&fpath=f&startLine=1&endLine=2&sha=ab&aid=a%2F1");

  // The second element has no uid, and the third has a line number of 4294967296, one more than 32
  // bits can hold; both are skipped. An empty list of ranges is valid, so u1 and u3 remain.
  cloud.on("GET", "/v2/repos/collisions",
           kit::Reply::json(200, {{"collisions",
                                   {{{"uid", "u1"}, {"sha", "s"}, {"ranges", {{1, 2}}}},
                                    {{"sha", "s"}, {"ranges", {{1, 2}}}},
                                    {{"uid", "u2"}, {"sha", "s"}, {"ranges", {{4294967296LL, 1}}}},
                                    {{"uid", "u3"}, {"sha", "s"}, {"ranges", json::array()}, {"isAgent", true},
                                     {"label", "bot"}}}}}));
  auto got = cq::query_collisions(*api, "o", "f", 1, 2, std::nullopt, std::nullopt);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0).uid, "u1");
  // A missing isAgent reads as false.
  EXPECT_FALSE(got->at(0).is_agent);
  EXPECT_EQ(got->at(1).label, "bot");

  cloud.on("GET", "/v2/repos/collisions", kit::Reply::json(500, {{"message", "x"}}));
  // A failed request is an error, so the caller can tell it from an empty list of collisions.
  EXPECT_FALSE(cq::query_collisions(*api, "o", "f", 1, 2, std::nullopt, std::nullopt).ok());
}

TEST(CodeBlocks, HashExtractionAndLocalReanchoring) {
  namespace cb = quorrel::services::intents::code_blocks;
  // Line endings, indentation, trailing spaces and the final line break do not affect the hash. A
  // blank line between two others does, as the next check shows.
  EXPECT_EQ(cb::sha256_normalized_bytes("a\r\n  b  \n"), cb::sha256_normalized_bytes("a\nb"));
  EXPECT_NE(cb::sha256_normalized_bytes("a\n\nb"), cb::sha256_normalized_bytes("a\nb"));
  // Lines count from 1, so a start of 0 gives an empty hash, as does a range that runs backwards.
  // An end past the last line is cut to it: 2 to 9 gives "b".
  EXPECT_EQ(cb::extract_content_and_hash("a\nb\n", 0, 1).hash, "");
  EXPECT_EQ(cb::extract_content_and_hash("a\nb\n", 2, 9).content, "b");
  EXPECT_EQ(cb::extract_content_and_hash("a\nb\n", 2, 1).hash, "");
  EXPECT_EQ(cb::extract_content_and_hash(std::string(200, 'x') + "\xC3\xA9", 1, 1).snippet.size(), 150u);
  std::string accents;
  // 160 letters of two bytes each make 320 bytes. The snippet keeps 150 characters, which are 300
  // bytes, and no letter is cut in half.
  for (int i = 0; i < 160; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(cb::extract_content_and_hash(accents, 1, 1).snippet, accents.substr(0, 300));

  kit::TempHome home;
  const auto root = home.path() / "repo";
  std::filesystem::create_directories(root / "src");
  const std::string before = "fn keep() {}\n\nfn work(a: u32) -> u32 {\n    let b = a + 1;\n    b * 2\n}\n";
  std::ofstream(root / "src/lib.rs") << before;
  auto anchor = quorrel::services::ast::AstService::create_semantic_anchor(before, "src/lib.rs", 4, 5);
  ASSERT_TRUE(anchor.ok() && anchor->has_value());

  quorrel::services::intents::intent_types::ApiBlock block;
  block.file_path = "src/lib.rs";
  block.start_line = 4;
  block.end_line = 5;
  block.content_hash = support::text::content_hash("    let b = a + 1;\n    b * 2");
  block.semantic_anchor = **anchor;

  auto same = cb::try_reanchor_block_local(block, root);
  ASSERT_TRUE(same);
  // The file has not changed, so the block stays where it was.
  EXPECT_EQ(same->start_line, 4u);

  // Lines moved down and changed: the anchor follows the function.
  std::ofstream(root / "src/lib.rs") << "// header\n// more\n" << "fn keep() {}\n\nfn work(a: u32) -> u32 {\n"
                                     << "    let b = a + 2;\n    b * 3\n}\n";
  auto moved = cb::try_reanchor_block_local(block, root);
  ASSERT_TRUE(moved);
  // Two header lines move the statements from 4 and 5 to 6 and 7. Their text changed as well, so
  // the stored content hash cannot find them and the anchor has to.
  EXPECT_EQ(moved->start_line, 6u);
  EXPECT_EQ(moved->end_line, 7u);

  // A changed signature breaks the anchor; without an anchor nothing is found.
  std::ofstream(root / "src/lib.rs") << "fn work(a: u64) -> u32 {\n    1\n}\n";
  EXPECT_FALSE(cb::try_reanchor_block_local(block, root));
  // The block still carries its anchor, but its path climbs out of the repository root, and the
  // result is empty.
  block.file_path = "../outside.rs";
  EXPECT_FALSE(cb::try_reanchor_block_local(block, root));
}

}  // namespace
