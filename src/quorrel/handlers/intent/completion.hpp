// Committing for an intent: "commit" and "claimed-by-commit" of the "intent" domain; the
// pipeline behind "complete" is services::intents::completion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorrel/handlers/intent/handlers.hpp"
#include "support/record.hpp"

namespace quorrel::handlers::intent {

struct CommitIntentRequest {
  std::string repo_origin;
  std::string message;
  std::vector<std::string> files;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

struct ClaimedByCommitRequest {
  std::string repo_origin;
  std::string sha;
  std::optional<std::string> quv;
  static const support::record::Spec& record_spec();
};

// Bound with read_shaped of their records.
Reply commit_intent(S& s, const IpcMessage& msg, const CommitIntentRequest& r);
Reply claimed_by_commit(S& s, const IpcMessage& msg, const ClaimedByCommitRequest& r);

}  // namespace quorrel::handlers::intent
