// The block objects of a completion update: code cut from the file text, encrypted or left
// out, and the semantic anchor of the range.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/intents/completion/blocks.hpp"
#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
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

}  // namespace
