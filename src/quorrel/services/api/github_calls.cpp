// The GitHub sign-in calls. They go before anyone is signed in: no bearer token, no refresh,
// no retry.
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/json.hpp"

namespace quorrel::services::api {

using support::make_error;

namespace {

// The GitHub calls share this path, so they fail alike: a transport error is passed on as it is, a
// status outside 2xx becomes an api_refusal, and a 2xx body that is not JSON fails in the parse.
// The shape of the JSON is left to the caller to check.
Result<nlohmann::json> post_without_token(const ApiService& api, std::string_view path,
                                          const nlohmann::json& body) {
  support::http::Request req = api_request(api.base_url(), "POST", path);
  support::http::set_json_body(req, body);

  auto res = api.client().send(req);
  if (!res.ok()) return res.error();
  if (!res->is_success()) return api_refusal(res->status, res->body);
  return support::json::parse(res->body);
}

}  // namespace

Result<std::string> ApiService::github_login_start(const std::string& redirect_uri,
                                                   const std::string& state) {
  auto reply = post_without_token(*this, "/auth/github/start",
                                  nlohmann::json{{"redirectUri", redirect_uri}, {"state", state}});
  if (!reply.ok()) return reply.error();
  if (!reply->is_object()) return support::Error("auth/github/start returned no url");
  auto url = reply->find("url");
  // A missing `url` and one that is not text end in the same error; without the type test, get
  // would throw instead of returning a Result.
  if (url == reply->end() || !url->is_string()) return support::Error("auth/github/start returned no url");
  return url->get<std::string>();
}

Result<GithubLoginOutcome> ApiService::github_login(const std::string& code,
                                                    const std::string& redirect_uri) {
  auto reply = post_without_token(*this, "/auth/github",
                                  nlohmann::json{{"code", code}, {"redirectUri", redirect_uri}});
  if (!reply.ok()) return reply.error();
  // Refers into `reply`, so whatever is returned from it has to be copied out.
  const nlohmann::json& value = *reply;

  if (value.is_object()) {
    auto needs_email = value.find("needsEmail");
    // Only a JSON true selects this branch. A false, a 1 or the text "true" falls through and is
    // read as a finished sign-in.
    if (needs_email != value.end() && needs_email->is_boolean() && needs_email->get<bool>()) {
      auto ticket = value.find("ticket");
      // The ticket is what github_register sends to complete the account, so an answer without one
      // is an error here and is not tried as a sign-in.
      if (ticket == value.end() || !ticket->is_string()) {
        return support::Error("needsEmail answer carried no ticket");
      }
      auto github = value.find("github");
      return GithubLoginOutcome(GithubNeedsEmail{
          ticket->get<std::string>(), github == value.end() ? nlohmann::json(nullptr) : *github});
    }
  }

  // Reached by every other reply, including one that is no object; from_json decides whether it is
  // a sign-in, and its error becomes the call's.
  auto signed_in = AuthResponse::from_json(value);
  if (!signed_in.ok()) return signed_in.error();
  spdlog::info("GitHub login successful for user: {}", signed_in->user.email);
  return GithubLoginOutcome(std::move(signed_in).value());
}

Result<nlohmann::json> ApiService::github_register(const std::string& ticket, const std::string& email,
                                                   const std::optional<std::string>& lang) {
  nlohmann::json body = {{"ticket", ticket}, {"email", email}};
  // Without a language the member is left out of the body altogether, not sent as null.
  if (lang) body["lang"] = *lang;
  return post_without_token(*this, "/auth/github/register", body);
}

}  // namespace quorrel::services::api
