// Source languages by extension, symbol kind names and semantic anchor records.
#include "quorrel/services/ast/semantic_anchor.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/lowercase.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::ast::semantic_anchor {

// Expects no leading dot: "TSX" gives TypeScript, but ".tsx" gives `Unknown`. An empty extension
// gives `Unknown` too.
SourceLanguage from_extension(std::string_view extension) {
  const std::string ext = support::text::to_lower_ascii(extension);
  if (ext == "rs") return SourceLanguage::Rust;
  if (ext == "ts" || ext == "tsx") return SourceLanguage::TypeScript;
  if (ext == "js" || ext == "jsx" || ext == "mjs" || ext == "cjs") return SourceLanguage::JavaScript;
  if (ext == "py" || ext == "pyi") return SourceLanguage::Python;
  if (ext == "cs") return SourceLanguage::CSharp;
  if (ext == "gd") return SourceLanguage::GDScript;
  return SourceLanguage::Unknown;
}

std::string path_extension(std::string_view path) {
  // std::filesystem gives "" for "name" and ".bashrc", "." for "name.".
  std::string ext = std::filesystem::path(path).extension().string();
  // Covers both the empty extension and the lone "." of "name.", so the erase below always has a
  // dot to remove and leaves at least one character.
  if (ext.size() <= 1) return {};
  ext.erase(0, 1);
  // File names on Linux can hold arbitrary bytes. An extension that is not UTF-8 is treated as
  // none, which from_extension then turns into `Unknown`.
  if (!support::utf8::is_valid(ext)) return {};
  return ext;
}

// The argument to record_variants only picks the overload by its type; the table is the same for
// every value. The last return serves values that are not in the table.
std::string_view json_name(SourceLanguage language) {
  for (const auto& v : record_variants(language)) {
    if (v.value == language) return v.name;
  }
  return "Unknown";
}

// Only C# differs from its stored name. Changing json_name to get another display text would
// change what records hold.
std::string_view display_name(SourceLanguage language) {
  return language == SourceLanguage::CSharp ? "C#" : json_name(language);
}

std::string_view json_name(SymbolKind kind) {
  for (const auto& v : record_variants(kind)) {
    if (v.value == kind) return v.name;
  }
  return "Function";
}

std::string_view display_name(SymbolKind kind) {
  // With no default, a new kind can draw a compiler warning here; until it gets a case it would
  // show as "function".
  switch (kind) {
    case SymbolKind::Function: return "function";
    case SymbolKind::Method: return "method";
    case SymbolKind::Class: return "class";
    case SymbolKind::Module: return "module";
    case SymbolKind::Impl: return "impl";
    case SymbolKind::Property: return "property";
  }
  return "function";
}

const support::record::Spec& SemanticAnchor::record_spec() {
  using R = SemanticAnchor;
  namespace rec = support::record;
  // Built once, on the first call, and kept for the rest of the program, so the returned reference
  // stays valid. The quoted keys are the stored form: a member can be renamed freely, but a
  // changed key makes existing anchors unreadable, because every key is required.
  static const rec::Spec spec{"SemanticAnchor",
                              {
                                  rec::field<&R::language>("language"),
                                  rec::field<&R::symbol_kind>("symbolKind"),
                                  rec::field<&R::symbol_name>("symbolName"),
                                  rec::field<&R::signature_hash>("signatureHash"),
                                  rec::field<&R::offset_from_symbol_start>("offsetFromSymbolStart"),
                                  rec::field<&R::offset_from_symbol_end>("offsetFromSymbolEnd"),
                                  rec::field<&R::symbol_start_line>("symbolStartLine"),
                                  rec::field<&R::symbol_end_line>("symbolEndLine"),
                              }};
  return spec;
}

// The record type given to the reader selects the layout, so no key names are repeated here.
support::Result<SemanticAnchor> read_anchor(std::string_view json_text) {
  return support::record::read_text<SemanticAnchor>(json_text);
}

}  // namespace quorrel::services::ast::semantic_anchor
