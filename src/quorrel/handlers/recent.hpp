// The "recent" domain's request records, project id hash and actions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class Binder;
}
namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}

// The "recent" domain: repositories the user worked in lately.
namespace quorrel::handlers::recent {

struct SelectRequest {
  std::string root;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};
struct RemoveRequest {
  std::string root;
  static const support::record::Spec& record_spec();
};

// Hash of a path by its components (empty and "." components left out) and their lengths.
std::uint64_t path_hash(std::string_view path);
// "{client id}-{hash in lower-case hex}" for a project that select registers.
std::string recent_project_id(std::string_view client_id, std::string_view root);

// "list", "select" and "remove".
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::recent
