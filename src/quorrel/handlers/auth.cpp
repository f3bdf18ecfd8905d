// Sign-in, sign-out and sign-in state, with the cache wipe that follows a change of user.
#include "quorrel/handlers/auth.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "commands/streams.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/state.hpp"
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

namespace {

// The client id of an "info" or "logout" request; data that does not read counts as none.
std::optional<std::string> request_quv(const IpcMessage& msg) {
  auto request = rec::read<AuthRequest>(msg.data);
  return request.ok() ? request->quv : std::nullopt;
}

QuorrelResponse response(const IpcMessage& msg, std::string action, json data,
                         std::optional<std::string> quv) {
  return QuorrelResponse{"auth", std::move(action), std::move(data), std::move(quv), msg.agent_id};
}

bool is_success(const json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("success");
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// ---- login ---------------------------------------------------------------------------------

LoginHandler::LoginHandler(std::shared_ptr<ApiService> api) : api_(std::move(api)) {}

Result<QuorrelResponse> LoginHandler::handle(const IpcMessage& msg) {
  spdlog::info("Handling auth:login request");
  auto request = rec::read<LoginRequest>(msg.data);
  if (!request.ok()) {
    return response(msg, "login", "Login request missing email/password fields", std::nullopt);
  }
  const std::optional<std::string> quv = request->quv;
  if (request->email.empty() || request->password.empty()) {
    return response(msg, "login", "Email and password are required", quv);
  }

  auto previous = api_->held_sign_in();
  auto signed_in = api_->login({request->email, request->password});
  if (!signed_in.ok()) {
    const support::Error& err = signed_in.error();
    spdlog::info("Login failed: {}", err.message());
    return response(msg, "login", login_failure_text(err), quv);
  }

  spdlog::info("Login successful for user: {}", signed_in->user.email);
  spdlog::debug("LoginHandler: About to call save_auth()");
  // A sign-in that a restart would lose is not reported as one.
  if (auto saved = api_->save_sign_in_or_restore(std::move(previous)); !saved.ok()) {
    spdlog::warn("LoginHandler: save_auth() failed: {}", saved.error().chain());
    return response(msg, "login", saved.error().chain(), quv);
  }
  spdlog::debug("LoginHandler: save_auth() succeeded");
  spdlog::info("Auth state persisted to disk");
  return response(msg, "login", signed_in_json(*signed_in), quv);
}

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

LogoutHandler::LogoutHandler(std::shared_ptr<ApiService> api) : api_(std::move(api)) {}

Result<QuorrelResponse> LogoutHandler::handle(const IpcMessage& msg) {
  spdlog::info("Handling auth:logout request");
  const std::optional<std::string> quv = request_quv(msg);
  // A failure means the cloud could not be told; the sign-in has ended here all the same.
  const auto ended = api_->logout();
  std::optional<std::string> unreached;
  if (!ended.ok()) {
    spdlog::info("Logout could not tell the cloud service: {}", ended.error().message());
    unreached = ended.error().message();
  }
  signed_out_ = !ended.ok() || *ended;
  spdlog::info("Logout successful");
  // Also when nobody was signed in: a forced sign-out at start may have left the previous
  // user's data behind.
  if (auto cleared = api_->clear_storage(); !cleared.ok()) {
    spdlog::warn("Failed to clear storage: {}", cleared.error().message());
  } else {
    spdlog::info("Storage cleared on logout");
  }
  return response(msg, "logout", logout_reply(unreached), quv);
}

json logout_reply(const std::optional<std::string>& unreached) {
  json out = {{"message", "Logout successful"}, {"success", true}};
  if (unreached) {
    out["cloudNotified"] = false;
    out["cloudError"] = *unreached;
  }
  return out;
}

// ---- info ----------------------------------------------------------------------------------

AuthInfoHandler::AuthInfoHandler(std::shared_ptr<ApiService> api) : api_(std::move(api)) {}

Result<QuorrelResponse> AuthInfoHandler::handle(const IpcMessage& msg) {
  spdlog::info("Handling auth:info request");
  const std::optional<std::string> quv = request_quv(msg);
  const json signed_out = {{"authenticated", false}, {"message", "Not authenticated"}};
  if (!api_->is_authenticated()) return response(msg, "info", signed_out, quv);

  auto user = api_->get_user();
  auto tokens = api_->ensure_fresh_token();
  // A refused refresh signs the user out; say so instead of half a sign-in.
  if (!api_->is_authenticated()) return response(msg, "info", signed_out, quv);
  return response(msg, "info",
                  json{{"authenticated", true},
                       {"tokens", tokens ? tokens->to_json() : json(nullptr)},
                       {"user", user ? user->to_json() : json(nullptr)}},
                  quv);
}

// ---- the domain ----------------------------------------------------------------------------

Result<json> handle_auth(state::QuorrelState& state, const IpcMessage& msg) {
  if (msg.action == "info") return reply_data(AuthInfoHandler(state.api).handle(msg));

  if (msg.action == "login") {
    spdlog::debug("handle_auth: Creating LoginHandler");
    LoginHandler handler(state.api);
    spdlog::debug("handle_auth: Calling LoginHandler.handle()");
    auto data = reply_data(handler.handle(msg));
    spdlog::debug("handle_auth: LoginHandler.handle() returned");
    if (!data.ok() || !is_success(*data)) return data;
    spdlog::info("Login successful - clearing all caches");
    if (state.diff) state.diff->clear_cache();
    if (state.git) state.git->clear_cache();
    // Pointers belong to the user who set them.
    if (state.intents) state.intents->clear_memory();
    json out = std::move(data).value();
    out["_broadcast_auth_change"] = true;
    return out;
  }

  if (msg.action == "logout") {
    LogoutHandler handler(state.api);
    auto data = reply_data(handler.handle(msg));
    if (!data.ok() || !is_success(*data)) return data;

    spdlog::info("Logout successful (IPC) \u2014 wiping data and clearing caches");
    const auto report = state.api->wipe_all_data();
    state.clear_all_session_state();
    commands::streams::reset_quv_zero_buffers();
    json out = std::move(data).value();
    out["_broadcast_auth_change"] = true;
    out["warning"] = logout_warning(report);
    return out;
  }

  return support::make_error("Unknown auth action: {}", msg.action);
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
