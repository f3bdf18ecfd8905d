// The agent session handlers and the table of "claude-code" actions.
#include "quorrel/handlers/claude_code.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/claude_code/service.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::claude_code {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

json failed(const Error& err) { return json{{"success", false}, {"error", err.message()}}; }

Result<json> start_session(state::QuorrelState& state, const IpcMessage& msg) {
  const auto root = support::json::text_member(msg.data, "projectRoot");
  if (!root) return Error("Missing projectRoot");
  const auto resume = support::json::text_member(msg.data, "sessionId");
  spdlog::info("Starting Claude Code session for: {}", *root);
  auto session = state.claude_code->start_session(*root, resume);
  if (!session.ok()) {
    spdlog::warn("Failed to start Claude Code session: {}", session.error().chain());
    return failed(session.error());
  }
  return json{{"success", true}, {"session", session->to_json()}};
}

Result<json> send_message(state::QuorrelState& state, const IpcMessage& msg) {
  const auto message = support::json::text_member(msg.data, "message");
  if (!message) return Error("Missing message content");
  spdlog::info("Sending message to Claude Code: {}...", support::text::truncate_bytes(*message, 50));
  if (auto sent = state.claude_code->send_message(*message); !sent.ok()) {
    spdlog::warn("Failed to send message to Claude Code: {}", sent.error().chain());
    return failed(sent.error());
  }
  return json{{"success", true}};
}

Result<json> answer_question(state::QuorrelState& state, const IpcMessage& msg) {
  const auto request_id = support::json::text_member(msg.data, "requestId");
  if (!request_id) return Error("Missing requestId");
  const auto answer = support::json::text_member(msg.data, "answer");
  if (!answer) return Error("Missing answer");
  spdlog::info("Answering Claude Code question: {}", *request_id);
  if (auto sent = state.claude_code->answer_question(*request_id, *answer); !sent.ok()) {
    spdlog::warn("Failed to answer Claude Code question: {}", sent.error().chain());
    return failed(sent.error());
  }
  return json{{"success", true}};
}

Result<json> stop_session(state::QuorrelState& state, const IpcMessage&) {
  spdlog::info("Stopping Claude Code session");
  state.claude_code->stop_session();
  return json{{"success", true}};
}

Result<json> get_session(state::QuorrelState& state, const IpcMessage&) {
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
  const std::string session_key = msg.agent_id && !msg.agent_id->empty() ? *msg.agent_id : msg.quv;
  const auto& lookup = state.agent_links.active_intent_for;
  const std::optional<std::string> active = lookup ? lookup(origin, session_key) : std::nullopt;
  return json{{"success", true},
              {"activeIntentId", active ? json(*active) : json(nullptr)},
              {"hasActiveIntent", active.has_value()},
              {"teamIntents", json::array()},
              {"recentDecisions", json::array()}};
}

}  // namespace

void bind_actions(state::Binder& binder) {
  binder.bind("claude-code", "start-session", start_session);
  binder.bind("claude-code", "send-message", send_message);
  binder.bind("claude-code", "stop-session", stop_session);
  binder.bind("claude-code", "get-session", get_session);
  binder.bind("claude-code", "answer-question", answer_question);
  binder.bind("claude-code", "project-context", project_context);
}

}  // namespace quorrel::handlers::claude_code
