// Threads that turn the engine's broadcast channels into front-end events and messages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bridge/app_handle.hpp"
#include "quorrel/channels.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}
namespace quorrel::state {
class QuorrelState;
}

// Threads that turn the engine's broadcast channels into front-end events and extension
// messages. Each runs until its channel is closed; a receiver that falls behind reports how
// many items it lost and carries on.
namespace bridge::forwarders {

using quorrel::services::api::AuthEvent;

// The cloud client's side of the sign-out forwarder, reached under the engine mutex.
struct AuthHooks {
  std::function<support::Broadcast<AuthEvent>::Receiver(quorrel::state::QuorrelState&)> subscribe;
  std::function<quorrel::services::storage::WipeReport(quorrel::state::QuorrelState&)> wipe;
  // Reads and clears the "tell everyone who is signed in" flag in one step.
  std::function<bool(quorrel::state::QuorrelState&)> take_broadcast_flag;
};
// Replaces parts of the engine's cloud client for the forwarder and start-up (tests); an
// empty member means the engine's own.
void set_auth_hooks(AuthHooks hooks);
AuthHooks auth_hooks();

// The front-end event of a sync value, by the prefix of its text `type`.
std::optional<std::string> sync_event_name(const nlohmann::json& value);

// The loops, each run on the calling thread until the channel is closed.
void run_sync_forwarder(support::Broadcast<nlohmann::json>::Receiver rx, AppHandle app);
void run_extension_forwarder(support::Broadcast<nlohmann::json>::Receiver rx,
                             std::shared_ptr<process_manager::ProcessManager> pm);
void run_intent_progress_forwarder(
    support::Broadcast<quorrel::channels::StreamProgress>::Receiver rx, AppHandle app);
void run_claude_code_forwarder(support::Broadcast<quorrel::channels::ClaudeCodeChunk>::Receiver rx,
                               AppHandle app);
void run_inference_progress_forwarder(
    support::Broadcast<quorrel::channels::InferenceProgressUpdate>::Receiver rx, AppHandle app);
void run_auth_forwarder(support::Broadcast<AuthEvent>::Receiver rx, AppHandle app,
                        std::shared_ptr<process_manager::ProcessManager> pm);
// Tells editors and extensions of each HEAD move; ends with the channel or the manager.
void run_head_changed_forwarder(support::Broadcast<quorrel::channels::HeadChanged>::Receiver rx,
                                std::weak_ptr<process_manager::ProcessManager> pm);

// The starters subscribe under the engine mutex (items sent earlier are not seen) and start
// one detached thread each.
support::Status start_intent_progress_listener(AppHandle app,
                                               std::shared_ptr<process_manager::ProcessManager> pm);
support::Status start_inference_progress_listener(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm);
support::Status start_claude_code_stream_listener(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm);
support::Status start_sse_extension_event_listener(
    std::shared_ptr<process_manager::ProcessManager> pm);
support::Status start_sse_sync_event_listener(AppHandle app,
                                              std::shared_ptr<process_manager::ProcessManager> pm);
support::Status start_auth_event_listener(AppHandle app,
                                          std::shared_ptr<process_manager::ProcessManager> pm);
support::Status start_head_changed_listener(std::shared_ptr<process_manager::ProcessManager> pm);

}  // namespace bridge::forwarders
