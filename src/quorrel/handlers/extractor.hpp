// The "extractor" domain's trigger request, handler and dispatcher.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::extractor {
class ExtractorService;
}
namespace quorrel::state {
class QuorrelState;
}

namespace quorrel::handlers::extractor {

struct TriggerRequest {
  std::string session_id;  // "sessionId" or "session_id"
  std::string cwd;
  static const support::record::Spec& record_spec();
};

support::Result<TriggerRequest> read_trigger_request(const nlohmann::json& data);

class ExtractorTriggerHandler : public RouteHandler {
 public:
  explicit ExtractorTriggerHandler(std::shared_ptr<services::extractor::ExtractorService> service)
      : service_(std::move(service)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::extractor::ExtractorService> service_;
};

// The dispatcher of the domain "extractor".
support::Result<nlohmann::json> handle_extractor(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::extractor
