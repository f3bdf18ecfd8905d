// What the bridge needs of the application: front-end events and the browser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace bridge {

// What the router callback needs of the application: front-end events.
struct AppHandle {
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  // Opens an address with the system's default program (the browser for web addresses).
  std::function<support::Status(const std::string& url)> open_url;
  // Raises the opened-URL run event for addresses of our scheme that another start of the
  // application handed over.
  std::function<void(std::vector<std::string> urls)> open_scheme_urls;
  // Keeps a project made current elsewhere than through the engine's own event, for pages that
  // connect later.
  std::function<void(const nlohmann::json& project)> keep_current_project;

  // Sends an event when there is a front end; a front end that cannot take it changes nothing
  // for the caller.
  void emit_quietly(const std::string& event, const nlohmann::json& payload) const;
};

}  // namespace bridge
