// The "ast" domain's request record and actions.
#pragma once

#include <cstdint>
#include <string>

#include "support/record.hpp"

namespace quorrel::state {
class Binder;
}

// The engine domain "ast": the symbol that encloses a line range of a file.
namespace quorrel::handlers::ast {

struct GetEnclosingSymbolRequest {
  std::string repo_path;
  std::string file_path;  // relative to repo_path, or absolute
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;

  static const support::record::Spec& record_spec();
};

// "get-enclosing-symbol": services::ast::enclosing_symbol of the request; only data that does
// not read as a request is an error of the request.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::ast
