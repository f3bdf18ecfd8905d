// Symbol extraction from syntax trees per language, and semantic anchor creation.
#include "quorrel/services/ast/ast_service.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <spdlog/spdlog.h>
#include <tree_sitter/api.h>

#include "quorrel/services/ast/grammars.hpp"
#include "quorrel/services/ast/node_walk.h"
#include "support/crypto.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::ast {

namespace {

// What a node of a given kind means in a language. Looked up by symbol id, so the walk never
// compares kind names.
enum class Role : std::uint8_t {
  none,
  function_by_parent,  // Method inside a container, else Function
  function,
  method,
  class_,
  // Named by its "type" field. The same node is also a container, so functions inside the block
  // get that type as their parent.
  impl,
  property,
  arrow_declaration,  // const/let/var that may hold an arrow function
  gd_variable,        // a property only with a setget clause
};

// A container names the parent of the symbols below it: by its "name" field, or (a Rust impl
// block) by its "type" field.
enum class Container : std::uint8_t { none, by_name, by_type };

// What the walk needs to know about one grammar. The three vectors have one entry for each symbol
// id of that grammar, so a TSSymbol from its trees indexes them directly.
struct LanguageTables {
  const TSLanguage* language = nullptr;
  std::vector<Role> roles;            // by symbol id
  std::vector<Container> containers;  // by symbol id
  std::vector<std::uint8_t> walk_flags;  // by symbol id: which nodes the walk stops at
  // For all three field ids, 0 means that the grammar has no field of that name.
  TSFieldId name_field = 0;
  TSFieldId type_field = 0;
  TSFieldId value_field = 0;
};

// Runs only while the tables are built. A kind that matches no test leaves the switch and gets
// Role::none, so the walk records no symbol for it.
Role role_of(SourceLanguage language, std::string_view kind) {
  switch (language) {
    case SourceLanguage::Rust:
      if (kind == "function_item") return Role::function_by_parent;
      if (kind == "impl_item") return Role::impl;
      break;
    case SourceLanguage::TypeScript:
    case SourceLanguage::JavaScript:
      if (kind == "function_declaration") return Role::function;
      if (kind == "method_definition") return Role::method;
      if (kind == "lexical_declaration" || kind == "variable_declaration") {
        return Role::arrow_declaration;
      }
      break;
    case SourceLanguage::Python:
    case SourceLanguage::GDScript:
      if (kind == "function_definition") return Role::function_by_parent;
      if (kind == "class_definition") return Role::class_;
      // Python shares this case, so the language is tested again to keep the setget rule to
      // GDScript.
      if (language == SourceLanguage::GDScript && kind == "variable_statement") {
        return Role::gd_variable;
      }
      break;
    case SourceLanguage::CSharp:
      if (kind == "class_declaration" || kind == "struct_declaration" ||
          kind == "record_declaration" || kind == "interface_declaration") {
        return Role::class_;
      }
      if (kind == "method_declaration") return Role::function_by_parent;
      if (kind == "constructor_declaration") return Role::method;
      if (kind == "local_function_statement") return Role::function;
      if (kind == "property_declaration") return Role::property;
      break;
    case SourceLanguage::Unknown: break;
  }
  return Role::none;
}

// Apart from the Rust test, this goes by kind name alone and is independent of role_of. A
// TypeScript class_declaration is therefore a container without a role: a method run in class Job
// is listed as Job::run, but Job itself is not listed.
Container container_of(SourceLanguage language, std::string_view kind) {
  if (language == SourceLanguage::Rust && kind == "impl_item") return Container::by_type;
  if (kind == "class_declaration" || kind == "class_definition" || kind == "struct_declaration" ||
      kind == "record_declaration" || kind == "interface_declaration") {
    return Container::by_name;
  }
  return Container::none;
}

// The length is passed along because a string_view need not end in a null byte. An unknown name
// gives 0.
TSFieldId field_id(const TSLanguage* lang, std::string_view name) {
  return ts_language_field_id_for_name(lang, name.data(), static_cast<std::uint32_t>(name.size()));
}

LanguageTables build_tables(SourceLanguage language) {
  LanguageTables t;
  t.language = grammar(language);
  // A language without a grammar keeps empty vectors, so no symbol id may be looked up in its
  // tables.
  if (t.language == nullptr) return t;
  const std::uint32_t count = ts_language_symbol_count(t.language);
  t.roles.assign(count, Role::none);
  t.containers.assign(count, Container::none);
  t.walk_flags.assign(count, 0);
  // Goes over ids and not names, because a grammar can give several ids the same kind name and
  // each of them must be marked.
  for (std::uint32_t s = 0; s < count; ++s) {
    const auto symbol = static_cast<TSSymbol>(s);
    // Only named node kinds count. Keyword and punctuation tokens keep the empty entries assigned
    // above.
    if (ts_language_symbol_type(t.language, symbol) != TSSymbolTypeRegular) continue;
    const char* name = ts_language_symbol_name(t.language, symbol);
    if (name == nullptr) continue;
    t.roles[s] = role_of(language, name);
    t.containers[s] = container_of(language, name);
    if (t.roles[s] != Role::none) t.walk_flags[s] |= VELK_WALK_ENTER;
    // A container also needs the leave event, as that is when the walk drops its parent name. A
    // plain function is only entered.
    if (t.containers[s] != Container::none) t.walk_flags[s] |= VELK_WALK_ENTER | VELK_WALK_LEAVE;
  }
  t.name_field = field_id(t.language, "name");
  t.type_field = field_id(t.language, "type");
  t.value_field = field_id(t.language, "value");
  return t;
}

// Builds the tables of all languages on the first call; initialization of a local static is
// thread-safe. The enum value is the index and is not checked, so a new SourceLanguage value needs
// a larger array. The reference stays valid, which lets Extractor keep it.
const LanguageTables& tables(SourceLanguage language) {
  static const std::array<LanguageTables, 7> all = [] {
    std::array<LanguageTables, 7> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = build_tables(static_cast<SourceLanguage>(i));
    return out;
  }();
  return all[static_cast<std::size_t>(language)];
}

std::string_view set_language_name(SourceLanguage language) {
  return language == SourceLanguage::CSharp ? "C#" : ast::semantic_anchor::json_name(language);
}

// Lets unique_ptr free the parser on every way out of extract_symbols, including an exception from
// the walk.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
// Ties the walk's memory to a scope, so it is also freed when Extractor::walk throws. Copying is
// deleted because two guards would free the same walk.
struct WalkGuard {
  VelkNodeWalk walk;
  WalkGuard(const TSTree* tree, const std::vector<std::uint8_t>& flags) {
    velk_node_walk_init(&walk, tree, flags.data(), static_cast<std::uint32_t>(flags.size()));
  }
  ~WalkGuard() { velk_node_walk_free(&walk); }
  WalkGuard(const WalkGuard&) = delete;
  WalkGuard& operator=(const WalkGuard&) = delete;
};

// The walk over one parsed text. Names are kept as byte ranges of the text while the tree is
// walked; the symbols and their texts are made after the walk, into a list allocated once at
// its final size. A list grown by copies frees large blocks, and each such free makes the
// allocator merge and give back the heap that the next parse then has to fault in again.
class Extractor {
 public:
  // Keeps only a view of the text, which must outlive the extractor. Call walk before symbols,
  // since the latter turns what the walk recorded into the result.
  Extractor(std::string_view content, SourceLanguage language)
      : content_(content), t_(tables(language)) {}

  void walk(const TSTree* tree) {
    // The parent name (an index into names_, or -1 for none) inside each open container. The
    // walk keeps its own stack, so deep nesting costs heap, not thread stack.
    std::vector<std::int32_t> parents{-1};
    WalkGuard guard(tree, t_.walk_flags);
    // A second walk for looking at the children of a single declaration, so that the main walk
    // keeps its place.
    WalkGuard children(tree, t_.walk_flags);
    children_ = &children.walk;
    TSNode node;
    TSSymbol symbol = 0;
    for (;;) {
      switch (velk_node_walk_next(&guard.walk, &node, &symbol)) {
        case VELK_WALK_ENTERED: {
          // Read before the node's own name is pushed, so a nested class gets the outer class as
          // parent and not itself. Only the nearest container counts: with class B in class A, the
          // symbols are A::B and, for a method m of B, B::m.
          const std::int32_t parent = parents.back();
          if (const Role role = t_.roles[symbol]; role != Role::none) {
            add_symbol(node, role, parent);
          }
          if (const Container container = t_.containers[symbol]; container != Container::none) {
            // Pushed even when the container has no name, in which case the outer parent is
            // repeated. Each leave event pops one entry, so a skipped push would shift the parents
            // of everything that follows.
            parents.push_back(container_name(node, container, parent));
          }
          break;
        }
        // Only containers have the leave flag, so this matches one push and the initial -1 stays
        // at the bottom.
        case VELK_WALK_LEFT: parents.pop_back(); break;
        case VELK_WALK_DONE: children_ = nullptr; return;
        case VELK_WALK_OUT_OF_MEMORY: throw std::bad_alloc();
      }
    }
  }

  // The symbols the walk found; reads only the text.
  std::vector<ParsedSymbol> symbols() const {
    std::vector<std::string> parent_names(names_.size());
    // Kept apart from the names, because an empty name could not be told from one that is not
    // decoded yet. Each parent is decoded once, however many symbols share it.
    std::vector<bool> decoded(names_.size(), false);
    std::vector<ParsedSymbol> out;
    out.reserve(found_.size());
    for (const Found& f : found_) {
      ParsedSymbol& symbol = out.emplace_back();
      symbol.name = text_of(f.name);
      if (f.parent >= 0) {
        const auto p = static_cast<std::size_t>(f.parent);
        if (!decoded[p]) {
          parent_names[p] = text_of(names_[p]);
          decoded[p] = true;
        }
        // Sized for the parent, the two colons and the name, so the appends need no second
        // allocation: Job and run take 3 + 2 + 3 = 8 bytes.
        symbol.fully_qualified_name.reserve(parent_names[p].size() + 2 + symbol.name.size());
        symbol.fully_qualified_name.append(parent_names[p]).append("::").append(symbol.name);
      } else {
        symbol.fully_qualified_name = symbol.name;
      }
      symbol.kind = f.kind;
      symbol.start_line = f.start_line;
      symbol.end_line = f.end_line;
      symbol.start_byte = f.start_byte;
      symbol.end_byte = f.end_byte;
      symbol.signature = signature_of(f.start_byte, f.end_byte);
    }
    return out;
  }

 private:
  // A node's byte range.
  struct Range {
    std::uint32_t start = 0;
    // The first byte after the node, so the length is end - start.
    std::uint32_t end = 0;
  };

  // A symbol as the walk finds it.
  struct Found {
    Range name;
    // An index into names_, or -1 when the symbol is in no named container.
    std::int32_t parent = -1;
    SymbolKind kind = SymbolKind::Function;
    std::uint32_t start_line = 0;
    std::uint32_t end_line = 0;
    std::uint32_t start_byte = 0;
    std::uint32_t end_byte = 0;
  };

  static Range range_of(TSNode node) { return {ts_node_start_byte(node), ts_node_end_byte(node)}; }

  std::string text_of(Range range) const {
    // The end is limited to the text first and the start to that end, so substr cannot throw and
    // the length cannot go below zero.
    const std::size_t end = std::min<std::size_t>(range.end, content_.size());
    const std::size_t start = std::min<std::size_t>(range.start, end);
    return support::utf8::lossy(content_.substr(start, end - start));
  }

  // Gives nothing both when the grammar has no such field and when this node has no child in it,
  // so callers need a single test.
  static std::optional<Range> field_range(TSNode node, TSFieldId field) {
    if (field == 0) return std::nullopt;
    const TSNode child = ts_node_child_by_field_id(node, field);
    if (ts_node_is_null(child)) return std::nullopt;
    return range_of(child);
  }

  // Returns the index of the new entry in names_. An unnamed container passes on the outer parent,
  // so the symbols in it are still qualified by the nearest name. The type of an impl block is
  // taken as written: push in an impl for Stack<T> becomes Stack<T>::push.
  std::int32_t container_name(TSNode node, Container container, std::int32_t parent) {
    const auto name = field_range(node, container == Container::by_type ? t_.type_field : t_.name_field);
    if (!name) return parent;
    names_.push_back(*name);
    return static_cast<std::int32_t>(names_.size() - 1);
  }

  // Starts a pass over the node's children.
  void children_of(TSNode node) {
    if (!velk_node_walk_children(children_, node)) throw std::bad_alloc();
  }

  // Any event other than an entered child or exhausted memory ends the pass.
  bool next_child(TSNode& child) {
    TSSymbol symbol = 0;
    switch (velk_node_walk_next(children_, &child, &symbol)) {
      case VELK_WALK_ENTERED: return true;
      case VELK_WALK_OUT_OF_MEMORY: throw std::bad_alloc();
      default: return false;
    }
  }

  // The declarator name of a const/let/var declaration that holds an arrow function.
  std::optional<Range> arrow_function_name(TSNode node) {
    children_of(node);
    for (TSNode child; next_child(child);) {
      if (std::strcmp(ts_node_type(child), "variable_declarator") != 0) continue;
      // When the field id is 0, the zeroed node counts as null in the test below.
      const TSNode name = t_.name_field ? ts_node_child_by_field_id(child, t_.name_field) : TSNode{};
      const TSNode value = t_.value_field ? ts_node_child_by_field_id(child, t_.value_field) : TSNode{};
      if (ts_node_is_null(name) || ts_node_is_null(value)) return std::nullopt;
      // The first declarator with an arrow function names the whole declaration: const a = 1, b =
      // () => a is recorded as b.
      if (std::strcmp(ts_node_type(value), "arrow_function") == 0) return range_of(name);
    }
    return std::nullopt;
  }

  bool has_setget_child(TSNode node) {
    children_of(node);
    for (TSNode child; next_child(child);) {
      // Stopping early is fine, since children_of starts a new pass for the next declaration.
      if (std::strcmp(ts_node_type(child), "setget") == 0) return true;
    }
    return false;
  }

  // Turns an entered node into a Found entry, with the role choosing the kind and the field that
  // holds the name. A node without a name is dropped, but the walk still goes on to what is nested
  // in it.
  void add_symbol(TSNode node, Role role, std::int32_t parent) {
    std::optional<Range> name;
    SymbolKind kind = SymbolKind::Function;
    switch (role) {
      case Role::none: return;
      case Role::function_by_parent:
        // Functions are not containers, so a helper defined inside a method of class Job still has
        // Job as its parent and is also recorded as a Method.
        kind = parent >= 0 ? SymbolKind::Method : SymbolKind::Function;
        name = field_range(node, t_.name_field);
        break;
      case Role::function:
        name = field_range(node, t_.name_field);
        break;
      case Role::method:
        kind = SymbolKind::Method;
        name = field_range(node, t_.name_field);
        break;
      case Role::class_:
        kind = SymbolKind::Class;
        name = field_range(node, t_.name_field);
        break;
      case Role::impl:
        kind = SymbolKind::Impl;
        name = field_range(node, t_.type_field);
        break;
      case Role::property:
        kind = SymbolKind::Property;
        name = field_range(node, t_.name_field);
        break;
      case Role::arrow_declaration:
        // The kind stays Function, even inside a container.
        name = arrow_function_name(node);
        break;
      case Role::gd_variable:
        // A variable without a setget clause is not recorded at all.
        if (!has_setget_child(node)) return;
        kind = SymbolKind::Property;
        name = field_range(node, t_.name_field);
        break;
    }
    if (!name) return;
    found_.push_back(Found{*name, parent, kind, ts_node_start_point(node).row + 1,
                           ts_node_end_point(node).row + 1, ts_node_start_byte(node),
                           ts_node_end_byte(node)});
  }

  // The declaration's first line, or its first 200 bytes when it fits on one line.
  std::string signature_of(std::uint64_t start_byte, std::uint64_t end_byte) const {
    const std::size_t end = std::min<std::uint64_t>(end_byte, content_.size());
    const std::size_t start = std::min<std::uint64_t>(start_byte, end);
    std::string_view head = content_.substr(start, end - start);
    // The 200-byte limit applies only when there is no line feed; a longer first line is kept
    // whole. When the parameters run on to further lines, only the first line counts, so later
    // changes to the others leave the signature hash as it is.
    if (const auto lf = head.find('\n'); lf != std::string_view::npos) {
      head = head.substr(0, lf);
    } else if (head.size() > 200) {
      head = head.substr(0, 200);
    }
    // Decoded after the cut, because byte 200 can fall inside a multi-byte character.
    return support::text::trimmed(support::utf8::lossy(head));
  }

  std::string_view content_;
  const LanguageTables& t_;
  // Names of containers only. Entries are added and never removed, so the indexes in Found::parent
  // stay valid after a container is left.
  std::vector<Range> names_;
  std::vector<Found> found_;
  // Points into a local of walk and is set only while that runs, so the child helpers must not be
  // called from elsewhere.
  VelkNodeWalk* children_ = nullptr;
};

}  // namespace

// Parses the whole text, walks the tree to record byte ranges, then makes the symbols from the
// text.
support::Result<std::vector<ParsedSymbol>> AstService::extract_symbols(std::string_view content,
                                                                      SourceLanguage language) {
  if (language == SourceLanguage::Unknown) return std::vector<ParsedSymbol>{};
  const LanguageTables& t = tables(language);

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  // Refused when the grammar's ABI version is outside the range this library supports, which is
  // what the error text reports.
  if (!ts_parser_set_language(parser.get(), t.language)) {
    return support::Error(
        fmt::format("Failed to set {} language", set_language_name(language)),
        support::make_error("Incompatible language version {}. Expected minimum {}, maximum {}",
                            ts_language_abi_version(t.language),
                            TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                            TREE_SITTER_LANGUAGE_VERSION));
  }
  // The parser takes a 32-bit length; a longer text would be cut short silently.
  if (content.size() > std::numeric_limits<std::uint32_t>::max()) {
    return support::Error("Failed to parse source code", support::Error("text longer than 4 GiB"));
  }
  // The null argument is the old tree for incremental parsing; without one the text is parsed in
  // full.
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_string(
      parser.get(), nullptr, content.data(), static_cast<std::uint32_t>(content.size())));
  if (!tree) return support::Error("Failed to parse source code");
  spdlog::debug("AST: parsed {} bytes of {}", content.size(), set_language_name(language));

  Extractor extractor(content, language);
  // The tree must live until the walk is done. The symbols call after it needs only the text.
  extractor.walk(tree.get());
  return extractor.symbols();
}

std::string AstService::hash_signature(std::string_view signature) {
  return support::crypto::sha256_hex(support::text::collapse_whitespace(signature));
}

support::Result<std::optional<ParsedSymbol>> AstService::find_containing_symbol(
    std::string_view content, SourceLanguage language, std::uint32_t start_line,
    std::uint32_t end_line) {
  auto symbols = extract_symbols(content, language);
  if (!symbols.ok()) return symbols.error();
  return containing_symbol(*symbols, start_line, end_line);
}

std::optional<ParsedSymbol> AstService::containing_symbol(const std::vector<ParsedSymbol>& symbols,
                                                          std::uint32_t start_line, std::uint32_t end_line) {
  const ParsedSymbol* best = nullptr;
  std::uint64_t best_span = 0;
  for (const ParsedSymbol& s : symbols) {
    // Classes and impl blocks are passed over, so a range in a class body but outside its members
    // finds nothing.
    if (s.kind != SymbolKind::Function && s.kind != SymbolKind::Method &&
        s.kind != SymbolKind::Property) {
      continue;
    }
    if (s.start_line > start_line || s.end_line < end_line) continue;
    // Computed in 64 bits so that adding 1 cannot wrap.
    const std::uint64_t span = std::uint64_t{s.end_line} - s.start_line + 1;
    // The strict comparison keeps the earlier symbol when spans are equal.
    if (best == nullptr || span < best_span) {
      best = &s;
      best_span = span;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

namespace {

// Takes two passes so that a qualified match anywhere in the list beats an earlier match on the
// bare name. If Job::run comes before a top-level run, the name run must find the top-level one,
// whose qualified name is just run. The pointer leads into the caller's vector and lasts only as
// long as that does.
const ParsedSymbol* symbol_named(const std::vector<ParsedSymbol>& symbols, std::string_view name) {
  for (const ParsedSymbol& s : symbols) {
    if (s.fully_qualified_name == name) return &s;
  }
  for (const ParsedSymbol& s : symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

support::Result<std::optional<ParsedSymbol>> AstService::find_symbol_by_name(
    std::string_view content, SourceLanguage language, std::string_view name) {
  auto symbols = extract_symbols(content, language);
  if (!symbols.ok()) return symbols.error();
  // Copied into the result, because the list it points into ends with this function.
  if (const ParsedSymbol* found = symbol_named(*symbols, name)) return std::optional<ParsedSymbol>(*found);
  return std::optional<ParsedSymbol>{};
}

// Takes the language from the file extension, parses the text and leaves the rest to
// semantic_anchor_in. An unknown extension or no enclosing symbol is a success with an empty
// value; only a failed extraction is an error.
support::Result<std::optional<SemanticAnchor>> AstService::create_semantic_anchor(
    std::string_view content, std::string_view file_path, std::uint32_t start_line,
    std::uint32_t end_line) {
  const SourceLanguage language =
      ast::semantic_anchor::from_extension(ast::semantic_anchor::path_extension(file_path));
  if (language == SourceLanguage::Unknown) {
    spdlog::debug("Unknown language for file: {}, skipping semantic anchor", file_path);
    return std::optional<SemanticAnchor>{};
  }
  auto symbols = extract_symbols(content, language);
  if (!symbols.ok()) return symbols.error();
  auto anchor = semantic_anchor_in(*symbols, language, start_line, end_line);
  if (!anchor) {
    spdlog::debug("No containing symbol found for lines {}-{} in {}", start_line, end_line, file_path);
  }
  return anchor;
}

std::optional<SemanticAnchor> AstService::semantic_anchor_in(const std::vector<ParsedSymbol>& symbols,
                                                             SourceLanguage language, std::uint32_t start_line,
                                                             std::uint32_t end_line) {
  const auto found = containing_symbol(symbols, start_line, end_line);
  // An inverted range could be "enclosed" by a symbol that starts after its last line, and
  // the end offset would then go below zero.
  if (!found || end_line < found->start_line) return std::nullopt;
  const ParsedSymbol& symbol = *found;
  SemanticAnchor anchor;
  anchor.language = language;
  anchor.symbol_kind = symbol.kind;
  // The qualified name is what symbol_named tries first when the anchor is resolved.
  anchor.symbol_name = symbol.fully_qualified_name;
  anchor.signature_hash = hash_signature(symbol.signature);
  // The symbol encloses the range, so neither difference can go below zero.
  anchor.offset_from_symbol_start = start_line - symbol.start_line;
  // Counted from the symbol's first line, just like the start offset. Resolving adds it to that
  // line, so both places must change together.
  anchor.offset_from_symbol_end = end_line - symbol.start_line;
  anchor.symbol_start_line = symbol.start_line;
  anchor.symbol_end_line = symbol.end_line;
  return anchor;
}

std::optional<LineRange> AstService::resolve_semantic_anchor(std::string_view content,
                                                             const SemanticAnchor& anchor) {
  auto symbols = extract_symbols(content, anchor.language);
  // A failed extraction looks the same to the caller as a symbol that was not found.
  if (!symbols.ok()) return std::nullopt;
  return resolve_semantic_anchor_in(*symbols, anchor);
}

std::optional<LineRange> AstService::resolve_semantic_anchor_in(const std::vector<ParsedSymbol>& symbols,
                                                                const SemanticAnchor& anchor) {
  const ParsedSymbol* found = symbol_named(symbols, anchor.symbol_name);
  if (found == nullptr) return std::nullopt;
  const ParsedSymbol& symbol = *found;
  // A symbol with the right name but a changed first line is not accepted as the anchored one.
  if (hash_signature(symbol.signature) != anchor.signature_hash) return std::nullopt;
  // Added in 64 bits: a stored offset near the u32 limit must not wrap into a small line.
  const std::uint64_t first = std::uint64_t{symbol.start_line} + anchor.offset_from_symbol_start;
  const std::uint64_t last = std::uint64_t{symbol.start_line} + anchor.offset_from_symbol_end;
  if (first < 1 || first > last || last > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return LineRange{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

}  // namespace quorrel::services::ast
