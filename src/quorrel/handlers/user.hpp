// The "user" domain's request record and actions.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::state {
class Binder;
}

// The engine domain "user": the signed-in user and the user's settings.
namespace quorrel::handlers::user {

// Request data of "user"/"info".
struct UserInfoRequest {
  std::optional<std::string> quv;

  static const support::record::Spec& record_spec();
};

// "info" ({authenticated, tokens, user}, with the access token refreshed first when it is
// about to expire), the language, model keys and provider, the feature extend mode and the
// orchestration scope.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::user
