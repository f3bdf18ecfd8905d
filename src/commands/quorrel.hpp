// Front-end account commands and access to the engine's cloud client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}
namespace quorrel::services::api {
class ApiService;
struct AuthResponse;
}

// The front end's account and GitHub commands.
namespace commands::quorrel {

// The engine's cloud client, copied under the engine mutex, which is released before
// returning. "Quorrel state not initialized" while the engine is not up.
support::Result<std::shared_ptr<::quorrel::services::api::ApiService>> api_service(
    bridge::process_manager::ProcessManager& pm);

// Hands a sign-in the cloud service granted to the engine, which takes it over in one step
// under its mutex (QuorrelState::apply_sign_in). Every front-end sign-in goes this way.
support::Status apply_sign_in(bridge::process_manager::ProcessManager& pm,
                              ::quorrel::services::api::AuthResponse signed_in);

// Signs in with e-mail and password, persists the sign-in and tells editors and extensions:
// {success, tokens, user}, or the sign-in's error text.
support::Result<nlohmann::json> quorrel_login(const std::string& email, const std::string& password,
                                              bridge::process_manager::ProcessManager& pm);
// Signs out, wipes the local data and the session state and tells editors and extensions:
// {message, success, warning}. Nobody signed in: {message, success}, nothing sent or wiped.
support::Result<nlohmann::json> quorrel_logout(bridge::process_manager::ProcessManager& pm);
// The engine's sign-in and user summaries.
support::Result<nlohmann::json> quorrel_get_auth_info(bridge::process_manager::ProcessManager& pm);
support::Result<nlohmann::json> quorrel_get_user_info(bridge::process_manager::ProcessManager& pm);
// The stored language of the front end when supported, else the system locale's language
// when supported, else "en".
std::string quorrel_get_initial_language(bridge::process_manager::ProcessManager& pm);

}  // namespace commands::quorrel
