// Tests of semantic anchors: signature hash, enclosing symbol, records, resolving after edits.
#include "quorrel/services/ast/semantic_anchor.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kit/log_capture.hpp"
#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/ast/fixtures.hpp"
#include "support/json.hpp"

namespace {

using quorrel::services::ast::AstService;
using quorrel::services::ast::LineRange;
using quorrel::services::ast::semantic_anchor::SemanticAnchor;
using quorrel::services::ast::semantic_anchor::SourceLanguage;
using quorrel::services::ast::semantic_anchor::SymbolKind;
namespace sa = quorrel::services::ast::semantic_anchor;

// Checks semantic anchors, which tie a line range to the function, method or property around it so
// that the range can be found again once the text has changed. The tests follow the life of an
// anchor: hashing a signature, finding the enclosing symbol, creating the anchor, writing and
// reading its record, and resolving it against edited text. Most line numbers refer to the shared
// fixture texts, which fixture_source fetches by language; it returns a reference into the static
// fixture table and throws if the language has none.
const std::string& fixture_source(SourceLanguage language) {
  for (const auto& f : ast_fixtures::fixtures()) {
    if (f.language == language) return f.source;
  }
  throw std::logic_error("no fixture");
}

TEST(AstSignatureHash, OnlyWordsCount) {
  const std::string base = AstService::hash_signature("fn f(a: u8) -> u8 {");
  // A SHA-256 written as 64 hexadecimal digits.
  EXPECT_EQ(base.size(), 64u);
  // Leading and trailing white space is dropped and any run of it counts as a single gap. Tabs,
  // the no-break space and the line end are all treated as white space.
  EXPECT_EQ(AstService::hash_signature("  fn  f(a:\tu8)\u00a0-> u8 {\r\n"), base);
  EXPECT_NE(AstService::hash_signature("fn f(b: u8) -> u8 {"), base);
  // White space only hashes as the empty text.
  EXPECT_EQ(AstService::hash_signature(" \t\n"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AstContainingSymbol, InnermostFunctionMethodOrProperty) {
  const struct {
    const char* what;
    SourceLanguage language;
    // Both ends are 1-based and included, so the range 11 to 14 still lies inside C::M, which has
    // exactly those lines.
    std::uint32_t start;
    std::uint32_t end;
    std::optional<std::string> symbol;  // fully qualified name
  } cases[] = {
      {"inside a method", SourceLanguage::Python, 8, 8, "A::f"},
      {"inside a nested function", SourceLanguage::Python, 7, 7, "A::g"},
      {"class line, no method", SourceLanguage::Python, 4, 4, std::nullopt},
      {"across two methods", SourceLanguage::Python, 5, 12, std::nullopt},
      {"impl method", SourceLanguage::Rust, 7, 7, "Wrapper<T>::fmt"},
      {"impl line itself", SourceLanguage::Rust, 5, 5, std::nullopt},
      {"class body of TypeScript", SourceLanguage::TypeScript, 5, 5, std::nullopt},
      {"C# property", SourceLanguage::CSharp, 5, 5, "C::P"},
      {"C# local function inside method", SourceLanguage::CSharp, 13, 13, "C::Local"},
      {"C# whole method", SourceLanguage::CSharp, 11, 14, "C::M"},
      {"GDScript property with accessors", SourceLanguage::GDScript, 7, 7, "mana"},
      {"past the end", SourceLanguage::JavaScript, 400, 401, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = AstService::find_containing_symbol(fixture_source(c.language), c.language,
                                                    c.start, c.end);
    ASSERT_TRUE(found.ok()) << c.what;
    if (!c.symbol) {
      EXPECT_FALSE(found->has_value()) << c.what << ": " << (*found)->fully_qualified_name;
      continue;
    }
    ASSERT_TRUE(found->has_value()) << c.what;
    EXPECT_EQ((*found)->fully_qualified_name, *c.symbol) << c.what;
  }

  // Two nested functions with the same span: the outer one, first in the list.
  auto same_span = AstService::find_containing_symbol(
      "function outer() { function inner() {} }\n", SourceLanguage::JavaScript, 1, 1);
  ASSERT_TRUE(same_span.ok() && same_span->has_value());
  EXPECT_EQ((*same_span)->name, "outer");
}

TEST(AstSymbolByName, QualifiedNameFirstThenOwnName) {
  const std::string inner_then_free =
      "class Inner:\n    def m(self):\n        pass\n\ndef m():\n    pass\n";
  const std::string two_classes =
      "class A:\n    def m(self):\n        pass\n\nclass B:\n    def m(self):\n        pass\n";
  const struct {
    const std::string* text;
    const char* name;
    std::optional<std::string> found;  // fully qualified name
    // Tells symbols of the same name apart; the 0 of a case without a result is never compared.
    std::uint32_t line;
  } cases[] = {
      {&inner_then_free, "Inner::m", "Inner::m", 2},
      {&inner_then_free, "m", "m", 5},
      {&two_classes, "m", "A::m", 2},
      {&two_classes, "B", "B", 5},  // any kind matches
      {&two_classes, "b", std::nullopt, 0},
  };
  // Case matters: "B" finds the class, while "b" finds nothing and is still a successful call.
  for (const auto& c : cases) {
    auto found = AstService::find_symbol_by_name(*c.text, SourceLanguage::Python, c.name);
    ASSERT_TRUE(found.ok());
    if (!c.found) {
      EXPECT_FALSE(found->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(found->has_value()) << c.name;
    EXPECT_EQ((*found)->fully_qualified_name, *c.found);
    EXPECT_EQ((*found)->start_line, c.line) << c.name;
  }
}

TEST(AstAnchor, CreatedFromTheEnclosingSymbol) {
  const std::string& rust = fixture_source(SourceLanguage::Rust);
  auto made = AstService::create_semantic_anchor(rust, "src/wrapper.rs", 7, 8);
  ASSERT_TRUE(made.ok() && made->has_value());
  // Refers into the result, so made has to live as long as anchor is used.
  const SemanticAnchor& anchor = **made;
  EXPECT_EQ(anchor.language, SourceLanguage::Rust);
  EXPECT_EQ(anchor.symbol_kind, SymbolKind::Method);
  EXPECT_EQ(anchor.symbol_name, "Wrapper<T>::fmt");
  EXPECT_EQ(anchor.signature_hash,
            AstService::hash_signature("fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {"));
  EXPECT_EQ(anchor.offset_from_symbol_start, 1u);
  // Measured from the symbol's first line; the range ends on the symbol's last line.
  EXPECT_EQ(anchor.offset_from_symbol_end, 2u);
  EXPECT_EQ(anchor.symbol_start_line, 6u);
  EXPECT_EQ(anchor.symbol_end_line, 8u);

  kit::LogCapture logs;
  // The spdlog level is global to the process, hence the return to info at the end of the test.
  spdlog::set_level(spdlog::level::debug);
  const struct {
    const char* path;
    std::uint32_t start;
    std::uint32_t end;
    const char* log;
  } none[] = {
      {"notes.txt", 7, 8, "Unknown language for file: notes.txt, skipping semantic anchor"},
      {"src/wrapper.rs", 1, 2, "No containing symbol found for lines 1-2 in src/wrapper.rs"},
      // An inverted range is anchored nowhere rather than given a wrapped offset.
      {"src/wrapper.rs", 7, 2, "No containing symbol found for lines 7-2 in src/wrapper.rs"},
  };
  // A range that cannot be anchored is a successful call without a value, not an error, and leaves
  // one log message as its trace.
  for (const auto& c : none) {
    auto result = AstService::create_semantic_anchor(rust, c.path, c.start, c.end);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->has_value()) << c.path;
    // The capture is shared by the cases, but each message names its own path or lines, so the
    // exact count is not disturbed by the others.
    EXPECT_EQ(logs.count(c.log), 1u) << c.log;
  }
  spdlog::set_level(spdlog::level::info);
}

TEST(AstAnchor, RoundTripsThroughItsRecord) {
  auto made =
      AstService::create_semantic_anchor(fixture_source(SourceLanguage::CSharp), "Shop.cs", 13, 13);
  ASSERT_TRUE(made.ok() && made->has_value());
  const std::string text = support::json::dump(support::record::write(**made));
  // Pins the stored form: key names, key order, enum values written as words and no blanks. A
  // change to any of these makes new records differ from those already written.
  EXPECT_EQ(text,
            R"({"language":"CSharp","symbolKind":"Function","symbolName":"C::Local","signatureHash":")" +
                AstService::hash_signature("int Local() => x;") +
                R"(","offsetFromSymbolStart":0,"offsetFromSymbolEnd":0,"symbolStartLine":13,"symbolEndLine":13})");
  auto read = sa::read_anchor(text);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, **made);

  // The array form, in key order.
  auto from_array = sa::read_anchor(
      R"(["Python","Property","p","h",1,2,3,4])");
  ASSERT_TRUE(from_array.ok()) << from_array.error().message();
  EXPECT_EQ(from_array->symbol_kind, SymbolKind::Property);
  // The last of the eight positions; the numbers 1 to 4 fill the two offsets and then the two
  // symbol lines.
  EXPECT_EQ(from_array->symbol_end_line, 4u);
}

TEST(AstAnchor, ReadingRefusesBadRecords) {
  // The five fields that stay valid in each object case. Language, kind and the end line are added
  // around them, so a refusal comes from the part that varies.
  const std::string rest =
      R"("symbolName":"f","signatureHash":"h","offsetFromSymbolStart":0,"offsetFromSymbolEnd":1,"symbolStartLine":2)";
  const struct {
    std::string text;
    // Just a piece of the message is compared, usually the offending value or field name, so the
    // wording around it may change.
    const char* error_part;
  } cases[] = {
      {R"({"language":"Rust","symbolKind":"Method",)" + rest + R"(,"symbolEndLine":3,"symbolEndLine":4})",
       "duplicate field `symbolEndLine`"},
      {R"({"language":"Rust","symbolKind":"Method",)" + rest + "}", "missing field `symbolEndLine`"},
      {R"({"language":"Rust","symbolKind":"Method",)" + rest + R"(,"symbolEndLine":4294967296})",
       "4294967296"},
      {R"({"language":"Rust","symbolKind":"Method",)" + rest + R"(,"symbolEndLine":-1})", "-1"},
      {R"({"language":"Rust","symbolKind":"Method",)" + rest + R"(,"symbolEndLine":1.5})", "1.5"},
      {R"({"language":"C#","symbolKind":"Method",)" + rest + R"(,"symbolEndLine":3})", "C#"},
      {R"({"language":"Rust","symbolKind":"method",)" + rest + R"(,"symbolEndLine":3})", "method"},
      {R"(["Rust","Method","f","h",0,1,2])", "invalid length 7"},
      {R"("Rust")", "invalid type"},
  };
  // The end line must be a whole number from 0 to 4294967295, so 4294967296, -1 and 1.5 are
  // refused. Enum words match exactly: "method" is no kind, and "C#" is a display name rather than
  // a record value. A repeated or missing field and an array with seven entries instead of eight
  // fail as well.
  for (const auto& c : cases) {
    auto read = sa::read_anchor(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_NE(read.error().message().find(c.error_part), std::string::npos)
        << c.text << " -> " << read.error().message();
  }
  // Other keys are ignored, and the largest u32 is accepted.
  auto ok = sa::read_anchor(R"({"language":"Rust","symbolKind":"Module","extra":[1],)" + rest +
                            R"(,"symbolEndLine":4294967295})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->symbol_end_line, 4294967295u);
}

TEST(AstAnchor, ResolvesTheBlockAfterTheFileChanged) {
  const std::string before =
      "import os\n"
      "\n"
      "class Store:\n"
      "    def save(self, item):\n"
      "        path = os.path.join('a', item)\n"
      "        with open(path, 'w') as f:\n"
      "            f.write(item)\n"
      "        return path\n";
  auto made = AstService::create_semantic_anchor(before, "store.py", 5, 7);
  ASSERT_TRUE(made.ok() && made->has_value());
  EXPECT_EQ((*made)->symbol_name, "Store::save");
  // Adding the offsets to the current first line, 4, gives 5 and 7, both included.
  EXPECT_EQ(AstService::resolve_semantic_anchor(before, **made), (LineRange{5, 7}));

  // Forty lines inserted above the class: the block moves with its method.
  std::string moved = "import os\n";
  for (int i = 0; i < 40; ++i) moved += "# filler " + std::to_string(i) + "\n";
  moved += before.substr(std::string("import os\n").size());
  EXPECT_EQ(AstService::resolve_semantic_anchor(moved, **made), (LineRange{45, 47}));

  // The stored anchor, read back from its text, resolves the same way.
  auto stored = sa::read_anchor(support::json::dump(support::record::write(**made)));
  // Dereferenced below, so a failed read must end the test here.
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(AstService::resolve_semantic_anchor(moved, *stored), (LineRange{45, 47}));

  // White space in the signature does not matter; a renamed parameter does.
  std::string respaced = moved;
  // The 21 is the length of the text searched for, so exactly the old signature is replaced and
  // the line numbers stay the same.
  respaced.replace(respaced.find("def save(self, item):"), 21, "def  save(self,   item):");
  EXPECT_EQ(AstService::resolve_semantic_anchor(respaced, **made), (LineRange{45, 47}));
  std::string renamed = moved;
  renamed.replace(renamed.find("def save(self, item):"), 21, "def save(self, thing):");
  // The symbol is still found by name, but its signature hash differs. Resolving then gives no
  // range rather than one inside a method that may have changed its meaning.
  EXPECT_EQ(AstService::resolve_semantic_anchor(renamed, **made), std::nullopt);

  // Gone symbol, and offsets that would give an empty or wrapped range.
  EXPECT_EQ(AstService::resolve_semantic_anchor("import os\n", **made), std::nullopt);
  SemanticAnchor inverted = **made;
  inverted.offset_from_symbol_start = 3;
  inverted.offset_from_symbol_end = 1;
  EXPECT_EQ(AstService::resolve_semantic_anchor(before, inverted), std::nullopt);
  SemanticAnchor huge = **made;
  huge.offset_from_symbol_end = 4294967295u;
  // In 32 bits 4 + 4294967295 wraps round to 3, which must not come back as an end line.
  EXPECT_EQ(AstService::resolve_semantic_anchor(before, huge), std::nullopt);
}

}  // namespace
