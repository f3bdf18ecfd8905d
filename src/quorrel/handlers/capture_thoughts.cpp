// Copying an agent's transcript text into its capture log.
#include "quorrel/handlers/capture_thoughts.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "paths.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::capture_thoughts {

using nlohmann::json;
namespace service = services::capture_thoughts;

support::Result<QuorrelResponse> CaptureHandler::handle(const IpcMessage& msg) {
  auto input = service::read_capture_input(msg.data);
  if (!input.ok()) return input.error();
  if (paths::home_dir().empty()) return support::Error("could not resolve $HOME");
  auto outcome = service::capture_at(*input, service::capture_dir());
  if (!outcome.ok()) return outcome.error();
  spdlog::info("capture-thoughts:capture session={} appended={} checkpoint_line={}", input->session_id,
               outcome->appended, outcome->checkpoint_line);
  return QuorrelResponse{msg.domain, msg.action,
                         json{{"appended", outcome->appended},
                              {"jsonlPath", support::utf8::lossy(outcome->jsonl_path.native())},
                              {"checkpointLine", outcome->checkpoint_line}},
                         msg.quv, msg.agent_id};
}

support::Result<json> handle_capture_thoughts(state::QuorrelState&, const IpcMessage& msg) {
  if (msg.action == "capture") return reply_data(CaptureHandler().handle(msg));
  return support::make_error("Unknown capture-thoughts action: {}", msg.action);
}

}  // namespace quorrel::handlers::capture_thoughts
