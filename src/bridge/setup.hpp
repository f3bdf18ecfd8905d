// Extension bridge set-up and the socket server callbacks that reach the front end.
#pragma once

#include <memory>
#include <string>

#include "bridge/app_handle.hpp"
#include "support/error.hpp"
#include "tovik/ipc_server.hpp"

namespace extension::router {
class DomainRouter;
}
namespace bridge::process_manager {
class ProcessManager;
}

// Start-up of the extension bridge and the socket server's callbacks that reach the
// application: front-end output, editor connect and disconnect.
namespace bridge::setup {

inline constexpr std::uint64_t EXTENSION_BUFFER_SIZE = 1048576;
inline constexpr std::uint64_t EXTENSION_ROTATION_MS = 30000;
inline constexpr unsigned ROUTING_THRESHOLD_KB = 64;

// Installs an empty domain router (extensions register themselves over the socket).
extension::router::DomainRouter init_router(process_manager::ProcessManager& pm);
// The extension stream manager under <data dir>/streams.
support::Status init_stream_manager(process_manager::ProcessManager& pm);
// What the socket server does when a socket extension registers and when its last
// connection ends; the front end's extension commands keep those.
struct ExtensionCallbacks {
  tovik::ipc_server::RegistrationCallback registered;
  tovik::ipc_server::UnregistrationCallback unregistered;
};

// Creates the socket server with its six callbacks and stores it; does not start it.
support::Result<std::shared_ptr<tovik::ipc_server::TovikIPCServer>> init_tovik_ipc_server(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm, ExtensionCallbacks extensions);

tovik::ipc_server::OutputCallback create_output_callback(AppHandle app);
tovik::ipc_server::ConnectCallback create_connect_callback(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm);
// Releases what the engine kept for the client, then tells the front end.
tovik::ipc_server::DisconnectCallback create_disconnect_callback(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm);

// Has the engine tell the front end and every editor when the user's file watch limit stops a
// project's watcher.
void install_watch_limit_notice(AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm);

// After start-up: extension readiness to every client and, when `auth_flag` was raised, the
// sign-in state.
void broadcast_after_startup(process_manager::ProcessManager& pm, bool auth_flag);

}  // namespace bridge::setup
