// Stateless syntax-tree symbol lookup and semantic anchors for source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/services/ast/semantic_anchor.hpp"
#include "support/error.hpp"

// Syntax-tree symbols of source files and the semantic anchors built on them. The service
// keeps no state: every call parses the text it is given afresh, with its own parser, so calls
// may run on several threads at once.
namespace quorrel::services::ast {

using ast::semantic_anchor::ParsedSymbol;
using ast::semantic_anchor::SemanticAnchor;
using ast::semantic_anchor::SourceLanguage;
using ast::semantic_anchor::SymbolKind;

// A line range, 1-based and inclusive.
struct LineRange {
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  bool operator==(const LineRange&) const = default;
};

class AstService {
 public:
  // The symbols the text declares, in depth-first pre-order (a symbol before the symbols
  // nested in it, siblings in source order). `Unknown` gives an empty list without parsing.
  // Fails only with "Failed to set {language} language" or "Failed to parse source code";
  // syntax errors are no failure.
  static support::Result<std::vector<ParsedSymbol>> extract_symbols(std::string_view content,
                                                                    SourceLanguage language);

  // SHA-256 (lower-case hex) of the signature with its words joined by single spaces, so
  // signatures that differ only in white space hash the same.
  static std::string hash_signature(std::string_view signature);

  // The innermost function, method or property whose lines enclose the range; among equal
  // spans the first in list order (the outer one).
  static support::Result<std::optional<ParsedSymbol>> find_containing_symbol(
      std::string_view content, SourceLanguage language, std::uint32_t start_line,
      std::uint32_t end_line);

  // The first symbol whose fully qualified name is `name`, else the first whose own name is;
  // any kind.
  static support::Result<std::optional<ParsedSymbol>> find_symbol_by_name(
      std::string_view content, SourceLanguage language, std::string_view name);

  // The anchor of the range in the file: none for an unknown language or when no function,
  // method or property encloses the range.
  static support::Result<std::optional<SemanticAnchor>> create_semantic_anchor(
      std::string_view content, std::string_view file_path, std::uint32_t start_line,
      std::uint32_t end_line);

  // Finds the anchored range again in a later text of its file: the symbol is looked up by
  // name, its signature must hash the same, and the stored offsets are added to its first
  // line as found now. None when any of that fails or the range would be empty.
  static std::optional<LineRange> resolve_semantic_anchor(std::string_view content,
                                                          const SemanticAnchor& anchor);

  // The same three from the symbols extract_symbols gave for the file's text in the language
  // (the anchor's own, for resolving): a file with many ranges is parsed once for all of them.
  static std::optional<ParsedSymbol> containing_symbol(const std::vector<ParsedSymbol>& symbols,
                                                       std::uint32_t start_line, std::uint32_t end_line);
  static std::optional<SemanticAnchor> semantic_anchor_in(const std::vector<ParsedSymbol>& symbols,
                                                          SourceLanguage language, std::uint32_t start_line,
                                                          std::uint32_t end_line);
  static std::optional<LineRange> resolve_semantic_anchor_in(const std::vector<ParsedSymbol>& symbols,
                                                             const SemanticAnchor& anchor);
};

}  // namespace quorrel::services::ast
