// "commit" and "claimed-by-commit": read, handed to the completion service, answered.
#include "quorrel/handlers/intent/completion.hpp"

#include <spdlog/spdlog.h>

#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;
namespace rec = support::record;
namespace completion = services::intents::completion;

// Ties each member to its name in the request. The spec is a function-local static: built on the
// first call, once even with several threads, and valid for the rest of the run, so returning a
// reference is sound.
const rec::Spec& CommitIntentRequest::record_spec() {
  using R = CommitIntentRequest;
  static const rec::Spec spec{"CommitIntentRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::message>("message"),
                               rec::field<&R::files>("files"), rec::field<&R::quv>("quv")}};
  return spec;
}

// Built the same way as the spec above; a new member needs its own entry here to be read.
const rec::Spec& ClaimedByCommitRequest::record_spec() {
  using R = ClaimedByCommitRequest;
  static const rec::Spec spec{"ClaimedByCommitRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::sha>("sha"),
                               rec::field<&R::quv>("quv")}};
  return spec;
}

// Passes on the repository, workspace and intent services, with the session key worked out from
// the message and the request's quv.
Result<json> commit_intent(state::QuorrelState& s, const IpcMessage& msg, const CommitIntentRequest& r) {
  spdlog::info("Handling intent:commit request");
  return completion::commit_files(completion::CommitServices{s.repo, s.workspaces, s.intents}, r.repo_origin,
                                  session_key(msg, r.quv), r.files, r.message);
}

// Needs just the api, the origin and the sha, so no session key is worked out.
Result<json> claimed_by_commit(state::QuorrelState& s, const IpcMessage&, const ClaimedByCommitRequest& r) {
  spdlog::info("Handling intent:claimed-by-commit for sha {}", r.sha);
  return completion::commit_claim(*s.api, r.repo_origin, r.sha);
}

}  // namespace quorrel::handlers::intent
