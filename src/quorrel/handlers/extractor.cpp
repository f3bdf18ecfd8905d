// Starting decision extraction from an agent session's transcript.
#include "quorrel/handlers/extractor.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/services/extractor.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::extractor {

using nlohmann::json;
using support::Result;
namespace record = support::record;

// Turns a trigger message into a typed request and passes it to the extractor held in the state,
// whose outcome goes back as JSON. The binding joins the two steps, reading the data first and
// then calling trigger with the record.
const record::Spec& TriggerRequest::record_spec() {
  using R = TriggerRequest;
  static const record::Spec spec{"TriggerRequest",
                                 {record::field<&R::session_id>("session_id"), record::field<&R::cwd>("cwd")}};
  return spec;
}

// The spec knows only "session_id", so "sessionId" is renamed in a copy before reading. Data with
// both names is refused, even when their values agree.
Result<TriggerRequest> read_trigger_request(const json& data) {
  if (data.is_object() && data.contains("sessionId")) {
    if (data.contains("session_id")) return support::Error("duplicate field `session_id`");
    json renamed = data;
    renamed["session_id"] = renamed["sessionId"];
    renamed.erase("sessionId");
    return record::read<TriggerRequest>(renamed);
  }
  return record::read<TriggerRequest>(data);
}

namespace {

Result<json> trigger(state::QuorrelState& state, const IpcMessage& msg, const TriggerRequest& request) {
  if (!state.extractor) return support::Error("The decision extractor is not running");
  spdlog::debug("extractor:trigger session={} cwd={}", request.session_id, request.cwd);
  // Only an absent agent_id falls back to quv; one that is present but empty is still used.
  const std::string session_key = msg.agent_id.value_or(msg.quv);
  return state.extractor->trigger(request.session_id, request.cwd, session_key).to_json();
}

}  // namespace

void bind_actions(state::Binder& binder) {
  binder.bind_read("extractor", "trigger", read_trigger_request, trigger);
}

}  // namespace quorrel::handlers::extractor
