// Install and status check of the coding agent's Stop hook in its user settings file.
#include "quorrel/services/settings_hook.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quorrel::services::settings_hook {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// Maintains one Stop hook entry in a JSON settings file that can also hold other tools' hooks. An
// install reads the file, returns early when the exact canonical command is already there, and
// otherwise purges marked hooks, appends a new entry and writes the whole document back. Two tests
// of ownership are at work: exact equality decides whether an install is needed, while a substring
// mark decides what is purged and what the status check reports as installed. No state is kept
// between calls; the file holds it all.
bool carries_mark(const json& hook) {
  const auto command = support::json::text_member(hook, "command");
  return command && (command->find(ON_STOP_MARK) != std::string::npos ||
                     command->find(CAPTURE_MARK) != std::string::npos);
}

// The Stop list, when the settings have one.
const json* stop_list(const json& settings) {
  // A missing "hooks" skips the second lookup, and a "Stop" that is not an array also becomes
  // null, so callers need a single null test.
  const json* hooks = support::json::member(settings, "hooks");
  const json* stop = hooks != nullptr ? support::json::member(*hooks, "Stop") : nullptr;
  return stop != nullptr && stop->is_array() ? stop : nullptr;
}

// The list has two levels: each Stop entry carries its own "hooks" list, and the test runs on the
// inner hooks until one matches. Entries without such a list are skipped, so a malformed one
// counts as no match.
template <typename Test>
bool any_stop_hook(const json& settings, Test test) {
  const json* stop = stop_list(settings);
  if (stop == nullptr) return false;
  for (const json& entry : *stop) {
    const json* hooks = support::json::member(entry, "hooks");
    if (hooks == nullptr || !hooks->is_array()) continue;
    for (const json& hook : *hooks) {
      if (test(hook)) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::filesystem::path> claude_settings_path() {
  const auto home = support::paths::home_dir();
  if (home.empty()) return Error("could not resolve $HOME");
  return home / ".claude" / "settings.json";
}

Result<json> read_settings_json(const std::filesystem::path& path) {
  auto text = support::fs::read_file(path);
  if (!text.ok()) return Error(fmt::format("read {}", path.string()), text.error());
  // Blank text is not valid JSON, so it is caught before the parser would turn it into an error.
  if (support::text::trim(*text).empty()) return json::object();
  auto parsed = support::json::parse(*text);
  if (!parsed.ok()) return Error(fmt::format("parse {} as JSON", path.string()), parsed.error());
  return std::move(parsed).value();
}

bool canonical_hook_present(const json& settings) {
  // A marked command with, say, an extra argument fails this test, so install_at purges it and
  // adds the canonical one instead of keeping it.
  return any_stop_hook(settings, [](const json& hook) {
    const auto command = support::json::text_member(hook, "command");
    return command && *command == CANONICAL_HOOK_COMMAND;
  });
}

bool velk_hook_present(const json& settings) { return any_stop_hook(settings, carries_mark); }

// Rebuilds the list by moving entries, keeping their order. An entry with [ours, other] ends up
// with [other], one with [ours] is dropped, and settings without a Stop array are left as they
// are.
void purge_velk_entries(json& settings) {
  if (!settings.is_object()) return;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return;
  auto stop = hooks->find("Stop");
  if (stop == hooks->end() || !stop->is_array()) return;
  json kept = json::array();
  for (json& entry : *stop) {
    auto entry_hooks = entry.is_object() ? entry.find("hooks") : entry.end();
    // The tests run in this order so that the iterator is dereferenced only once it is known to
    // point at a member.
    if (!entry.is_object() || entry_hooks == entry.end() || !entry_hooks->is_array()) {
      kept.push_back(std::move(entry));
      continue;
    }
    // Moving a hook out leaves a null in the old list, so that list must be replaced by this one
    // before the entry is kept.
    json remaining = json::array();
    bool removed = false;
    for (json& hook : *entry_hooks) {
      if (carries_mark(hook)) {
        removed = true;
      } else {
        remaining.push_back(std::move(hook));
      }
    }
    // Only entries that held nothing but our hooks go; another tool's entry stays even
    // when its list was empty before.
    if (removed && remaining.empty()) continue;
    *entry_hooks = std::move(remaining);
    kept.push_back(std::move(entry));
  }
  *stop = std::move(kept);
}

Result<InstallOutcome> install_at(const std::filesystem::path& path) {
  struct stat st {};
  // st is filled only when stat succeeds, which is why the mode further down reads it only if the
  // file exists.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  json settings = json::object();
  if (exists) {
    auto read = read_settings_json(path);
    if (!read.ok()) return read.error();
    settings = std::move(read).value();
  }
  // Checked before anything is changed, so a repeated install does not rewrite the file.
  if (canonical_hook_present(settings)) return InstallOutcome{path, true, true};

  // Another shape than ours is left for its owner to sort out rather than overwritten.
  if (!settings.is_object()) {
    return Error(fmt::format("{} does not hold a JSON object; the Stop hook was not installed",
                             path.string()));
  }
  if (settings.contains("hooks") && !settings["hooks"].is_object()) {
    return Error(fmt::format("\"hooks\" in {} is not an object; the Stop hook was not installed",
                             path.string()));
  }
  // Indexing a non-const json inserts missing keys, so each index here is guarded by contains, and
  // "hooks" is already known to be an object.
  if (settings.contains("hooks") && settings["hooks"].contains("Stop") &&
      !settings["hooks"]["Stop"].is_array()) {
    return Error(fmt::format("\"hooks.Stop\" in {} is not a list; the Stop hook was not installed",
                             path.string()));
  }

  // Purging first keeps an older variant of the hook from running beside the new one.
  purge_velk_entries(settings);
  // Indexing creates what is missing: an empty object becomes {"hooks":{"Stop":null}}, and the
  // null is then turned into a list.
  json& stop = settings["hooks"]["Stop"];
  if (!stop.is_array()) stop = json::array();
  stop.push_back(json{{"matcher", ""},
                      {"hooks", json::array({json{{"type", "command"},
                                                  {"command", std::string(CANONICAL_HOOK_COMMAND)}}})}});
  // The mask drops the file type bits and keeps the permissions: 0100600 becomes 0600.
  const unsigned mode = exists ? (st.st_mode & 07777) : 0644;
  if (auto written = write_atomic(path, settings, mode); !written.ok()) return written.error();
  return InstallOutcome{path, true, false};
}

// A file that is not there is an ordinary answer, while one that cannot be read or parsed is an
// error.
Result<StatusOutcome> status_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StatusOutcome{path, false, false};
  auto read = read_settings_json(path);
  if (!read.ok()) return read.error();
  return StatusOutcome{path, velk_hook_present(*read), true};
}

support::Status write_atomic(const std::filesystem::path& path, const json& value, unsigned mode) {
  const auto parent = path.parent_path();
  if (parent.empty()) return Error(fmt::format("settings path has no parent: {}", path.string()));
  std::error_code ec;
  // An existing folder is no error here, so the same call serves the first install and later ones.
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error(fmt::format("create_dir_all {}", parent.string()), Error(ec.message()));
  const std::string text = support::json::dump_pretty(value);
  if (auto written = support::fs::atomic_write(path, text, static_cast<mode_t>(mode)); !written.ok()) {
    return Error(fmt::format("write {}", path.string()), written.error());
  }
  return support::ok_status();
}

}  // namespace quorrel::services::settings_hook
