// The "stop-collision" domain's handlers and dispatcher.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::services::stop_collision {
class StopCollisionService;
}
namespace quorrel::state {
class QuorrelState;
}

// The "stop-collision" domain: the report when an agent stops, and the mode per origin.
namespace quorrel::handlers::stop_collision {

using ServicePtr = std::shared_ptr<services::stop_collision::StopCollisionService>;

class StopCollisionCheckHandler : public RouteHandler {
 public:
  explicit StopCollisionCheckHandler(ServicePtr service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ServicePtr service_;
};

class StopCollisionGetModeHandler : public RouteHandler {
 public:
  explicit StopCollisionGetModeHandler(ServicePtr service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ServicePtr service_;
};

class StopCollisionSetModeHandler : public RouteHandler {
 public:
  explicit StopCollisionSetModeHandler(ServicePtr service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ServicePtr service_;
};

// "Unknown stop-collision action: {}" for any other action.
support::Result<nlohmann::json> handle_stop_collision(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::stop_collision
