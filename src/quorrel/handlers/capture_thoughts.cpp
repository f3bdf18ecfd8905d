// Copying an agent's transcript text into its capture log.
#include "quorrel/handlers/capture_thoughts.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/paths.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::capture_thoughts {

using nlohmann::json;
namespace service = services::capture_thoughts;

namespace {

state::Outcome capture(state::QuorrelState&, const IpcMessage& msg) {
  // Input is read before anything else, so a malformed request is answered with its own error even
  // where the home directory is also unknown.
  auto input = service::read_capture_input(msg.data);
  if (!input.ok()) return input.error();
  // Must come before capture_dir() is used: without a home directory the request ends here and
  // nothing is written.
  if (support::paths::home_dir().empty()) return support::Error("could not resolve $HOME");
  auto outcome = service::capture_at(*input, service::capture_dir());
  if (!outcome.ok()) return outcome.error();
  spdlog::info("capture-thoughts:capture session={} appended={} checkpoint_line={}", input->session_id,
               outcome->appended, outcome->checkpoint_line);
  // A path is raw bytes and need not be UTF-8, while the JSON library throws when it serialises
  // invalid UTF-8; hence the conversion.
  return json{{"appended", outcome->appended},
              {"jsonlPath", support::utf8::lossy(outcome->jsonl_path.native())},
              {"checkpointLine", outcome->checkpoint_line}};
}

}  // namespace

// Bound without a record type, so capture() receives the raw message and reads `msg.data` itself.
void bind_actions(state::Binder& binder) { binder.bind("capture-thoughts", "capture", capture); }

}  // namespace quorrel::handlers::capture_thoughts
