// The "claude-code" domain's session handlers, project context and dispatcher.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class QuorrelState;
}
namespace quorrel::services::claude_code {
class ClaudeCodeService;
}

// The "claude-code" domain: the agent session over the command-line tool, and the intent
// that is current for an agent in a repository.
namespace quorrel::handlers::claude_code {

using services::claude_code::ClaudeCodeService;

class StartSessionHandler : public RouteHandler {
 public:
  explicit StartSessionHandler(std::shared_ptr<ClaudeCodeService> service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<ClaudeCodeService> service_;
};

class SendMessageHandler : public RouteHandler {
 public:
  explicit SendMessageHandler(std::shared_ptr<ClaudeCodeService> service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<ClaudeCodeService> service_;
};

class AnswerQuestionHandler : public RouteHandler {
 public:
  explicit AnswerQuestionHandler(std::shared_ptr<ClaudeCodeService> service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<ClaudeCodeService> service_;
};

class StopSessionHandler : public RouteHandler {
 public:
  explicit StopSessionHandler(std::shared_ptr<ClaudeCodeService> service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<ClaudeCodeService> service_;
};

class GetSessionHandler : public RouteHandler {
 public:
  explicit GetSessionHandler(std::shared_ptr<ClaudeCodeService> service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<ClaudeCodeService> service_;
};

// (origin, session key) -> the intent current for that session in any slot of the origin.
using ActiveIntentLookup =
    std::function<std::optional<std::string>(const std::string& origin, const std::string& session_key)>;

// Which intent is current for the asking agent (its agent id, else its client id) in a
// repository. Team intents and recent decisions are always empty lists.
class ProjectContextHandler : public RouteHandler {
 public:
  explicit ProjectContextHandler(ActiveIntentLookup lookup) : lookup_(std::move(lookup)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ActiveIntentLookup lookup_;
};

// The domain's dispatcher; other actions fail with "Unknown claude-code action: {}".
support::Result<nlohmann::json> handle_claude_code(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::claude_code
