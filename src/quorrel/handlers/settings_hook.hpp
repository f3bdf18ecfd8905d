// The "settings-hook" domain's handlers and dispatcher.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class QuorrelState;
}

// The "settings-hook" domain: installs the agent's Stop hook and reports whether it is there.
namespace quorrel::handlers::settings_hook {

class InstallHandler : public RouteHandler {
 public:
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};

class StatusHandler : public RouteHandler {
 public:
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};

// "install" and "status"; other actions fail with "Unknown settings-hook action: {}".
support::Result<nlohmann::json> handle_settings_hook(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::settings_hook
