// Display check and lazy loading of the desktop toolkit's window module.
#pragma once

// The core's side of the desktop toolkit: whether a window can open, and the window module
// that holds the toolkit, loaded on first need.

#include <string>

#include "shell/window_module.hpp"
#include "support/error.hpp"

namespace shell::native {

// A display to open windows on ($DISPLAY or $WAYLAND_DISPLAY).
bool display_available();

// velk-window.so beside the running executable.
std::string default_window_module();

// Loads the window module at `path` and opens its toolkit. The module stays loaded for the
// life of the process: the toolkit's libraries cannot be unloaded safely.
support::Result<Toolkit*> load_toolkit(const std::string& path);

}  // namespace shell::native
