// Passing telemetry events to the telemetry service and answering at once.
#include "quorrel/handlers/telemetry.hpp"

#include <nlohmann/json.hpp>

#include "quorrel/services/telemetry.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::telemetry {

using nlohmann::json;
namespace service = services::telemetry;

QuorrelResponse ok(std::string_view action, const IpcMessage& msg) {
  return QuorrelResponse{"telemetry", std::string(action), json{{"success", true}}, msg.quv, msg.agent_id};
}

support::Result<json> handle_telemetry(state::QuorrelState& state, const IpcMessage& msg) {
  service::TelemetryService* telemetry = state.telemetry.get();
  if (msg.action == "record") {
    if (telemetry != nullptr) telemetry->record(msg.data);
  } else if (msg.action == "acted_on") {
    if (telemetry != nullptr) telemetry->acted_on(msg.data);
  } else if (msg.action == "turn_end") {
    if (telemetry != nullptr) telemetry->turn_tracker().end_turn(service::resolve_session_id(msg.data));
  } else {
    return support::make_error("Unknown telemetry action: {}", msg.action);
  }
  return reply_data(ok(msg.action, msg));
}

}  // namespace quorrel::handlers::telemetry
