// Sign-in, sign-out and sign-in state, with the cache wipe that follows a change of user.
#include "quorrel/handlers/auth.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/failure_kind.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::auth {

using nlohmann::json;
using services::api::ApiService;
using support::Result;
namespace rec = support::record;

const rec::Spec& LoginRequest::record_spec() {
  using R = LoginRequest;
  static const rec::Spec spec{"LoginRequest",
                              {
                                  rec::field<&R::email>("email"),
                                  rec::field<&R::password>("password"),
                                  rec::field<&R::quv>("quv"),
                              }};
  return spec;
}

const rec::Spec& AuthRequest::record_spec() {
  using R = AuthRequest;
  static const rec::Spec spec{"AuthRequest", {rec::field<&R::quv>("quv")}};
  return spec;
}

json user_info_json(const std::optional<services::api::User>& user,
                    const std::optional<services::api::Tokens>& tokens) {
  json out = {{"tokens", nullptr}, {"user", nullptr}};
  if (user) {
    out["user"] = {{"email", user->email},
                   {"id", user->id},
                   {"name", user->name ? json(*user->name) : json(nullptr)}};
  }
  if (tokens) {
    out["tokens"] = {
        {"access", {{"expires", tokens->access.expires}, {"token", tokens->access.token}}},
        {"refresh", {{"expires", tokens->refresh.expires}, {"token", tokens->refresh.token}}}};
  }
  return out;
}

// ---- login ---------------------------------------------------------------------------------

namespace {

// The sign-in, taken over by the engine and saved; the caller adds the broadcast flag.
Result<json> login(state::QuorrelState& state, const LoginRequest& request) {
  if (request.email.empty() || request.password.empty()) {
    return support::Error("Email and password are required");
  }

  ApiService& api = *state.api;
  // The turn is given up while the cloud service answers and taken back before the sign-in
  // is applied: what it replaces is read then.
  auto signed_in = api.login({request.email, request.password});
  if (!signed_in.ok()) {
    const support::Error& err = signed_in.error();
    spdlog::info("Login failed: {}", err.message());
    return support::Error(login_failure_text(err), err);
  }

  spdlog::info("Login successful for user: {}", signed_in->user.email);
  spdlog::debug("LoginHandler: About to call save_auth()");
  // A sign-in that a restart would lose is not reported as one.
  if (auto saved = state.apply_sign_in(*signed_in); !saved.ok()) {
    spdlog::warn("LoginHandler: save_auth() failed: {}", saved.error().chain());
    return support::Error(saved.error().chain(), saved.error());
  }
  spdlog::debug("LoginHandler: save_auth() succeeded");
  spdlog::info("Auth state persisted to disk");
  return signed_in_json(*signed_in);
}

}  // namespace

std::string login_failure_text(const support::Error& err) {
  if (err.contains("Incorrect email or password")) return "Incorrect email or password";
  if (auto status = err.http_status()) {
    std::string why = *status == 429   ? "too many attempts, try again later"
                      : *status >= 500 ? "the service is unavailable or failing, try again later"
                                       : "the request was refused";
    return fmt::format("Login failed: the cloud service answered {} ({})", *status, why);
  }
  return "Login failed: " + err.message();
}

// ---- logout --------------------------------------------------------------------------------

namespace {

json logout(state::QuorrelState& state) {
  spdlog::info("Handling auth:logout request");
  // Also when nobody was signed in: a forced sign-out at start may have left the previous
  // user's data behind.
  const auto ended = state.sign_out();
  return logout_reply(*state.api, ended.tokens, ended.report);
}

}  // namespace

json logout_reply(ApiService& api, const std::optional<services::api::Tokens>& tokens,
                  const services::storage::WipeReport& report) {
  // The session has ended here; the cloud service is told afterwards, outside the turn, and
  // a failure only means it keeps its side of the sign-in until that expires.
  std::optional<std::string> unreached;
  std::string_view kind;
  if (tokens) {
    if (auto told = api.tell_cloud_signed_out(*tokens); !told.ok()) {
      spdlog::info("Logout could not tell the cloud service: {}", told.error().message());
      unreached = told.error().message();
      kind = support::failure_kind(told.error());
    }
  }
  json out = {{"message", "Logout successful"}, {"success", true}, {"warning", logout_warning(report)}};
  if (unreached) {
    out["cloudNotified"] = false;
    out["cloudError"] = *unreached;
    // Unreachable, silent or failing: the page says which.
    if (!kind.empty()) out["cloudErrorKind"] = kind;
  }
  return out;
}

// ---- info ----------------------------------------------------------------------------------

namespace {

json info(ApiService& api) {
  spdlog::info("Handling auth:info request");
  const json signed_out = {{"authenticated", false}, {"message", "Not authenticated"}};
  if (!api.is_authenticated()) return signed_out;

  (void)api.ensure_fresh_token();
  // Read together after the refresh: a refused refresh has signed the user out, and a sign-in
  // made while it waited is answered whole, never with the other's tokens.
  auto held = api.held_sign_in();
  if (!held) return signed_out;
  return json{{"authenticated", true}, {"tokens", held->tokens.to_json()}, {"user", held->user.to_json()}};
}

}  // namespace

// ---- the domain ----------------------------------------------------------------------------

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // The request's client id is not needed: the reply carries the envelope's.
  binder.bind("auth", "info", [](S& s, const M&) -> Result<json> { return info(*s.api); });

  binder.bind<LoginRequest>(
      "auth", "login",
      [](S& s, const M&, const LoginRequest& request) -> Result<json> {
        spdlog::info("Handling auth:login request");
        auto data = login(s, request);
        if (!data.ok()) return data;
        (*data)["_broadcast_auth_change"] = true;
        return data;
      },
      state::OnDecodeError::reply("Login request missing email/password fields"))
      .fails_as(state::Failure::Text);

  binder.bind("auth", "logout", [](S& s, const M&) -> Result<json> {
    json data = logout(s);
    data["_broadcast_auth_change"] = true;
    return data;
  });
}

json signed_in_json(const services::api::AuthResponse& signed_in) {
  return {{"success", true},
          {"tokens", signed_in.tokens.to_json()},
          {"user", signed_in.user.to_json()}};
}

json logout_warning(const services::storage::WipeReport& report) {
  return {{"failed", report.failed.size()},
          {"key", "logout.dataResidualWarning"},
          {"removed", report.removed.size()},
          {"velkCodeDir", support::utf8::lossy(report.data_dir.string())}};
}

}  // namespace quorrel::handlers::auth
