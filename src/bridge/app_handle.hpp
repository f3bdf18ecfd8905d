// What the bridge needs of the application: front-end events, the folder picker, the browser.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace bridge {

// What the router callback needs of the application: front-end events and the folder picker.
struct AppHandle {
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  // The chosen folder, nothing when the user cancelled, or the picker's error.
  std::function<support::Result<std::optional<std::string>>(const std::string& title,
                                                            const std::string& start_folder)>
      pick_folder;
  // Opens an address with the system's default program (the browser for web addresses).
  std::function<support::Status(const std::string& url)> open_url;
  // Keeps a project made current elsewhere than through the engine's own event, for pages that
  // connect later.
  std::function<void(const nlohmann::json& project)> keep_current_project;

  // Sends an event when there is a front end; a front end that cannot take it changes nothing
  // for the caller.
  void emit_quietly(const std::string& event, const nlohmann::json& payload) const;
};

}  // namespace bridge
