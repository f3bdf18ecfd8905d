// The "telemetry" domain's fixed answer and dispatcher.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class QuorrelState;
}

namespace quorrel::handlers::telemetry {

// The fixed answer of the telemetry actions: {"success": true} for the request.
QuorrelResponse ok(std::string_view action, const IpcMessage& msg);

// The "telemetry" domain: "record", "acted_on" and "turn_end" always succeed at once (posting
// happens in the background); any other action fails with "Unknown telemetry action: {}".
support::Result<nlohmann::json> handle_telemetry(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::telemetry
