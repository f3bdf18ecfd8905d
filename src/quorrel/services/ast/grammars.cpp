// The compiled-in syntax grammars per source language and their start-up check.
#include "quorrel/services/ast/grammars.hpp"

#include <tree_sitter/api.h>

extern "C" {
// Declared by hand with C linkage: each name must match the function its grammar library exports,
// or the program does not link.
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_gdscript(void);
}

namespace quorrel::services::ast {

using ast::semantic_anchor::SourceLanguage;

// The switch has no default, so compilers that warn about unhandled enumerators point here when a
// language is added.
const TSLanguage* grammar(SourceLanguage language) {
  switch (language) {
    case SourceLanguage::Rust: return tree_sitter_rust();
    case SourceLanguage::TypeScript: return tree_sitter_typescript();
    case SourceLanguage::JavaScript: return tree_sitter_javascript();
    case SourceLanguage::Python: return tree_sitter_python();
    case SourceLanguage::CSharp: return tree_sitter_c_sharp();
    case SourceLanguage::GDScript: return tree_sitter_gdscript();
    case SourceLanguage::Unknown: break;
  }
  return nullptr;
}

// Loads each listed grammar into a throwaway parser and stops at the first one refused. The list
// is separate from the switch above, so a new language must be added to both to be checked.
support::Status check_grammars() {
  for (SourceLanguage language :
       {SourceLanguage::Rust, SourceLanguage::TypeScript, SourceLanguage::JavaScript,
        SourceLanguage::Python, SourceLanguage::CSharp, SourceLanguage::GDScript}) {
    const TSLanguage* lang = grammar(language);
    const std::uint32_t abi = ts_language_abi_version(lang);
    TSParser* parser = ts_parser_new();
    // Setting the language fails when the grammar's ABI version is outside the library's range.
    // The parser is deleted before the result is looked at, so both outcomes release it.
    const bool loaded = ts_parser_set_language(parser, lang);
    ts_parser_delete(parser);
    if (!loaded) {
      return support::make_error(
          "The {} grammar has ABI version {}, but the syntax-tree library loads versions {} to {}",
          ast::semantic_anchor::json_name(language), abi, TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
          TREE_SITTER_LANGUAGE_VERSION);
    }
  }
  return support::ok_status();
}

}  // namespace quorrel::services::ast
