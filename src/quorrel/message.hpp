// Engine request and reply types, envelope parsing and reply writing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/failure_kind.hpp"

namespace quorrel::handlers {

// One parsed engine request, as the binder and handlers see it.
struct IpcMessage {
  std::string domain;
  std::string action;
  nlohmann::json data;  // null when the request had none
  std::string quv;      // the client id; "0" when the request had none
  std::optional<std::string> agent_id;  // a non-empty `_agentId` inside `data`
};

// The reply of the pass-through helpers (api_passthrough, telemetry); the binder keeps only
// `data`.
struct QuorrelResponse {
  std::string domain;
  std::string action;
  nlohmann::json data;
  std::optional<std::string> quv;
  std::optional<std::string> agent_id;
};

// The request envelope fields the engine reads, before routing.
struct Envelope {
  IpcMessage message;
  nlohmann::json msg_id;  // echoed unchanged; null when absent
  // The request's own text of `_msgId` when its parsed value would be written differently;
  // replies carry this text.
  std::string msg_id_text;
};

// Deepest nesting of arrays and objects accepted in a request. Deeper values would exhaust
// the stack when copied or written back.
inline constexpr int MAX_REQUEST_DEPTH = 128;

// Parses one request text: "Invalid JSON: {}", "Missing domain", "Missing action".
support::Result<Envelope> parse_envelope(std::string_view text);
// Keeps the exact `_msgId` text of the request text an envelope was read from.
void keep_msg_id_text(Envelope& envelope, std::string_view text);

// The same for a request that is already parsed: the nesting check ("Invalid JSON: {}"), then
// the fields. Callers that parse off the engine's turn check the nesting there.
support::Status check_request_depth(const nlohmann::json& request);
support::Result<Envelope> read_envelope(nlohmann::json request);

// The engine's answer to a routed request: the reply text, success_reply's or error_reply's
// (which fail only when the value cannot be written).
support::Result<std::string> reply_text(const Envelope& request,
                                        const support::Result<nlohmann::json>& outcome);

// The reply to a routed request: `data` on success, `err` on failure, keys sorted, compact.
// Fails only when the value cannot be written ("Failed to serialize response: {}").
support::Result<std::string> success_reply(const Envelope& request, const nlohmann::json& data);
support::Result<std::string> error_reply(const Envelope& request, std::string_view err);
// The same, with `errKind` beside `err` when the error is of a kind clients tell apart.
support::Result<std::string> error_reply(const Envelope& request, const support::Error& err);

// Writes `errorKind` (or `key`) beside a failure a reply reports in its data, when it has a kind
// (support/failure_kind.hpp).
void add_failure_kind(nlohmann::json& data, const support::Error& error, const char* key = "errorKind");

// A pass-through outcome as its binding passes it on: the response's data, or the error's own
// message without its causes.
support::Result<nlohmann::json> reply_data(support::Result<QuorrelResponse> outcome);

}  // namespace quorrel::handlers
