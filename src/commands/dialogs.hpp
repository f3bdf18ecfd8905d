// File panels driven from other threads, and export writes limited to chosen paths.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

// Native file panels, which only the main thread may drive, for callers on other threads;
// and the export write that follows a save panel.
namespace commands::dialog {

struct FolderPicker {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> start_folder;
};

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SavePanel {
  std::optional<std::string> default_name;
  std::optional<SaveFilter> filter;  // only when both a name and extensions were given
};

// What the shell offers: posting to the main thread (fails once the event loop is gone) and
// the panels themselves, run there. A panel returns the chosen path or nothing on cancel.
struct DialogHost {
  std::function<support::Status(std::function<void()>)> run_on_main_thread;
  std::function<std::optional<std::filesystem::path>(const FolderPicker&)> show_folder_picker;
  std::function<std::optional<std::filesystem::path>(const SavePanel&)> show_save_panel;
};

using Dialog = std::function<std::optional<std::filesystem::path>()>;

// Runs the dialog on the main thread and waits for it without a time limit. Must not be
// called on the main thread.
support::Result<std::optional<std::filesystem::path>> run_guarded(const DialogHost& host,
                                                                  Dialog dialog);

support::Result<std::optional<std::filesystem::path>> pick_folder_blocking(
    const DialogHost& host, std::optional<std::string> title,
    std::optional<std::filesystem::path> start_folder);

// Blocking forms of the commands: the chosen path as text (invalid UTF-8 replaced), or
// nothing on cancel.
support::Result<std::optional<std::string>> pick_folder(const DialogHost& host,
                                                        std::optional<std::string> title);
support::Result<std::optional<std::string>> pick_save_file(
    const DialogHost& host, std::optional<std::string> default_name,
    std::optional<std::string> filter_name, std::optional<std::vector<std::string>> extensions);

}  // namespace commands::dialog

namespace commands::export_file {

// Writes `contents` to `path`, replacing a file that is there. The folder is not created.
support::Status write_export_file(const std::string& path, const std::string& contents);

// The paths the save panel returned in this process. The front end's export writes only one of
// them, so a page cannot name any other file to overwrite.
void remember_chosen(const std::string& path);
bool was_chosen(const std::string& path);

}  // namespace commands::export_file
