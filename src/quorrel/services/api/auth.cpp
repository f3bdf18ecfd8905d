// Sign-in with e-mail and password, and sign-out, against the cloud service.

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_core.hpp"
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
    spdlog::info("Login successful for user: {}", reply->user.email);
    return std::move(reply).value();
  }

  const std::string body = support::utf8::lossy(res->body);
  spdlog::error("Login failed: {}", body);
  return support::http::refusal_error(res->status, "Login failed: " + body);
}

std::optional<Tokens> ApiService::end_sign_in() {
  spdlog::info("Logging out user");
  std::lock_guard step(core_->step_mu);
  const bool held = core_->auth_state->with([](const AuthState& s) { return s.tokens || s.user; });
  // Nobody is signed in: nothing to forget and no new generation.
  if (!held) return std::nullopt;
  std::optional<Tokens> tokens = api_core::copy_tokens(*core_->auth_state);
  core_->change_sign_in_held([](AuthState& s) {
    s.tokens.reset();
    s.user.reset();
  });
  return tokens;
}

Status ApiService::tell_cloud_signed_out(const Tokens& tokens) {
  support::http::Request req = api_request(base_url(), "POST", "/auth/logout", tokens.access.token);
  support::http::set_json_body(req, nlohmann::json{{"refreshToken", tokens.refresh.token}});
  req.timeout = SIGN_OUT_NOTICE_LIMIT;
  auto res = client().send(req);
  if (!res.ok()) {
    // Without an answer the service keeps its side of the sign-in until it expires; the
    // caller says so.
    spdlog::warn("Logout could not reach the cloud service: {}", res.error().message());
    return res.error();
  }
  if (!res->is_success()) spdlog::error("Logout failed: {}", support::utf8::lossy(res->body));
  spdlog::info("Logout completed");
  return {};
}

}  // namespace quorrel::services::api
