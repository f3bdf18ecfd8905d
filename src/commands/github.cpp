// Front-end GitHub commands: browser sign-in, account link, status and directory refresh.
#include "commands/github.hpp"

#include <variant>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bridge/broadcast.hpp"
#include "bridge/process_manager.hpp"
#include "commands/quorrel.hpp"
#include "quorrel/handlers/auth.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace commands::quorrel {

using nlohmann::json;
using support::Error;
using support::Result;
namespace api = ::quorrel::services::api;
namespace github_link = ::quorrel::services::api::github_link;

namespace {

// Keeps the kind and status of the failure under its JSON text.
Error rejection(const Error& error) { return Error(api_error_json(error), error); }

// One authenticated request without a body; the reply as it came.
Result<json> pass_through(bridge::process_manager::ProcessManager& pm, std::string_view method,
                          std::string_view path) {
  // api_service holds the engine mutex just long enough to copy the shared pointer. The request
  // therefore runs without that lock, and the copy keeps the service alive even if the engine
  // drops it meanwhile.
  auto service = api_service(pm);
  // Even this local failure passes through rejection, so the front end can parse each error of
  // these commands as the same JSON.
  if (!service.ok()) return rejection(service.error());
  auto reply = (*service)->make_authenticated_request(method, path);
  if (!reply.ok()) return rejection(reply.error());
  // Calling value on an rvalue lets the reply be moved out instead of copied.
  return std::move(reply).value();
}

}  // namespace

std::string api_error_json(const Error& error) {
  const api::github_link::ApiFailure failure = api::github_link::parse_api_failure(error);
  nlohmann::ordered_json out;
  out["message"] = failure.message;
  // Both branches are spelled as ordered_json because the conditional operator needs a common
  // type. The key is written either way: a failure with just the message timeout gives
  // {"message":"timeout","reason":null,"status":null}.
  out["reason"] = failure.reason ? nlohmann::ordered_json(*failure.reason) : nlohmann::ordered_json(nullptr);
  out["status"] = failure.status ? nlohmann::ordered_json(*failure.status) : nlohmann::ordered_json(nullptr);
  return support::json::dump(out);
}

// Runs in a fixed order: browser authorization, exchange of the code, saving the session, telling
// the extensions, reply. A failure before the save leaves the stored session as it was, and the
// engine mutex is not held by this function during the browser or cloud steps.
Result<json> quorrel_github_login(bridge::process_manager::ProcessManager& pm, const BrowserOpener& open,
                                  std::chrono::milliseconds wait) {
  auto service = api_service(pm);
  if (!service.ok()) return rejection(service.error());
  // The reference stays valid because service owns a share of the object until the function
  // returns.
  api::ApiService& cloud = **service;

  auto authorized = api::github_link::run_login_flow(cloud, open, wait);
  if (!authorized.ok()) return rejection(authorized.error());

  // The redirect address goes along with the code because OAuth expects the exchange to name the
  // one used for the authorization.
  auto outcome = cloud.github_login(authorized->code, authorized->redirect_uri);
  if (!outcome.ok()) return rejection(outcome.error());

  // Returns before anything is saved or broadcast, so whoever was signed in stays so. The front
  // end hands the ticket back through quorrel_github_register together with the address.
  if (auto* needs = std::get_if<api::GithubNeedsEmail>(&*outcome)) {
    return json{{"github", needs->github}, {"needsEmail", true}, {"ticket", needs->ticket}};
  }

  // The other alternative has returned above. If the variant ever gained a third one, this get
  // would throw bad_variant_access for it.
  const auto& signed_in = std::get<api::AuthResponse>(*outcome);
  // A sign-in that a restart would lose is not reported as one; another user's takes over
  // from the previous one as a sign-out would.
  if (auto saved = apply_sign_in(pm, signed_in); !saved.ok()) {
    spdlog::warn("Failed to save auth state: {}", saved.error().chain());
    return rejection(saved.error());
  }
  // Comes after the save so that the extensions hear about the new session. A failure is merely
  // logged, since the sign-in already stands and rejecting it would mislead the page.
  if (auto sent = bridge::broadcast::broadcast_auth_info(pm); !sent.ok()) {
    spdlog::warn("Failed to broadcast auth info after GitHub login: {}", sent.error().chain());
  }
  return ::quorrel::handlers::auth::signed_in_json(signed_in);
}

// Forwards the values and the reply; unlike quorrel_github_login it neither saves a session nor
// broadcasts.
Result<json> quorrel_github_register(bridge::process_manager::ProcessManager& pm, const std::string& ticket,
                                     const std::string& email, const std::optional<std::string>& lang) {
  auto service = api_service(pm);
  if (!service.ok()) return rejection(service.error());
  auto reply = (*service)->github_register(ticket, email, lang);
  if (!reply.ok()) return rejection(reply.error());
  return std::move(reply).value();
}

Result<json> quorrel_github_link(bridge::process_manager::ProcessManager& pm, const BrowserOpener& open,
                                 std::chrono::milliseconds wait) {
  auto service = api_service(pm);
  if (!service.ok()) return rejection(service.error());
  // The first star opens the result, the second the shared pointer. No apply_sign_in follows,
  // because linking does not change who is signed in.
  auto github = api::github_link::run_link_flow(**service, open, wait);
  if (!github.ok()) return rejection(github.error());
  return std::move(github).value();
}

Result<json> quorrel_github_link_status(bridge::process_manager::ProcessManager& pm) {
  return pass_through(pm, "GET", "/github/link");
}

Result<json> quorrel_github_unlink(bridge::process_manager::ProcessManager& pm) {
  // The path is the one the link status reads; the method alone makes it a removal.
  return pass_through(pm, "DELETE", "/github/link");
}

Result<json> quorrel_github_install_url(bridge::process_manager::ProcessManager& pm) {
  return pass_through(pm, "GET", "/github/install-url");
}

Result<json> quorrel_github_directory_status(bridge::process_manager::ProcessManager& pm,
                                             const std::string& origin) {
  // Encoding keeps the origin a single value: a&b travels as a%26b, where a bare & would start
  // another parameter. The joined string is a temporary that lives until pass_through returns,
  // long enough for its string_view parameter.
  return pass_through(pm, "GET",
                      "/github/directory/status?origin=" + support::text::percent_encode_query_value(origin));
}

Result<json> quorrel_github_directory_refresh(bridge::process_manager::ProcessManager& pm) {
  return pass_through(pm, "POST", "/github/directory/refresh");
}

}  // namespace commands::quorrel
