// The "context" domain's request records and actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "quorrel/services/context/context_service.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class Binder;
}

namespace quorrel::handlers {

// The editor's records are the context service's.
using services::context::ContextOperation;
using services::context::Position;
using services::context::Selection;

struct ContextSelectRequest {
  std::string fpath;
  std::optional<std::uint32_t> line_number;
  std::vector<Selection> selections;
  std::optional<std::string> quv;
  std::optional<std::string> origin;
  std::optional<std::string> project_root;
  static const support::record::Spec& record_spec();
};

struct ContextApplyRequest {
  std::string fpath;
  std::vector<Selection> selections;
  std::optional<std::string> rel;
  std::optional<std::vector<std::string>> context;
  ContextOperation op = ContextOperation::add;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

}  // namespace quorrel::handlers

// The "context" domain: the editor's context lines and selected line.
namespace quorrel::handlers::context {

// The file's path relative to the project root when it lies under it: the root must end at a
// path-component boundary of the file's path. Otherwise the path unchanged.
std::string relative_file_path(const std::string& fpath, const std::string& project_root);

// "apply", "open-rel" and "select-lines".
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::context
