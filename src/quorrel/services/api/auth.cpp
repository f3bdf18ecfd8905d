// Sign-in with e-mail and password, and sign-out, against the cloud service.

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::api {

using support::make_error;

Result<AuthResponse> ApiService::login(const AuthCredentials& credentials) {
  spdlog::info("Attempting login for user: {}", credentials.email);

  // Default headers only: no bearer token, no gate, no retry.
  support::http::Request req = api_request(base_url(), "POST", "/auth/login");
  support::http::set_json_body(req, nlohmann::json(credentials.to_json()));
  auto res = client().send(req);
  if (!res.ok()) return res.error();

  if (res->is_success()) {
    auto reply = AuthResponse::from_text(res->body);
    if (!reply.ok()) return make_error("error decoding response body: {}", reply.error().message());
    set_auth(*reply);
    spdlog::info("Login successful for user: {}", reply->user.email);
    return std::move(reply).value();
  }

  const std::string body = support::utf8::lossy(res->body);
  spdlog::error("Login failed: {}", body);
  return support::http::refusal_error(res->status, "Login failed: " + body);
}

Result<bool> ApiService::logout() {
  spdlog::info("Logging out user");
  std::optional<Tokens> tokens = get_tokens();
  if (!tokens) {
    // Nobody is signed in: nothing to tell the cloud service and nothing to forget.
    spdlog::info("Logout completed");
    return false;
  }

  support::http::Request req = api_request(base_url(), "POST", "/auth/logout", tokens->access.token);
  support::http::set_json_body(req, nlohmann::json{{"refreshToken", tokens->refresh.token}});
  auto res = client().send(req);
  // The sign-in ends here whatever came of the call; without an answer the service keeps its
  // side of it until it expires, and the caller says so.
  clear_auth();
  if (!res.ok()) {
    spdlog::warn("Logout could not reach the cloud service: {}", res.error().message());
    spdlog::info("Logout completed");
    return res.error();
  }
  if (!res->is_success()) {
    // A refusal still ends the sign-in locally.
    spdlog::error("Logout failed: {}", support::utf8::lossy(res->body));
  }
  spdlog::info("Logout completed");
  return true;
}

}  // namespace quorrel::services::api
