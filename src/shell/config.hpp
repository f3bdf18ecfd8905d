// Application configuration: main window, updater settings, transport limits and options.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace shell::assets {
class AssetTable;
}

namespace shell {

// The main window as the application describes it.
struct WindowConfig {
  std::string label = "main";
  std::string title = "Velk Code";
  double width = 1200;
  double height = 900;
  bool dark_theme = true;
  bool resizable = true;
  // The window icon: square, four bytes per pixel (red, green, blue, alpha); none when empty.
  int icon_size = 0;
  std::vector<std::uint8_t> icon_rgba;
};

// What the updater plug-in is registered with. It only records them: nothing is downloaded.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string windows_install_mode = "passive";
};

// How the front end's loopback server meets slow, crowded or oversized requests.
struct TransportLimits {
  // The whole request header must arrive within this; it is read without holding a worker.
  std::chrono::milliseconds header_deadline{10000};
  // Open connections of one local user; past it the oldest of them still waiting for a
  // request header is closed, and without such a one the new connection is refused.
  std::size_t connections_per_client = 32;
  // Requests served at once: event streams and slow commands each hold a worker.
  std::size_t workers = 16;
  // Event streams open at once, so that commands always find a worker; a new stream past it
  // ends the oldest one (its page reconnects).
  std::size_t event_streams = 4;
  // A kept-alive connection with no next request is closed after this.
  std::chrono::milliseconds keep_alive{5000};
  // Larger command arguments are refused unread.
  std::size_t max_body_bytes = std::size_t{64} * 1024 * 1024;
  // Answers of commands sent with "X-Answer: later" that wait to be collected hold at most
  // this together; past it the oldest give way.
  std::size_t answers_held_bytes = std::size_t{64} * 1024 * 1024;
  // A page whose event streams have all closed for this long is gone: the answers it did not
  // collect are dropped. Longer than a page takes to reconnect.
  std::chrono::milliseconds page_gone_after{10000};
};

struct AppConfig {
  std::string product_name = "Velk Code";
  std::string version;  // the build's, from the application context
  WindowConfig window;
  // Schemes whose addresses on the command line arrive as the open-URL event.
  std::vector<std::string> deep_link_schemes{"velkcode"};
  // The command line without the program name: "--headless" and deep links are read from it,
  // and a restart runs the program again with it.
  std::vector<std::string> args;
  // No window even when a display is there ("--headless" in args does the same).
  bool headless = false;
  // The front end to serve; nullptr serves the table embedded at build time.
  const assets::AssetTable* assets = nullptr;
  // Worker threads of the shell's run time (the set-up step's asynchronous work); task
  // commands run on the kept workers, not here.
  std::size_t runtime_workers = 4;
  // The window module (velk-window.so); empty for the one beside the executable.
  std::string window_module;
  // SIGTERM, SIGINT, SIGHUP and SIGQUIT end the event loop cleanly while it runs; once it has
  // ended, they no longer end the process before its exit sequence is through.
  bool exit_on_signals = true;
  // The name the front end is served and answered at. Empty: a fresh unguessable name under
  // .localhost for each run, so that nothing a browser kept for an earlier address (cache,
  // service workers, storage), whoever served it, applies to this run's page.
  std::string host_name;
  // A private file for what the page keeps for the user (shell/kept.hpp); empty keeps it for
  // this run only.
  std::string kept_file;
  TransportLimits transport;
};

}  // namespace shell
