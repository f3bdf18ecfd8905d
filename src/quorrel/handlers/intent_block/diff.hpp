// The diff display request and handler shared by the "intent" and "intent-block" domains.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quorrel/message.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class QuorrelState;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::diff {
class DiffService;
}

namespace quorrel::handlers::intent_block {

struct GetDiffDisplayRequest {
  std::string repo_origin;
  std::uint32_t depth = 1;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

// What an intent has changed so far in the local clone of a repository, per file and hunk.
// Reached by "get-diff-display" of both the "intent" and the "intent-block" domains.
class GetDiffDisplayHandler : public RouteHandler {
 public:
  GetDiffDisplayHandler(std::shared_ptr<services::repo::RepoService> repo,
                        std::shared_ptr<services::diff::DiffService> diff);
  // Fails only when the request cannot be read; later failures are reply data.
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::repo::RepoService> repo_;
  std::shared_ptr<services::diff::DiffService> diff_;
};

// The action of both domains: the handler above for the state's services.
support::Result<nlohmann::json> get_diff_display(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::intent_block
