// Application context built from constants: package data, window, plug-ins, grants, assets.
#pragma once

// What the shell is built from: the application's configuration, its package information,
// the window icon, the grant table and the embedded front end. Every value is a constant of
// the build; nothing is read from a file at run time.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/config.hpp"
#include "support/error.hpp"

namespace shell {

namespace assets {
class AssetTable;
}
namespace grants {
class GrantTable;
}

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string pre_release;
  std::string build;
};

// Parses "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build"; refuses anything else.
support::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;  // the main window, label "main", showing "index.html"
  std::string window_url = "index.html";
  std::string dev_url;        // the front end's development server
  std::string frontend_dist;  // the built front end, relative to the configuration's folder
  std::vector<std::string> bundle_icons;
  // Plug-in settings by plug-in name, in insertion order: "deep-link", then "updater".
  nlohmann::ordered_json plugins;
  PackageInfo package;
  const grants::GrantTable* grants = nullptr;
  const assets::AssetTable* assets = nullptr;

  // The updater's settings as its plug-in reads them.
  UpdaterSettings updater() const;
  // The URL schemes the application owns.
  std::vector<std::string> deep_link_schemes() const;
};

// Builds the context from constants. Throws when a fixed value does not parse.
AppContext build_context(const assets::AssetTable& assets);

// Runs build_context once on a thread of its own with an 8 MiB stack and waits for it. When the
// builder throws, a one-line message goes to standard error and the process ends with status
// 101.
AppContext build_context_on_thread(const assets::AssetTable& assets);

// The 32 by 32 window icon, red-green-blue-alpha, partly transparent.
std::vector<std::uint8_t> default_window_icon();

}  // namespace shell
