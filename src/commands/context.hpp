// Front-end commands for editor context labels and file selections.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/context/context_service.hpp"
#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}

// The front end's editor-context commands.
namespace commands::quorrel {

// Applies context labels to the request's lines and uploads the request:
// {file_context, project_context, success}; success is the upload's outcome, with its
// "error" text when it failed (the labels are kept either way).
support::Result<nlohmann::json> quorrel_apply_context(
    const ::quorrel::services::context::ContextRequest& request, bridge::process_manager::ProcessManager& pm);

// Reports the user's selections in one file to the cloud service: {success: true}, or the
// upload's error.
support::Result<nlohmann::json> quorrel_send_selection(
    const std::string& origin, const std::string& active_path,
    const std::vector<::quorrel::services::context::Selection>& selections,
    bridge::process_manager::ProcessManager& pm);

}  // namespace commands::quorrel
