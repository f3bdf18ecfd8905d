// Tests of the syntax tree walk: the nodes the library's own cursor visits, in its order.
#include "quorrel/services/ast/node_walk.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "quorrel/services/ast/fixtures.hpp"
#include "quorrel/services/ast/grammars.hpp"

namespace {

using quorrel::services::ast::semantic_anchor::SourceLanguage;
namespace sa = quorrel::services::ast::semantic_anchor;

// One reported node, with everything a caller reads of it.
struct Event {
  // True on the way into a node, before its children, and false on the way out, after them.
  bool enter = true;
  // The numeric node kind of the grammar, which is also the index into the flag table.
  TSSymbol symbol = 0;
  std::uint32_t start_byte = 0;
  // One past the last byte, as tree-sitter counts it; hence the half-open bracket when an event is
  // printed.
  std::uint32_t end_byte = 0;
  // Rows start at 0 here, unlike the lines of extracted symbols, which start at 1.
  std::uint32_t start_row = 0;
  // Columns count bytes, so a two-byte character earlier on the row moves them by two.
  std::uint32_t start_column = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_column = 0;
  std::string kind;
  bool named = false;
  std::uint32_t child_count = 0;
  std::string name_field;  // start-end of the "name" child, to show field lookups work
  // Compares each field, so comparing two event lists checks the order of the visits as well as
  // every detail of the nodes.
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when it prints a mismatch, so it has to stay
// in the namespace of Event.
void PrintTo(const Event& e, std::ostream* os) {
  *os << (e.enter ? "enter " : "leave ") << e.kind << " [" << e.start_byte << "," << e.end_byte
      << ") " << e.start_row << ":" << e.start_column << "-" << e.end_row << ":" << e.end_column
      << " children " << e.child_count << " name " << e.name_field;
}

// Both walks build their events here, so a difference between two lists comes from the nodes or
// their order. The symbol is passed in rather than read from the node, which lets the value
// reported by the walk itself enter the comparison.
Event event_of(bool enter, TSNode node, TSSymbol symbol, TSFieldId name_field) {
  Event e;
  e.enter = enter;
  e.symbol = symbol;
  e.start_byte = ts_node_start_byte(node);
  e.end_byte = ts_node_end_byte(node);
  e.start_row = ts_node_start_point(node).row;
  e.start_column = ts_node_start_point(node).column;
  e.end_row = ts_node_end_point(node).row;
  e.end_column = ts_node_end_point(node).column;
  e.kind = ts_node_type(node);
  e.named = ts_node_is_named(node);
  e.child_count = ts_node_child_count(node);
  // Field id 0 means that the grammar has no field called name; the string then stays empty.
  if (name_field != 0) {
    const TSNode name = ts_node_child_by_field_id(node, name_field);
    if (!ts_node_is_null(name)) {
      // For "fn good() {}" at the start of a text this gives 3-7.
      e.name_field = std::to_string(ts_node_start_byte(name)) + "-" +
                     std::to_string(ts_node_end_byte(name));
    }
  }
  return e;
}

// What the library's own cursor visits, filtered by the same flags.
void cursor_walk(TSTreeCursor* cursor, const std::vector<std::uint8_t>& flags, TSFieldId name_field,
                 std::vector<Event>& out) {
  const TSNode node = ts_tree_cursor_current_node(cursor);
  const TSSymbol symbol = ts_node_symbol(node);
  // The symbol of a tree-sitter error node is 65535, beyond the table, so it counts as 0: the node
  // is not reported, but its children are still visited.
  const std::uint8_t f = symbol < flags.size() ? flags[symbol] : 0;
  if (f & VELK_WALK_ENTER) out.push_back(event_of(true, node, symbol, name_field));
  if (ts_tree_cursor_goto_first_child(cursor)) {
    do {
      cursor_walk(cursor, flags, name_field, out);
    } while (ts_tree_cursor_goto_next_sibling(cursor));
    // When no sibling is left the cursor still stands on the last child. Without this step the
    // caller would look for the next sibling one level too deep.
    ts_tree_cursor_goto_parent(cursor);
  }
  // For a node without children this follows its enter event directly.
  if (f & VELK_WALK_LEAVE) out.push_back(event_of(false, node, symbol, name_field));
}

std::vector<Event> node_walk(const TSTree* tree, const std::vector<std::uint8_t>& flags,
                             TSFieldId name_field) {
  std::vector<Event> out;
  VelkNodeWalk walk;
  velk_node_walk_init(&walk, tree, flags.data(), static_cast<std::uint32_t>(flags.size()));
  TSNode node;
  TSSymbol symbol = 0;
  for (;;) {
    const VelkWalkEvent event = velk_node_walk_next(&walk, &node, &symbol);
    if (event == VELK_WALK_DONE) break;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the loop is left by the next line, which still reaches the release of the
    // walk.
    EXPECT_NE(event, VELK_WALK_OUT_OF_MEMORY);
    if (event == VELK_WALK_OUT_OF_MEMORY) break;
    EXPECT_EQ(symbol, ts_node_symbol(node));
    out.push_back(event_of(event == VELK_WALK_ENTERED, node, symbol, name_field));
  }
  velk_node_walk_free(&walk);
  return out;
}

struct Source {
  SourceLanguage language;
  std::string text;
};

std::vector<Source> sources() {
  std::vector<Source> all;
  for (const auto& fixture : ast_fixtures::fixtures()) all.push_back({fixture.language, fixture.source});
  // Syntax errors (error and missing nodes), comments between any two tokens, line ends of
  // both kinds, multi-byte text before the nodes, a lone declaration, nothing at all.
  all.push_back({SourceLanguage::Rust, "fn good() {}\nfn broken( {\nfn after() -> u8 { 1 }\n"});
  all.push_back({SourceLanguage::Rust, "impl /* c */ Foo /* d */ { // e\r\n  fn a(&self) {} }\r\n"});
  // Even an empty text parses to a tree with a root node, so the full walk must report something.
  all.push_back({SourceLanguage::Rust, ""});
  all.push_back({SourceLanguage::TypeScript,
                 "export function App() {\n  return <div>{x.map(i => <I k={i} />)}</div>;\n}\n"
                 "class V { /* é */ show(): void {} }\nconst f = async () => { let = ; };\n"});
  all.push_back({SourceLanguage::JavaScript,
                 "const s = `a ${(() => 1)()} b`;\nclass A { #p = 1; get q() { return this.#p } }\n"
                 "var x = function () { function y() {} }\no./* c */p./* d */q;\n"});
  all.push_back({SourceLanguage::Python,
                 "# \xc3\xa9t\xc3\xa9\n@dec\ndef f(a,\n      b):\n    def g(): pass\n  return\n"
                 "class C(\n"});
  all.push_back({SourceLanguage::CSharp,
                 "namespace N { public class C { public int P { get; set; } C() {} void M() {\n"
                 "  int L() => 1; } } record R(int A); enum E { A, B } }\n"});
  all.push_back({SourceLanguage::CSharp, "class { void ("});
  all.push_back({SourceLanguage::GDScript,
                 "extends Node\nvar a = 1 setget set_a\nfunc set_a(v):\n\ta = v\nclass B:\n"
                 "\tfunc f():\n\t\treturn [1, 2,\n"});
  return all;
}

TEST(AstNodeWalk, VisitsWhatTheLibraryVisitsInTheSameOrder) {
  for (const auto& source : sources()) {
    SCOPED_TRACE(std::string(sa::json_name(source.language)) + ": " + source.text.substr(0, 40));
    // Each source is parsed once, and the tree then serves the walks with flag tables as well as
    // the listing of children.
    const TSLanguage* language = quorrel::services::ast::grammar(source.language);
    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, language));
    // The null argument is the old tree of an incremental parse, so the text is parsed from
    // scratch.
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.text.data(),
                                          static_cast<std::uint32_t>(source.text.size()));
    ASSERT_NE(tree, nullptr);
    // The 4 is the length of "name" without a terminator.
    const TSFieldId name_field = ts_language_field_id_for_name(language, "name", 4);
    const std::uint32_t count = ts_language_symbol_count(language);

    // Every node on the way in and out; then a mix where some kinds are reported only on the
    // way in, some only on the way out and some not at all.
    const std::vector<std::uint8_t> all(count, VELK_WALK_ENTER | VELK_WALK_LEAVE);
    std::vector<std::uint8_t> mixed_flags(count);
    // Symbols 4, 5, 6 and 7 get 0, 1, 2 and 3, and so on, which spreads the four combinations over
    // the whole table.
    for (std::uint32_t s = 0; s < count; ++s) mixed_flags[s] = static_cast<std::uint8_t>(s % 4);
    // The list in the loop below needs one pointer type. The address of mixed_flags itself would
    // be a pointer to non-const and would not match that of all.
    const std::vector<std::uint8_t>& mixed = mixed_flags;
    for (const auto* flags : {&all, &mixed}) {
      std::vector<Event> expected;
      TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
      cursor_walk(&cursor, *flags, name_field, expected);
      ts_tree_cursor_delete(&cursor);
      // Only the full table is sure to report something; with the mixed one an empty list could be
      // right.
      if (flags == &all) {
        ASSERT_FALSE(expected.empty());
      }
      EXPECT_EQ(node_walk(tree, *flags, name_field), expected);
    }
    // Nothing asked for, nothing reported.
    EXPECT_TRUE(node_walk(tree, std::vector<std::uint8_t>(count, 0), name_field).empty());

    // The children of every node, one walk reused for all, against indexed child lookups.
    VelkNodeWalk children;
    // No flag table is given, yet each direct child is expected back below, error nodes included.
    velk_node_walk_init(&children, tree, nullptr, 0);
    // A stack of nodes still to check. The order in which they are taken does not matter, since
    // each node's children are compared on their own.
    std::vector<TSNode> pending{ts_tree_root_node(tree)};
    while (!pending.empty()) {
      const TSNode node = pending.back();
      pending.pop_back();
      std::vector<Event> expected;
      for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) {
        const TSNode child = ts_node_child(node, i);
        expected.push_back(event_of(true, child, ts_node_symbol(child), name_field));
        pending.push_back(child);
      }
      std::vector<Event> got;
      // Points the same walk at another node, without a new init or free for each one.
      ASSERT_TRUE(velk_node_walk_children(&children, node));
      TSNode child;
      TSSymbol symbol = 0;
      // Any other result ends the loop, running out of memory included; a list cut short that way
      // fails the comparison below. A leaf gives two empty lists.
      while (velk_node_walk_next(&children, &child, &symbol) == VELK_WALK_ENTERED) {
        EXPECT_EQ(symbol, ts_node_symbol(child));
        got.push_back(event_of(true, child, symbol, name_field));
      }
      ASSERT_EQ(got, expected);
    }
    velk_node_walk_free(&children);
    // Nodes and walks refer to the tree, so it goes only after the last of them has been used.
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}

}  // namespace
