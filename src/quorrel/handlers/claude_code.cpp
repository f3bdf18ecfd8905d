// The agent session handlers and the table of "claude-code" actions.
#include "quorrel/handlers/claude_code.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/claude_code/service.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"

namespace quorrel::handlers::claude_code {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string_view cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Here the text is longer than `max`, so text[end] is a valid index. Continuation bytes have the
  // form 10xxxxxx; the loop steps back until `end` sits on a byte that starts a character, which
  // is then left out. With max 50 and a three-byte character at bytes 49 to 51, `end` goes from 50
  // to 49 and 49 bytes are kept.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A request that lacks what it needs is refused (`err`); a failure of the session itself is
// answered as {success: false, error} (bound below).
struct StartSessionRequest {
  std::string root;
  std::optional<std::string> resume;
};
// Only `projectRoot` is required. A `sessionId` becomes `resume`, and its absence is passed on to
// the service as an empty optional rather than refused.
Result<StartSessionRequest> read_start_session(const json& data) {
  auto root = support::json::text_member(data, "projectRoot");
  if (!root) return Error("Missing projectRoot");
  return StartSessionRequest{std::move(*root), support::json::text_member(data, "sessionId")};
}

Result<std::string> read_message(const json& data) {
  auto message = support::json::text_member(data, "message");
  if (!message) return Error("Missing message content");
  return std::move(*message);
}

// Both members are required; read_answer() never hands over a half-filled one.
struct AnswerRequest {
  std::string request_id;
  std::string answer;
};
// `requestId` is checked first, so a request that lacks both members is told only about that one.
Result<AnswerRequest> read_answer(const json& data) {
  auto request_id = support::json::text_member(data, "requestId");
  if (!request_id) return Error("Missing requestId");
  auto answer = support::json::text_member(data, "answer");
  if (!answer) return Error("Missing answer");
  return AnswerRequest{std::move(*request_id), std::move(*answer)};
}

Result<json> start_session(state::QuorrelState& state, const IpcMessage&, const StartSessionRequest& r) {
  spdlog::info("Starting Claude Code session for: {}", r.root);
  auto session = state.claude_code->start_session(r.root, r.resume);
  // The whole error chain goes to the log, and the same error is returned for the binding to shape
  // into the reply.
  if (!session.ok()) {
    spdlog::warn("Failed to start Claude Code session: {}", session.error().chain());
    return session.error();
  }
  return json{{"success", true}, {"session", session->to_json()}};
}

Result<json> send_message(state::QuorrelState& state, const IpcMessage&, const std::string& message) {
  // Only the first 50 bytes of the message are logged; the service gets the full text. The cut
  // keeps to character boundaries so that the log line stays valid UTF-8.
  spdlog::info("Sending message to Claude Code: {}...", cut_bytes(message, 50));
  if (auto sent = state.claude_code->send_message(message); !sent.ok()) {
    spdlog::warn("Failed to send message to Claude Code: {}", sent.error().chain());
    return sent.error();
  }
  return json{{"success", true}};
}

Result<json> answer_question(state::QuorrelState& state, const IpcMessage&, const AnswerRequest& r) {
  spdlog::info("Answering Claude Code question: {}", r.request_id);
  if (auto sent = state.claude_code->answer_question(r.request_id, r.answer); !sent.ok()) {
    spdlog::warn("Failed to answer Claude Code question: {}", sent.error().chain());
    return sent.error();
  }
  return json{{"success", true}};
}

Result<json> stop_session(state::QuorrelState& state, const IpcMessage&) {
  spdlog::info("Stopping Claude Code session");
  // Nothing is checked after the call, so the reply is the same whether or not a session was
  // running.
  state.claude_code->stop_session();
  return json{{"success", true}};
}

Result<json> get_session(state::QuorrelState& state, const IpcMessage&) {
  // Three separate questions to the service, put together into one reply. Having no session is not
  // an error: `session` is then null and `success` stays true.
  const auto session = state.claude_code->get_session();
  const double usage = state.claude_code->get_context_usage();
  const bool active = state.claude_code->is_active();
  return json{{"success", true},
              {"session", session ? session->to_json() : json(nullptr)},
              {"contextUsage", usage},
              {"isActive", active}};
}

Result<json> project_context(state::QuorrelState& state, const IpcMessage& msg) {
  // includeTeamIntents, maxTeamIntents and maxDecisions are accepted and have no effect.
  const std::string origin = support::json::text_member(msg.data, "repoOrigin").value_or("");
  spdlog::info("Getting project context for: {}", origin);
  // An empty agent id counts as none. Agent id "a1" with client id "q7" gives "a1"; an empty or
  // absent agent id gives "q7".
  const std::string session_key = msg.agent_id && !msg.agent_id->empty() ? *msg.agent_id : msg.quv;
  // The lookup may be unset, and calling an empty function object would throw, so it is tested
  // first. Unset, or finding nothing, both read as no active intent.
  const auto& lookup = state.agent_links.active_intent_for;
  const std::optional<std::string> active = lookup ? lookup(origin, session_key) : std::nullopt;
  return json{{"success", true},
              {"activeIntentId", active ? json(*active) : json(nullptr)},
              {"hasActiveIntent", active.has_value()},
              {"teamIntents", json::array()},
              {"recentDecisions", json::array()}};
}

}  // namespace

// The three actions that can fail share one failure shape. The other three handlers have no path
// that returns an error, so none is declared for them.
void bind_actions(state::Binder& binder) {
  constexpr auto unsuccessful = state::Failure::Unsuccessful;
  binder.bind_read("claude-code", "start-session", read_start_session, start_session).fails_as(unsuccessful);
  binder.bind_read("claude-code", "send-message", read_message, send_message).fails_as(unsuccessful);
  binder.bind("claude-code", "stop-session", stop_session);
  binder.bind("claude-code", "get-session", get_session);
  binder.bind_read("claude-code", "answer-question", read_answer, answer_question).fails_as(unsuccessful);
  binder.bind("claude-code", "project-context", project_context);
}

}  // namespace quorrel::handlers::claude_code
