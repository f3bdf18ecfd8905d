// Front-end commands that label editor context and upload file selections.
#include "commands/context.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "bridge/process_manager.hpp"
#include "quorrel/state.hpp"

namespace commands::quorrel {

using nlohmann::json;
using ::quorrel::services::context::ContextService;

namespace {

// Copied under the engine mutex, which is released before any cloud request.
support::Result<std::shared_ptr<ContextService>> context_service(bridge::process_manager::ProcessManager& pm) {
  auto engine = pm.quorrel_state.lock();
  // Either the engine or its context service may be absent, and both cases give the same error.
  if (!*engine || !(*engine)->context) return support::Error("Quorrel state not initialized");
  // The shared pointer keeps the service alive for the caller even if the engine is replaced after
  // the lock is gone.
  return (*engine)->context;
}

}  // namespace

// There are two kinds of failure. Without a service or applied labels the call itself returns an
// error, while a failed upload still returns a result.
support::Result<json> quorrel_apply_context(const ::quorrel::services::context::ContextRequest& request,
                                            bridge::process_manager::ProcessManager& pm) {
  auto service = context_service(pm);
  if (!service.ok()) return service.error();
  auto applied = (*service)->apply_context(request);
  if (!applied.ok()) return applied.error();
  namespace rec = support::record;
  json out{{"file_context", rec::write<::quorrel::services::context::FileContext, json>(applied->file_context)},
           {"project_context",
            rec::write<::quorrel::services::context::ProjectContext, json>(applied->project_context)},
           {"success", !applied->upload_error.has_value()}};
  // Set only on a failed upload, so "error" is present exactly when "success" is false.
  if (applied->upload_error) out["error"] = *applied->upload_error;
  return out;
}

support::Result<json> quorrel_send_selection(
    const std::string& origin, const std::string& active_path,
    const std::vector<::quorrel::services::context::Selection>& selections,
    bridge::process_manager::ProcessManager& pm) {
  auto service = context_service(pm);
  if (!service.ok()) return service.error();
  // Unlike a failed upload in quorrel_apply_context, a failure here is the call's own error, so a
  // returned object always says success.
  auto sent = (*service)->send_selection(origin, active_path, selections);
  if (!sent.ok()) return sent.error();
  return json{{"success", true}};
}

}  // namespace commands::quorrel
