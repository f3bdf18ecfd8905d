// Built-in grants of the shell's plug-in commands to the main window, wildcard matching.
#include "shell/grants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace shell::grants {

namespace {

// The default set of each area: every command listed here is granted to the main window.
struct Area {
  // Becomes the middle of the lookup key: area "dialog" with command "open" is stored as
  // "plugin:dialog|open".
  const char* name;
  // The list only points at its elements. They last as long as the program because kDefaultSets is
  // initialized in place at namespace scope; copying an Area copies the pointer, not the names.
  std::initializer_list<const char*> commands;
};

// A plug-in command missing here is refused by the built-in table, even for the main window. The
// same name may stand in several areas, since the area is part of the key: "dialog" and "shell"
// both have "open".
const Area kDefaultSets[] = {
    {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
             "remove_listener", "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
              "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
              "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
              "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
              "is_absolute"}},
    {"resources", {"close"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
              "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
              "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
                "monitor_from_point", "available_monitors", "cursor_position", "theme",
                "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
    {"dialog", {"message", "save", "open"}},
    {"notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                      "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                      "check_permissions", "show", "batch", "list_channels", "delete_channel",
                      "create_channel", "permission_state"}},
    {"process", {"exit", "restart"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
};

std::map<std::string, std::vector<Grant>> main_window_grants() {
  std::map<std::string, std::vector<Grant>> allowed;
  for (const Area& area : kDefaultSets) {
    for (const char* command : area.commands) {
      // The webview list stays empty and so matches nothing, which leaves the window label alone
      // to decide. "main" holds no wildcard, so the label must be exactly that.
      allowed[fmt::format("plugin:{}|{}", area.name, command)].push_back(
          Grant{Context::Local, {"main"}, {}});
    }
  }
  return allowed;
}

// An empty pattern list gives false, so a grant naming neither windows nor webviews admits nobody.
bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return wildcard_match(p, label); });
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes no characters; its place and the text position are remembered so that
      // a later mismatch can widen it.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Give the latest star one more character and retry what follows it. With "a*c" on "abcbc",
      // the star grows from nothing to "b", "bc" and "bcb" before the final "c" ends both strings.
      // Earlier stars need no retry, because the latest one can absorb whatever they would have.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text used up with pattern left over is no match: "main" on "mai" stops at 3 of 4.
  return p == pattern.size();
}

GrantTable::GrantTable(std::map<std::string, std::vector<Grant>> allowed)
    : allowed_(std::move(allowed)) {}

// Built on the first call, which the language makes safe across threads, then shared as const.
// Lookups only read it and take no lock.
const GrantTable& GrantTable::built_in() {
  static const GrantTable table(main_window_grants());
  return table;
}

support::Status GrantTable::admit(std::string_view command, const Caller& caller) const {
  const auto refuse = [&] { return support::make_error("Command {} not allowed by ACL", command); };
  if (!command.starts_with("plugin:")) {
    // The application defines no manifest of its own: its commands pass from its own pages.
    return caller.local ? support::ok_status() : refuse();
  }
  // The command is looked up as an exact key; wildcards apply only to window and webview labels.
  // The map's default ordering needs a std::string to search with, hence the copy.
  auto it = allowed_.find(std::string(command));
  if (it == allowed_.end()) return refuse();
  for (const Grant& grant : it->second) {
    // The two contexts exclude each other: a Remote grant does not cover the application's own
    // pages, so a command meant for both needs two grants.
    const bool context_ok = grant.context == Context::Local ? caller.local : !caller.local;
    if (!context_ok) continue;
    // Either label is enough. A grant that does not fit is passed over rather than refusing the
    // call, so a later one can still admit it.
    if (any_match(grant.windows, caller.window) || any_match(grant.webviews, caller.webview)) {
      return support::ok_status();
    }
  }
  return refuse();
}

}  // namespace shell::grants
