// Routing of bridge messages to the engine, editors and extensions, and client broadcasts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "tovik/ipc_server.hpp"

namespace quorrel::state {
class QuorrelState;
bool is_engine_domain(std::string_view domain);
}
namespace process_manager {
class ProcessManager;
}

// What the bridge does to a message between receiving it and writing it out: enrichment,
// delivery to editors, fan-out to extensions.
namespace routing {

// An enriched text longer than this goes to an extension through its request stream.
inline constexpr std::size_t STREAM_THRESHOLD = 65535;

struct ProjectRef {
  std::string origin;
  std::string root;
};

// Finds the registered project whose root holds the path. Called with the engine mutex held.
using ProjectLookup = std::function<std::optional<ProjectRef>(quorrel::state::QuorrelState&,
                                                              const std::string& path)>;
// Installed by the project registry; until then no file lies in a registered project.
void set_project_lookup(ProjectLookup lookup);

// Adds `origin`/`projectRoot` for a message about a file and the client's `lang`.
support::Status enrich_message_value(nlohmann::json& message,
                                     process_manager::ProcessManager& pm);
support::Result<std::string> enrich_message(std::string_view text,
                                            process_manager::ProcessManager& pm);

// Delivers to the editors named by `targets`, or by `quv` ("*" all, "0" none).
support::Status route_to_tovik_clients(const nlohmann::json& message,
                                       process_manager::ProcessManager& pm);

// Delivers to the extensions of the message's domain; large messages go through the
// extensions' request streams. Fails when no extension could be given the message.
support::Status send_message_to_extensions_only(std::string_view text,
                                                process_manager::ProcessManager& pm);
// The same for a message already read from `text`, which goes on as it is when the message
// is not an object.
support::Status send_message_to_extensions_only(const nlohmann::json& message, std::string_view text,
                                                process_manager::ProcessManager& pm);

// Appends the message to the extension's request stream.
support::Status route_via_stream(const std::string& extension_id, std::string_view text,
                                 process_manager::ProcessManager& pm);

// One engine request under the engine mutex: the reply text or the engine's error text. The
// request is already read from `text`, which gives the reply its exact `_msgId`; `answer`, when
// given, receives the engine's data when the engine did not fail.
support::Result<std::string> call_engine(nlohmann::json message, std::string_view text,
                                         process_manager::ProcessManager& pm,
                                         nlohmann::json* answer = nullptr);

// The error of a request whose caller (a socket editor, the page) left before its turn came:
// the request is dropped unrun.
inline constexpr const char* CALLER_GONE = "The caller went away before its request ran";

// Runs `body` on the engine in the request's turn with the engine mutex held. A wait on a peer
// inside (a cloud call) gives both up and takes them back before the body goes on, unless the
// domain's requests keep their turn. Fails when there is no engine or the caller has gone.
support::Status run_in_turn(process_manager::ProcessManager& pm, std::string_view domain,
                            const std::function<void(quorrel::state::QuorrelState&)>& body);

}  // namespace routing

// Messages to every interested client that are not replies to that client.
namespace broadcast {

// The sign-in state as {authenticated, user, tokens}. Called with the engine mutex held.
using AuthSource = std::function<nlohmann::json(quorrel::state::QuorrelState&)>;
// Replaces the engine's own sign-in as the source (tests); null restores it.
void set_auth_source(AuthSource source);
// The sign-in state from the engine, taking the engine mutex.
nlohmann::json auth_snapshot(process_manager::ProcessManager& pm);

support::Status broadcast_auth_info(process_manager::ProcessManager& pm);
support::Status broadcast_to_tovik(process_manager::ProcessManager& pm, const std::string& domain,
                                   const std::string& action, const nlohmann::json& data);
support::Status broadcast_head_changed(process_manager::ProcessManager& pm,
                                       const std::string& origin, const std::string& old_sha,
                                       const std::string& new_sha,
                                       const std::string& workspace_root,
                                       const std::string& reason);
support::Status broadcast_extension_ready(process_manager::ProcessManager& pm);
support::Status broadcast_language_change(process_manager::ProcessManager& pm,
                                          const std::string& language,
                                          const std::string& source_quv);

}  // namespace broadcast

namespace commands::extensions {

// What the router callback needs of the application: front-end events and the folder picker.
struct AppHandle {
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  // The chosen folder, nothing when the user cancelled, or the picker's error.
  std::function<support::Result<std::optional<std::string>>(const std::string& title,
                                                            const std::string& start_folder)>
      pick_folder;
  // Opens an address with the system's default program (the browser for web addresses).
  std::function<support::Status(const std::string& url)> open_url;

  // Sends an event when there is a front end; a front end that cannot take it changes nothing
  // for the caller.
  void emit_quietly(const std::string& event, const nlohmann::json& payload) const;
};

// The domains that the engine binds; every other domain belongs to extensions.
using quorrel::state::is_engine_domain;

// Carries one request line from an editor or a socket extension to the engine or to the
// extensions of its domain, and delivers the engine's reply to the requester.
tovik::ipc_server::RouterCallback create_router_callback(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm);

}  // namespace commands::extensions
