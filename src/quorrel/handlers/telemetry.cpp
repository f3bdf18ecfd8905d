// Passing telemetry events to the telemetry service and answering at once.
#include "quorrel/handlers/telemetry.hpp"

#include <nlohmann/json.hpp>

#include "quorrel/binder.hpp"
#include "quorrel/services/telemetry.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::telemetry {

using nlohmann::json;
namespace service = services::telemetry;

QuorrelResponse ok(std::string_view action, const IpcMessage& msg) {
  return QuorrelResponse{"telemetry", std::string(action), json{{"success", true}}, msg.quv, msg.agent_id};
}

void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // Taken even when the service is off: the client needs nothing but the acknowledgement.
  binder.bind("telemetry", "record", [](S& s, const M& msg) -> state::Outcome {
    if (s.telemetry) s.telemetry->record(msg.data);
    return reply_data(ok(msg.action, msg));
  });
  binder.bind("telemetry", "acted_on", [](S& s, const M& msg) -> state::Outcome {
    if (s.telemetry) s.telemetry->acted_on(msg.data);
    return reply_data(ok(msg.action, msg));
  });
  binder.bind("telemetry", "turn_end", [](S& s, const M& msg) -> state::Outcome {
    if (s.telemetry) s.telemetry->turn_tracker().end_turn(service::resolve_session_id(msg.data));
    return reply_data(ok(msg.action, msg));
  });
}

}  // namespace quorrel::handlers::telemetry
