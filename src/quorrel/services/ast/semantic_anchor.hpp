// Records of code symbols: languages, symbol kinds, file symbols, semantic anchors.
#pragma once

// The records of code symbols: source languages, symbol kinds, the symbols found in a file and
// the semantic anchors stored with intent blocks.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::ast::semantic_anchor {

// Chosen by file extension; `Unknown` has no grammar.
enum class SourceLanguage { Rust, TypeScript, JavaScript, Python, CSharp, GDScript, Unknown };

constexpr std::array<support::record::Variant<SourceLanguage>, 7> record_variants(SourceLanguage) {
  return {{{SourceLanguage::Rust, "Rust"},
           {SourceLanguage::TypeScript, "TypeScript"},
           {SourceLanguage::JavaScript, "JavaScript"},
           {SourceLanguage::Python, "Python"},
           {SourceLanguage::CSharp, "CSharp"},
           {SourceLanguage::GDScript, "GDScript"},
           {SourceLanguage::Unknown, "Unknown"}}};
}

// The extension without its dot, in any letter case; anything not known gives `Unknown`.
SourceLanguage from_extension(std::string_view extension);
// The extension of a path's last component ("ts" for "a/b.d.ts"), empty when it has none
// ("Makefile", ".bashrc") or when it is not valid UTF-8.
std::string path_extension(std::string_view path);
// The name stored records use ("CSharp").
std::string_view json_name(SourceLanguage language);
// The name replies show ("C#").
std::string_view display_name(SourceLanguage language);

enum class SymbolKind { Function, Method, Class, Module, Impl, Property };

constexpr std::array<support::record::Variant<SymbolKind>, 6> record_variants(SymbolKind) {
  return {{{SymbolKind::Function, "Function"},
           {SymbolKind::Method, "Method"},
           {SymbolKind::Class, "Class"},
           {SymbolKind::Module, "Module"},
           {SymbolKind::Impl, "Impl"},
           {SymbolKind::Property, "Property"}}};
}

std::string_view json_name(SymbolKind kind);
// The lower-case name replies show ("method").
std::string_view display_name(SymbolKind kind);

// One symbol declared in a file. Lines are 1-based and inclusive; bytes are offsets into the
// text that was parsed.
struct ParsedSymbol {
  std::string name;
  std::string fully_qualified_name;
  SymbolKind kind = SymbolKind::Function;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string signature;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  bool operator==(const ParsedSymbol&) const = default;
};

// Ties a line range to its innermost enclosing function, method or property. Both offsets
// count lines from the symbol's first line.
struct SemanticAnchor {
  SourceLanguage language = SourceLanguage::Unknown;
  SymbolKind symbol_kind = SymbolKind::Function;
  std::string symbol_name;
  std::string signature_hash;
  std::uint32_t offset_from_symbol_start = 0;
  std::uint32_t offset_from_symbol_end = 0;
  std::uint32_t symbol_start_line = 0;
  std::uint32_t symbol_end_line = 0;

  bool operator==(const SemanticAnchor&) const = default;

  static const support::record::Spec& record_spec();
};

// Reads a stored anchor: every key required, a repeated key refused, numbers within u32.
support::Result<SemanticAnchor> read_anchor(std::string_view json_text);

}  // namespace quorrel::services::ast::semantic_anchor
