// The "capture-thoughts" domain's handler and dispatcher.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class QuorrelState;
}

// The "capture-thoughts" domain: copies an agent's transcript text into its capture log.
namespace quorrel::handlers::capture_thoughts {

class CaptureHandler : public RouteHandler {
 public:
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};

// "capture"; other actions fail with "Unknown capture-thoughts action: {}".
support::Result<nlohmann::json> handle_capture_thoughts(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::capture_thoughts
