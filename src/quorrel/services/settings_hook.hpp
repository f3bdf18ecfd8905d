// The coding agent's Stop hook: settings file, presence checks, install and atomic write.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

// The agent's Stop hook, kept in the agent's user settings file (~/.claude/settings.json).
// The engine only writes the hook there and reports whether it is present.
namespace quorrel::services::settings_hook {

inline constexpr std::string_view CANONICAL_HOOK_COMMAND = "npx -y -p @velkcode/mcp velkcode-on-stop";
// Marks of hook commands written by this system.
inline constexpr std::string_view ON_STOP_MARK = "velkcode-on-stop";
inline constexpr std::string_view CAPTURE_MARK = "velkcode-capture-thoughts";

struct InstallOutcome {
  std::filesystem::path settings_path;
  bool installed = true;
  bool already_present = false;
};

struct StatusOutcome {
  std::filesystem::path settings_path;
  bool installed = false;
  bool settings_exists = false;
};

// Home + .claude/settings.json; "could not resolve $HOME" without a home.
support::Result<std::filesystem::path> claude_settings_path();

// The file's JSON value; empty or blank text reads as an empty object. "read {}", "parse {}
// as JSON" with the path.
support::Result<nlohmann::json> read_settings_json(const std::filesystem::path& path);

// Whether a Stop entry holds a hook whose command is exactly the canonical one.
bool canonical_hook_present(const nlohmann::json& settings);

// Whether a Stop entry holds a hook whose command carries one of this system's marks.
bool velk_hook_present(const nlohmann::json& settings);

// Removes this system's hooks from the Stop entries, and the entries left empty by that;
// other tools' entries stay as they are.
void purge_velk_entries(nlohmann::json& settings);

// Adds the canonical Stop entry unless it is there. A file whose shape is not the expected
// one (not an object, "hooks" not an object, "Stop" not a list) is left untouched and the
// install fails. The file is replaced atomically and keeps its permission bits.
support::Result<InstallOutcome> install_at(const std::filesystem::path& path);

support::Result<StatusOutcome> status_at(const std::filesystem::path& path);

// Pretty JSON (two spaces, sorted keys, no final line feed) written through a temporary
// file in the same folder, with the given permission bits.
support::Status write_atomic(const std::filesystem::path& path, const nlohmann::json& value,
                             unsigned mode = 0644);

}  // namespace quorrel::services::settings_hook
