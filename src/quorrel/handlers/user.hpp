// The "user" domain's request record, info handler and dispatcher.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::state {
class QuorrelState;
}

// The engine domain "user": the signed-in user and the user's settings.
namespace quorrel::handlers::user {

// Request data of "user"/"info".
struct UserInfoRequest {
  std::optional<std::string> quv;

  static const support::record::Spec& record_spec();
};

// "user"/"info": {authenticated, tokens, user}, with the access token refreshed first when
// it is about to expire.
class InfoHandler : public RouteHandler {
 public:
  explicit InfoHandler(std::shared_ptr<services::api::ApiService> api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::api::ApiService> api_;
};

// The dispatcher of the domain "user".
support::Result<nlohmann::json> handle_user(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::user
