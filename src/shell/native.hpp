#pragma once

// The desktop toolkit behind the shell: the window with its web view, file panels and
// notifications. Everything here runs on the main thread.

#include <functional>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/config.hpp"

namespace shell::native {

// A display to open windows on ($DISPLAY or $WAYLAND_DISPLAY).
bool display_available();
// Starts the toolkit; false when it cannot reach the display.
bool init_toolkit();

// Opens the window showing `url`. `on_closed` runs when the user closes it.
void* create_window(const WindowConfig& config, const std::string& url,
                    std::function<void()> on_closed);
void destroy_window(void* window);

// Modal panels over `parent` (may be null); none when cancelled.
std::optional<std::string> folder_picker(void* parent, const FolderPickerOptions& options);
std::optional<std::string> save_panel(void* parent, const SaveFileOptions& options);

// Through the desktop's notification service; failures are logged.
void send_notification(const std::string& app_name, const std::string& title,
                       const std::string& body);

}  // namespace shell::native
