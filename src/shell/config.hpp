#pragma once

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

struct AppConfig {
  std::string product_name = "Velk Code";
  std::string version = "5.5.0";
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
  // Worker threads of the run time that task commands run on.
  std::size_t task_workers = 4;
  // SIGINT and SIGTERM end the event loop cleanly while it runs.
  bool exit_on_signals = true;
};

}  // namespace shell
