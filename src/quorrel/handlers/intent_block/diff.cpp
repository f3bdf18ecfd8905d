// What an intent has changed in the local clone, per file and hunk.
#include "quorrel/handlers/intent_block/diff.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/state.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::intent_block {

using nlohmann::json;
namespace rec = support::record;
using services::diff::DiffFileDisplay;

const rec::Spec& GetDiffDisplayRequest::record_spec() {
  using R = GetDiffDisplayRequest;
  // A depth that is not sent stays at the header's 1. An explicit 0 is still accepted here and is
  // raised to 1 in `get_diff_display`.
  static const rec::Spec spec{"GetDiffDisplayRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::depth>("depth", rec::defaulted), rec::field<&R::quv>("quv")}};
  return spec;
}

// Finds the local clone by its origin, then has the diff service compare that workspace. Errors
// are returned as they are; for the "intent-block" domain the binding in `bind_actions` puts an
// empty `files` list beside them.
support::Result<json> get_diff_display(state::QuorrelState& state, const IpcMessage&,
                                       const GetDiffDisplayRequest& request) {
  spdlog::info("Handling intent:get-diff-display request");
  // Origins may carry credentials; they never reach the log.
  const std::string shown = services::intents::intent_types::strip_url_credentials(request.repo_origin);

  // The lambda gathers both ways to fail and the result in one value, checked once below. Its
  // return type must be spelled out, since the branches return an Error in one place and a Result
  // in another and deduction would fail.
  auto files = [&]() -> support::Result<std::vector<DiffFileDisplay>> {
        spdlog::info("DIFF-DISPLAY: Looking up project by origin: {}", shown);
        // The lookup needs the origin exactly as it was sent; only the log lines and the error
        // text use the stripped copy.
        auto project = state.repo->get_project_by_origin(request.repo_origin);
        if (!project) {
          spdlog::info("DIFF-DISPLAY: Project NOT found for origin: {}", shown);
          return support::make_error("Project not found for origin: {}", shown);
        }
        const std::string workspace = support::utf8::lossy(project->root.native());
        spdlog::info("DIFF-DISPLAY: Found project, workspace: {}", workspace);
        // Depth 0 becomes 1, while 3 stays 3. The explicit template argument is needed because
        // `depth` is unsigned and the literal is an int.
        auto got = state.diff->get_diff_for_display(workspace, std::max<std::uint32_t>(request.depth, 1));
        if (!got.ok()) {
          spdlog::warn("DIFF-DISPLAY: Diff service error: {}", got.error().message());
          return got.error();
        }
        spdlog::info("DIFF-DISPLAY: Got {} files from diff service", got->size());
        return got;
      }();

  if (!files.ok()) return files.error();
  return json{{"count", files->size()}, {"files", *files}, {"success", true}};
}

}  // namespace quorrel::handlers::intent_block
