// The "telemetry" domain's fixed answer and actions.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class Binder;
}

namespace quorrel::handlers::telemetry {

// The fixed answer of the telemetry actions: {"success": true} for the request.
QuorrelResponse ok(std::string_view action, const IpcMessage& msg);

// The "telemetry" domain: "record", "acted_on" and "turn_end" always succeed at once (posting
// happens in the background).
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::telemetry
