// Front-end GitHub commands and the JSON text of a rejected cloud call.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/api/github_link.hpp"
#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}

// The front end's GitHub commands: browser sign-in, registration, account link, link status
// and the cloud's GitHub directory. A failure is rejected with the text of api_error_json().
namespace commands::quorrel {

using BrowserOpener = ::quorrel::services::api::github_link::Opener;

// The rejection text of a failed cloud call: compact JSON {"message", "reason", "status"},
// keys in that order, absent values null.
std::string api_error_json(const support::Error& error);

// Signs in through the browser. Resolves with {success, tokens, user}, or with
// {github, needsEmail, ticket} when the account still needs an e-mail address.
support::Result<nlohmann::json> quorrel_github_login(
    bridge::process_manager::ProcessManager& pm, const BrowserOpener& open,
    std::chrono::milliseconds wait = ::quorrel::services::api::github_link::CALLBACK_WAIT);

// Completes a sign-in that needed an e-mail address; the cloud's reply unchanged.
support::Result<nlohmann::json> quorrel_github_register(bridge::process_manager::ProcessManager& pm,
                                                        const std::string& ticket,
                                                        const std::string& email,
                                                        const std::optional<std::string>& lang);

// Links a GitHub account to the signed-in user; the cloud's `github` member.
support::Result<nlohmann::json> quorrel_github_link(
    bridge::process_manager::ProcessManager& pm, const BrowserOpener& open,
    std::chrono::milliseconds wait = ::quorrel::services::api::github_link::CALLBACK_WAIT);

// One authenticated request each; the cloud's reply unchanged.
support::Result<nlohmann::json> quorrel_github_link_status(bridge::process_manager::ProcessManager& pm);
support::Result<nlohmann::json> quorrel_github_unlink(bridge::process_manager::ProcessManager& pm);
support::Result<nlohmann::json> quorrel_github_install_url(bridge::process_manager::ProcessManager& pm);
support::Result<nlohmann::json> quorrel_github_directory_status(bridge::process_manager::ProcessManager& pm,
                                                                const std::string& origin);
support::Result<nlohmann::json> quorrel_github_directory_refresh(bridge::process_manager::ProcessManager& pm);

}  // namespace commands::quorrel
