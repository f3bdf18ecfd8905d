// Hands a project's diff upload to the diff service and maps its outcome back.
#include "quorrel/services/repo/diff_upload.hpp"

#include <type_traits>
#include <variant>

#include "quorrel/services/diff/diff_service.hpp"

namespace quorrel::services::repo {

// Copies the request field by field into the diff service's own request type, sends it, and folds
// the variant that comes back into one flat outcome. The project id, user id and active path are
// not passed on. A missing service or a failed send returns an error, with no outcome.
support::Result<DiffUploadOutcome> upload_project_diffs(
    const std::shared_ptr<diff::DiffService>& diff, const DiffUploadRequest& request) {
  if (!diff) return support::Error("Diff service not available");
  diff::DiffUploadRequest call;
  call.last_upload_time = request.last_activity;
  call.root = request.root;
  call.origin = request.origin;
  call.csha = request.csha;
  call.initial_commit = request.initial_commit;
  call.client_id = request.client_id;
  call.last_diff_hash = request.last_diff_hash;
  // The pair holds the fingerprint first and its cSHA second, and that order must match
  // LastFingerprint's members.
  if (request.fingerprint) {
    call.last_fingerprint = diff::LastFingerprint{request.fingerprint->first, request.fingerprint->second};
  }
  call.accepted_hashes = request.accepted_files;
  call.agent_id = request.agent_id;
  call.force = request.force;

  auto outcome = diff->send_project_diffs(call);
  if (!outcome.ok()) return outcome.error();
  DiffUploadOutcome out;
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, diff::DiffUploadUploaded>) {
          out.uploaded = true;
          out.diff_hash = std::move(o.diff_hash);
          out.fingerprint = std::move(o.fingerprint);
          out.accepted_files = std::move(o.accepted_hashes);
        } else {
          // Without an upload, `uploaded` stays false, and the diff hash and accepted files stay
          // empty.
          out.fingerprint = std::move(o.fingerprint);
        }
      },
      *outcome);
  return out;
}

}  // namespace quorrel::services::repo
