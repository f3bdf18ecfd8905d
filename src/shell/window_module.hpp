// Interface shared by the core and the window module: toolkit calls and the entry point.
#pragma once

// What the core and the window module (velk-window.so) share. The module holds the desktop
// toolkit: the window with its web view, file panels and notifications. It is loaded only when
// a window opens, so a run without one never maps the toolkit's libraries. It links none of
// the core; what it needs from it comes through ModuleHost.
//
// Both sides are built together by the same compiler, so the interface is plain C++.

#include <functional>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/config.hpp"

namespace shell::native {

// Raised with any change to the types below or to those they pass.
inline constexpr int kWindowModuleVersion = 2;

// The name of the module's one exported function, of type OpenWindowModule.
inline constexpr const char* kWindowModuleEntry = "velk_window_module_open";

// What the core lends the module.
struct ModuleHost {
  void (*warn)(const std::string& message) = nullptr;
};

// Everything here runs on the main thread.
class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Starts the toolkit; false when it cannot reach the display.
  virtual bool init() = 0;

  // Opens the window showing the page at `origin` ("http://<host>:<port>"), which gets `token`
  // without it being part of any address. `on_closed` runs when the user closes it.
  virtual void* create_window(const WindowConfig& config, const std::string& origin,
                              const std::string& token, std::function<void()> on_closed) = 0;
  virtual void destroy_window(void* window) = 0;

  // Modal panels over `parent` (may be null); none when cancelled. The path comes as the file
  // system gives it, not necessarily UTF-8.
  virtual std::optional<std::string> folder_picker(void* parent,
                                                   const FolderPickerOptions& options) = 0;
  virtual std::optional<std::string> save_panel(void* parent, const SaveFileOptions& options) = 0;

  // Through the desktop's notification service; failures go to the host's warn.
  virtual void send_notification(const std::string& app_name, const std::string& title,
                                 const std::string& body) = 0;
};

// The toolkit for `version` (null when the module was built for another one); it lives as long
// as the process. `host` outlives it.
using OpenWindowModule = Toolkit* (*)(int version, const ModuleHost* host);

}  // namespace shell::native
