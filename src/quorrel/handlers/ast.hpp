// The "ast" domain's request record, handler and actions.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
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

// "get-enclosing-symbol": answers {"symbol": null or the symbol, "language": ...} and, when
// the file could not be read or parsed, "error". Only data that does not read as a request is
// an error of the request. Editors reach it over the socket; the edit guard calls this class.
class GetEnclosingSymbolHandler : public RouteHandler {
 public:
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};

void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::ast
