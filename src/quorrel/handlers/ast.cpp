// The "ast" domain: the symbol enclosing a line range of a file.
#include "quorrel/handlers/ast.hpp"

#include <nlohmann/json.hpp>

#include "quorrel/binder.hpp"
#include "quorrel/services/ast/enclosing_symbol.hpp"
#include "support/turn.hpp"

namespace quorrel::handlers::ast {


const support::record::Spec& GetEnclosingSymbolRequest::record_spec() {
  using R = GetEnclosingSymbolRequest;
  namespace rec = support::record;
  static const rec::Spec spec{"GetEnclosingSymbolRequest",
                              {
                                  rec::field<&R::repo_path>("repoPath"),
                                  rec::field<&R::file_path>("filePath"),
                                  rec::field<&R::start_line>("startLine"),
                                  rec::field<&R::end_line>("endLine"),
                              }};
  return spec;
}

void bind_actions(state::Binder& binder) {
  binder.bind<GetEnclosingSymbolRequest>(
      "ast", "get-enclosing-symbol",
      [](state::QuorrelState&, const IpcMessage&, const GetEnclosingSymbolRequest& request) -> state::Outcome {
        // Reading and parsing a file of any size needs nothing of the engine's state.
        const support::turn::Away away;
        return services::ast::enclosing_symbol(request.repo_path, request.file_path, request.start_line,
                                               request.end_line);
      })
      // A file that cannot be read or parsed has no enclosing symbol; the reason goes beside it.
      .answers("symbol=null error language");
}

}  // namespace quorrel::handlers::ast
