// The agent session handlers and the table of "claude-code" actions.
#include "quorrel/handlers/claude_code.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/claude_code/service.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"

namespace quorrel::handlers::claude_code {

using nlohmann::json;
using support::Error;

namespace {

QuorrelResponse respond(const IpcMessage& msg, json data) {
  return QuorrelResponse{msg.domain, msg.action, std::move(data), msg.quv, msg.agent_id};
}

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string_view cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

json failed(const Error& err) { return json{{"success", false}, {"error", err.message()}}; }

}  // namespace

support::Result<QuorrelResponse> StartSessionHandler::handle(const IpcMessage& msg) {
  const auto root = support::json::text_member(msg.data, "projectRoot");
  if (!root) return Error("Missing projectRoot");
  const auto resume = support::json::text_member(msg.data, "sessionId");
  spdlog::info("Starting Claude Code session for: {}", *root);
  auto session = service_->start_session(*root, resume);
  if (!session.ok()) {
    spdlog::warn("Failed to start Claude Code session: {}", session.error().chain());
    return respond(msg, failed(session.error()));
  }
  return respond(msg, json{{"success", true}, {"session", session->to_json()}});
}

support::Result<QuorrelResponse> SendMessageHandler::handle(const IpcMessage& msg) {
  const auto message = support::json::text_member(msg.data, "message");
  if (!message) return Error("Missing message content");
  spdlog::info("Sending message to Claude Code: {}...", cut_bytes(*message, 50));
  if (auto sent = service_->send_message(*message); !sent.ok()) {
    spdlog::warn("Failed to send message to Claude Code: {}", sent.error().chain());
    return respond(msg, failed(sent.error()));
  }
  return respond(msg, json{{"success", true}});
}

support::Result<QuorrelResponse> AnswerQuestionHandler::handle(const IpcMessage& msg) {
  const auto request_id = support::json::text_member(msg.data, "requestId");
  if (!request_id) return Error("Missing requestId");
  const auto answer = support::json::text_member(msg.data, "answer");
  if (!answer) return Error("Missing answer");
  spdlog::info("Answering Claude Code question: {}", *request_id);
  if (auto sent = service_->answer_question(*request_id, *answer); !sent.ok()) {
    spdlog::warn("Failed to answer Claude Code question: {}", sent.error().chain());
    return respond(msg, failed(sent.error()));
  }
  return respond(msg, json{{"success", true}});
}

support::Result<QuorrelResponse> StopSessionHandler::handle(const IpcMessage& msg) {
  spdlog::info("Stopping Claude Code session");
  service_->stop_session();
  return respond(msg, json{{"success", true}});
}

support::Result<QuorrelResponse> GetSessionHandler::handle(const IpcMessage& msg) {
  const auto session = service_->get_session();
  const double usage = service_->get_context_usage();
  const bool active = service_->is_active();
  return respond(msg, json{{"success", true},
                           {"session", session ? session->to_json() : json(nullptr)},
                           {"contextUsage", usage},
                           {"isActive", active}});
}

support::Result<QuorrelResponse> ProjectContextHandler::handle(const IpcMessage& msg) {
  // includeTeamIntents, maxTeamIntents and maxDecisions are accepted and have no effect.
  const std::string origin = support::json::text_member(msg.data, "repoOrigin").value_or("");
  spdlog::info("Getting project context for: {}", origin);
  const std::string session_key = msg.agent_id && !msg.agent_id->empty() ? *msg.agent_id : msg.quv;
  const std::optional<std::string> active = lookup_ ? lookup_(origin, session_key) : std::nullopt;
  return respond(msg, json{{"success", true},
                           {"activeIntentId", active ? json(*active) : json(nullptr)},
                           {"hasActiveIntent", active.has_value()},
                           {"teamIntents", json::array()},
                           {"recentDecisions", json::array()}});
}

namespace {

using Build = std::function<std::unique_ptr<RouteHandler>(state::QuorrelState&)>;

const std::map<std::string, Build, std::less<>>& action_table() {
  using S = state::QuorrelState;
  static const std::map<std::string, Build, std::less<>> table = {
      {"start-session", [](S& s) { return std::make_unique<StartSessionHandler>(s.claude_code); }},
      {"send-message", [](S& s) { return std::make_unique<SendMessageHandler>(s.claude_code); }},
      {"stop-session", [](S& s) { return std::make_unique<StopSessionHandler>(s.claude_code); }},
      {"get-session", [](S& s) { return std::make_unique<GetSessionHandler>(s.claude_code); }},
      {"answer-question", [](S& s) { return std::make_unique<AnswerQuestionHandler>(s.claude_code); }},
      {"project-context",
       [](S& s) { return std::make_unique<ProjectContextHandler>(s.agent_links.active_intent_for); }},
  };
  return table;
}

}  // namespace

support::Result<json> handle_claude_code(state::QuorrelState& state, const IpcMessage& msg) {
  const auto& table = action_table();
  auto it = table.find(msg.action);
  if (it == table.end()) return support::make_error("Unknown claude-code action: {}", msg.action);
  auto handler = it->second(state);
  return reply_data(handler->handle(msg));
}

}  // namespace quorrel::handlers::claude_code
