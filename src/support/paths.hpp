// Locations of home, settings, socket, log and work folders, and the local API switch.
#pragma once

#include <filesystem>

namespace support::paths {

// The user's home: $HOME, else the password database; "." when neither yields anything.
std::filesystem::path home_dir();

// ~/.velk-code: settings store, sockets, per-project state.
std::filesystem::path velk_base_dir();

// ~/.velk-code/sockets/ostrel
std::filesystem::path ostrel_socket_path();

// $XDG_DATA_HOME/velk-code/logs (default ~/.local/share/velk-code/logs).
std::filesystem::path logs_dir();

// $XDG_CACHE_HOME/.velk-code (default ~/.cache/.velk-code): upload temporaries, peer files.
std::filesystem::path work_dir();

// LOCAL_API set to "true" or "1" (trimmed, any case); read anew on every call.
bool is_local_api();

}  // namespace support::paths
