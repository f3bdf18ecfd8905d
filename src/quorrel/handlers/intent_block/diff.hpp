// The diff display request and action shared by the "intent" and "intent-block" domains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class QuorrelState;
}

namespace quorrel::handlers::intent_block {

struct GetDiffDisplayRequest {
  std::string repo_origin;
  std::uint32_t depth = 1;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

// What an intent has changed so far in the local clone of a repository, per file and hunk:
// the action "get-diff-display" of both the "intent" and the "intent-block" domains, bound with
// the record above. Failures after the request has been read are reply data.
support::Result<nlohmann::json> get_diff_display(state::QuorrelState& state, const IpcMessage& msg,
                                                 const GetDiffDisplayRequest& request);

}  // namespace quorrel::handlers::intent_block
