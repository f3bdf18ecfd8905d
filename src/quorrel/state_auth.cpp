// The sign-in accessors of the engine state, read by the bridge and the front end's commands.

#include <nlohmann/json.hpp>

#include "quorrel/handlers/auth.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/state.hpp"

namespace quorrel::state {

using nlohmann::json;

// Empty in two cases, no cloud client and no tokens held, which callers cannot tell apart;
// get_auth_info() turns both into a JSON null.
std::optional<json> QuorrelState::get_tokens() const {
  if (!api) return std::nullopt;
  auto tokens = api->get_tokens();
  if (!tokens) return std::nullopt;
  return tokens->to_json();
}

std::optional<json> QuorrelState::get_user() const {
  if (!api) return std::nullopt;
  auto user = api->get_user();
  if (!user) return std::nullopt;
  return user->to_json();
}

json QuorrelState::get_auth_info() const {
  if (!api || !api->is_authenticated()) {
    return json{{"authenticated", false}, {"message", "Not authenticated"}};
  }
  // The check above and the two getters are separate calls, so either getter may still come back
  // empty; its key then stays in the reply as null.
  return json{{"authenticated", true},
              {"tokens", get_tokens().value_or(json(nullptr))},
              {"user", get_user().value_or(json(nullptr))}};
}

json QuorrelState::get_user_info() const {
  if (!api || !api->is_authenticated()) {
    // The same helper shapes both replies, here from empty inputs; "authenticated" is set after
    // it, so this flag wins over anything the helper wrote.
    json out = handlers::auth::user_info_json(std::nullopt, std::nullopt);
    out["authenticated"] = false;
    return out;
  }
  json out = handlers::auth::user_info_json(api->get_user(), api->get_tokens());
  out["authenticated"] = true;
  return out;
}

}  // namespace quorrel::state
