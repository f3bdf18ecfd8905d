// The "pre-edit-check" domain's handlers and dispatcher.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::services::pre_edit_check::orchestrator {
class PreEditCheckService;
}
namespace quorrel::services::pre_edit_check::resolution {
class ResolutionContextService;
}
namespace quorrel::state {
class QuorrelState;
}

// The "pre-edit-check" domain: the check of a planned edit range, and the resolution context
// of an overlap with a peer's live edit.
namespace quorrel::handlers::pre_edit_check {

class EvaluateHandler : public RouteHandler {
 public:
  explicit EvaluateHandler(std::shared_ptr<services::pre_edit_check::orchestrator::PreEditCheckService> service)
      : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::pre_edit_check::orchestrator::PreEditCheckService> service_;
};

class ResolutionContextHandler : public RouteHandler {
 public:
  explicit ResolutionContextHandler(
      std::shared_ptr<services::pre_edit_check::resolution::ResolutionContextService> service)
      : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::pre_edit_check::resolution::ResolutionContextService> service_;
};

// "Unknown pre-edit-check action: {}" for any other action.
support::Result<nlohmann::json> handle_pre_edit_check(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::pre_edit_check
