// Tests of symbol extraction: grammars, languages by extension, signatures, broken code.
#include "quorrel/services/ast/ast_service.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorrel/services/ast/fixtures.hpp"
#include "quorrel/services/ast/grammars.hpp"

namespace {

using quorrel::services::ast::AstService;
using quorrel::services::ast::semantic_anchor::ParsedSymbol;
using quorrel::services::ast::semantic_anchor::SourceLanguage;
using quorrel::services::ast::semantic_anchor::SymbolKind;
namespace sa = quorrel::services::ast::semantic_anchor;

// Feeds source text to AstService::extract_symbols and checks the list of ParsedSymbol it returns:
// kinds, names, line and byte ranges, signatures and order. The text comes either from the shared
// fixtures, compared entry by entry, or from short strings written for one rule, such as the
// 200-byte cut. The extract helper reports a failed result as a test failure and then yields an
// empty list, so a caller that goes on to index must first assert the size. Separate tests cover
// the loading of grammars and the step from path to extension to language that picks the parser.
std::vector<ParsedSymbol> extract(const std::string& text, SourceLanguage language) {
  auto symbols = AstService::extract_symbols(text, language);
  EXPECT_TRUE(symbols.ok()) << symbols.error().chain();
  return symbols.ok() ? *symbols : std::vector<ParsedSymbol>{};
}

// Keeps order and duplicates, so comparing the result with a literal list checks number, order and
// qualification of the symbols at once.
std::vector<std::string> qualified_names(const std::vector<ParsedSymbol>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) out.push_back(s.fully_qualified_name);
  return out;
}

TEST(AstGrammars, EveryGrammarLoads) {
  auto checked = quorrel::services::ast::check_grammars();
  EXPECT_TRUE(checked.ok()) << checked.error().message();
}

TEST(AstLanguages, ExtensionsChooseTheLanguage) {
  const struct {
    const char* path;
    const char* extension;
    SourceLanguage language;
  } cases[] = {
      {"src/main.rs", "rs", SourceLanguage::Rust},
      {"App.TSX", "TSX", SourceLanguage::TypeScript},
      {"types/index.d.ts", "ts", SourceLanguage::TypeScript},
      {"a.js", "js", SourceLanguage::JavaScript},
      {"a.JSX", "JSX", SourceLanguage::JavaScript},
      {"a.mjs", "mjs", SourceLanguage::JavaScript},
      {"a.cjs", "cjs", SourceLanguage::JavaScript},
      {"tool.py", "py", SourceLanguage::Python},
      {"stubs.pyi", "pyi", SourceLanguage::Python},
      {"Program.cs", "cs", SourceLanguage::CSharp},
      {"player.Gd", "Gd", SourceLanguage::GDScript},
      {"notes.txt", "txt", SourceLanguage::Unknown},
      {"Makefile", "", SourceLanguage::Unknown},
      {".bashrc", "", SourceLanguage::Unknown},
      {"dir.rs/README", "", SourceLanguage::Unknown},
      {"trailing.", "", SourceLanguage::Unknown},
      {"bad.\xff\xfe", "", SourceLanguage::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sa::path_extension(c.path), c.extension) << c.path;
    // path_extension keeps the letter case and from_extension ignores it: App.TSX yields TSX,
    // which still maps to TypeScript.
    EXPECT_EQ(sa::from_extension(sa::path_extension(c.path)), c.language) << c.path;
  }
  // The two spellings are not interchangeable. Anchor records hold the json_name form, and reading
  // one that says C# is refused.
  EXPECT_EQ(sa::display_name(SourceLanguage::CSharp), "C#");
  EXPECT_EQ(sa::json_name(SourceLanguage::CSharp), "CSharp");
}

TEST(AstExtract, EachLanguageFixtureGivesItsSymbols) {
  for (const auto& fixture : ast_fixtures::fixtures()) {
    SCOPED_TRACE(fixture.file_name);
    EXPECT_EQ(sa::from_extension(sa::path_extension(fixture.file_name)), fixture.language);
    const auto symbols = extract(fixture.source, fixture.language);
    // Stops the test before the loop below could index past the shorter list, and prints the names
    // found. It also proves that nothing extra was extracted.
    ASSERT_EQ(symbols.size(), fixture.symbols.size()) << testing::PrintToString(qualified_names(symbols));
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      const auto& got = symbols[i];
      // Pairing by index makes the order part of the contract: a container or outer function comes
      // before what it holds, as main does before nested.
      const auto& want = fixture.symbols[i];
      EXPECT_EQ(got.kind, want.kind) << want.fully_qualified_name;
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.fully_qualified_name, want.fully_qualified_name);
      EXPECT_EQ(got.start_line, want.start_line) << want.fully_qualified_name;
      EXPECT_EQ(got.end_line, want.end_line) << want.fully_qualified_name;
      EXPECT_EQ(got.signature, want.signature);
      // Bytes and lines describe the same declaration.
      ASSERT_LE(got.end_byte, fixture.source.size());
      const std::string head = fixture.source.substr(got.start_byte, got.end_byte - got.start_byte);
      EXPECT_EQ(std::count(fixture.source.begin(), fixture.source.begin() + got.start_byte, '\n') + 1,
                got.start_line);
      // Position 0 means that the byte range begins exactly with the signature, so neither
      // indentation nor a leading export or decorator belongs to it.
      EXPECT_EQ(head.find(want.signature), 0u) << head;
    }
  }
}

// An empty list is a successful result here, which lets callers tell a text without symbols from a
// failed extraction.
TEST(AstExtract, NothingToFindIsNoError) {
  const struct {
    SourceLanguage language;
    const char* text;
  } cases[] = {
      {SourceLanguage::Rust, ""},
      {SourceLanguage::Rust, "// only a comment\n/* and another */\n"},
      {SourceLanguage::TypeScript, "// nothing\n"},
      {SourceLanguage::JavaScript, ""},
      {SourceLanguage::Python, "# nothing here\n"},
      {SourceLanguage::CSharp, "// nothing\n"},
      {SourceLanguage::GDScript, "# nothing\n"},
      // No parser at all for an unknown language, whatever the text holds.
      {SourceLanguage::Unknown, "fn main() {}\n"},
  };
  for (const auto& c : cases) {
    auto symbols = AstService::extract_symbols(c.text, c.language);
    ASSERT_TRUE(symbols.ok()) << sa::json_name(c.language);
    EXPECT_TRUE(symbols->empty()) << sa::json_name(c.language);
  }
}

TEST(AstExtract, SignatureIsTheFirstLineOrTheFirst200BytesOfOneLine) {
  // One line: cut at 200 bytes, here in the middle of a two-byte character.
  const std::string prefix = "function long() { return \"";
  // The prefix has 26 bytes, so 173 x's bring the text to 199. Byte 200 is then the first half of
  // the two-byte character and its second half falls beyond the cut.
  std::string body(200 - prefix.size() - 1, 'x');
  const std::string one_line = prefix + body + "\xc3\xa9\xc3\xa9\"; }\n";
  auto symbols = extract(one_line, SourceLanguage::JavaScript);
  ASSERT_EQ(symbols.size(), 1u);
  // The split character becomes U+FFFD, three bytes long, so the signature ends up with 202 bytes
  // although the cut was made at 200.
  EXPECT_EQ(symbols[0].signature, prefix + body + "\xef\xbf\xbd");

  // Several lines: the whole first line however long, without its carriage return.
  const std::string params(300, 'p');
  const std::string multi = "def f(" + params + "):  \r\n    return 1\n";
  symbols = extract(multi, SourceLanguage::Python);
  ASSERT_EQ(symbols.size(), 1u);
  // These 308 bytes pass the 200-byte limit uncut, because the declaration goes on to a second
  // line. The two blanks before the carriage return are trimmed too.
  EXPECT_EQ(symbols[0].signature, "def f(" + params + "):");
}

TEST(AstExtract, TypeScriptGrammarWalksJsxAndKeepsGoingPastSyntaxErrors) {
  // A .TSX file is parsed with the TypeScript dialect; the JSX parses badly, yet the
  // functions and methods around it are still found.
  const std::string tsx = R"(export function App() {
  return <div className="a">{items.map(i => <Item key={i} />)}</div>;
}

class View {
  show(): void {}
}
)";
  const auto symbols = extract(tsx, sa::from_extension("TSX"));
  // The arrow function passed to map inside the JSX must not appear, since the whole list is
  // compared.
  EXPECT_EQ(qualified_names(symbols), (std::vector<std::string>{"App", "View::show"}));

  // Broken code: the walk takes whatever nodes the tree holds.
  const std::string broken = "fn good() {}\nfn broken( {\nfn after() -> u8 { 1 }\n";
  const auto rust = extract(broken, SourceLanguage::Rust);
  // Only the first symbol is pinned down, as what follows the broken line depends on how the
  // parser recovers.
  ASSERT_FALSE(rust.empty());
  EXPECT_EQ(rust.front().fully_qualified_name, "good");
}

TEST(AstExtract, DeepNestingDoesNotExhaustTheStack) {
  std::string text = "x = ";
  // A walk that called itself once per level would need 100000 frames here.
  constexpr int depth = 100000;
  text.append(depth, '[');
  text.append(depth, ']');
  text += "\nfunction last() {}\n";
  const auto symbols = extract(text, SourceLanguage::JavaScript);
  // The function stands after the nested arrays, so finding it shows that the walk came all the
  // way back out of them.
  EXPECT_EQ(qualified_names(symbols), (std::vector<std::string>{"last"}));
}

// Symbols are not merged by name; only the container prefix tells the two methods apart.
TEST(AstExtract, SameNameInTwoContainersIsListedTwiceInSourceOrder) {
  const std::string text = "class A:\n    def m(self): pass\n\nclass B:\n    def m(self): pass\n";
  const auto symbols = extract(text, SourceLanguage::Python);
  EXPECT_EQ(qualified_names(symbols), (std::vector<std::string>{"A", "A::m", "B", "B::m"}));
}

// A namespace is no container: it yields no symbol of its own, adds no N:: prefix and does not
// turn M into a method.
TEST(AstExtract, CSharpMethodOutsideAnyTypeIsAFunction) {
  const auto symbols = extract("namespace N { void M() {} }\n", SourceLanguage::CSharp);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].kind, SymbolKind::Function);
  EXPECT_EQ(symbols[0].fully_qualified_name, "M");
}

}  // namespace
