// The "arbiter" domain's handlers and dispatcher.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::services::arbiter {
class ArbiterService;
}
namespace quorrel::state {
class QuorrelState;
}

// The "arbiter" domain: judge overlaps ("resolve") or judge and apply them ("apply").
namespace quorrel::handlers::arbiter {

using ServicePtr = std::shared_ptr<services::arbiter::ArbiterService>;

class ArbiterResolveHandler : public RouteHandler {
 public:
  explicit ArbiterResolveHandler(ServicePtr service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ServicePtr service_;
};

class ArbiterApplyHandler : public RouteHandler {
 public:
  explicit ArbiterApplyHandler(ServicePtr service) : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ServicePtr service_;
};

// "Unknown arbiter action: {}" for any other action.
support::Result<nlohmann::json> handle_arbiter(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::arbiter
