// The "auth" domain's request records and actions.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "quorrel/services/api/records.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::state {
class Binder;
}

// The engine domain "auth": sign-in, sign-out and the sign-in state.
namespace quorrel::handlers::auth {

// Request data of "auth"/"login".
struct LoginRequest {
  std::string email;
  std::string password;
  std::optional<std::string> quv;  // accepted, not used

  static const support::record::Spec& record_spec();
};

// Request data of "auth"/"logout" and "auth"/"info".
struct AuthRequest {
  std::optional<std::string> quv;

  static const support::record::Spec& record_spec();
};

// The `tokens` and `user` members of a user-info reply; the caller adds `authenticated`:
//   {"tokens": {"access": {"expires", "token"}, "refresh": {"expires", "token"}} or null,
//    "user": {"email", "id", "name" (null when none)} or null}
// Only these members are sent; the records' other fields stay out.
nlohmann::json user_info_json(const std::optional<services::api::User>& user,
                              const std::optional<services::api::Tokens>& tokens);

// The answer to a successful sign-in: {success: true, tokens, user}.
nlohmann::json signed_in_json(const services::api::AuthResponse& signed_in);

// What a failed sign-in answers: the wrong password as such, otherwise "Login failed: " and why
// (the cloud's status, or what stopped the call).
std::string login_failure_text(const support::Error& err);

// The `warning` of a sign-out that wiped the data directory: what the front end shows.
nlohmann::json logout_warning(const services::storage::WipeReport& report);

// The reply of a sign-out that has ended the session here: tells the cloud service with the
// `tokens` it ended, if any (outside the engine's turn, bounded), and says so when it could
// not be told (`cloudNotified` false, `cloudError` why); `warning` from the wipe's `report`.
nlohmann::json logout_reply(services::api::ApiService& api, const std::optional<services::api::Tokens>& tokens,
                            const services::storage::WipeReport& report);

// "info", "login" and "logout"; a sign-in or sign-out that happened raises
// `_broadcast_auth_change`.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::auth
