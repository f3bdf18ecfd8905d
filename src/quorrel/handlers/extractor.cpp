// Starting decision extraction from an agent session's transcript.
#include "quorrel/handlers/extractor.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/extractor.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::extractor {

using nlohmann::json;
using support::Result;
namespace record = support::record;

const record::Spec& TriggerRequest::record_spec() {
  using R = TriggerRequest;
  static const record::Spec spec{"TriggerRequest",
                                 {record::field<&R::session_id>("session_id"), record::field<&R::cwd>("cwd")}};
  return spec;
}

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

Result<QuorrelResponse> ExtractorTriggerHandler::handle(const IpcMessage& msg) {
  auto read = read_trigger_request(msg.data);
  if (!read.ok()) return read.error();
  spdlog::debug("extractor:trigger session={} cwd={}", read->session_id, read->cwd);
  const std::string session_key = msg.agent_id.value_or(msg.quv);
  auto outcome = service_->trigger(read->session_id, read->cwd, session_key);
  return QuorrelResponse{"extractor", msg.action, outcome.to_json(), msg.quv, msg.agent_id};
}

Result<json> handle_extractor(state::QuorrelState& state, const IpcMessage& msg) {
  if (msg.action != "trigger") return support::make_error("Unknown extractor action: {}", msg.action);
  if (!state.extractor) return support::Error("The decision extractor is not running");
  ExtractorTriggerHandler handler(state.extractor);
  return reply_data(handler.handle(msg));
}

}  // namespace quorrel::handlers::extractor
