// The compiled-in grammars of the source languages.
#pragma once

// The compiled-in grammars of the source languages.

#include "quorrel/services/ast/semantic_anchor.hpp"
#include "support/error.hpp"

struct TSLanguage;

namespace quorrel::services::ast {

// The grammar of a language; null for `Unknown`.
const TSLanguage* grammar(ast::semantic_anchor::SourceLanguage language);

// Checks that the syntax-tree library loads every grammar, so that a grammar built for an ABI
// the library does not support stops start-up instead of failing the first request.
support::Status check_grammars();

}  // namespace quorrel::services::ast
