// What the page keeps for the user between runs: the allowed keys, their bounds, the private file.
#include "shell/kept.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "shell/commands.hpp"
#include "support/fs.hpp"

namespace shell::kept {

namespace {

using nlohmann::json;

// Compares contents, not pointers, because the key is a string_view; case counts.
bool allowed_key(std::string_view key) {
  return std::any_of(std::begin(KEYS), std::end(KEYS), [&](const char* k) { return key == k; });
}

// One short line of printable text.
bool allowed_value(std::string_view value) {
  // Bytes of 0x80 and above fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e), so non-ASCII UTF-8 is refused along with tabs and newlines. A value of 64 bytes passes,
  // 65 does not.
  return !value.empty() && value.size() <= MAX_VALUE_BYTES &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

struct Store {
  std::string file;
  std::mutex mutex;
  std::map<std::string, std::string> values;

  // What the file holds that the page may keep; the rest is left out.
  void load() {
    if (file.empty()) return;
    auto text = support::fs::read_private_file(file);
    if (!text.ok()) {
      // No file yet is the normal state before the first change, so it goes unlogged.
      if (!text.error().is(support::ErrorKind::not_found))
        spdlog::warn("What the page keeps in {} is not used: {}", file, text.error().message());
      return;
    }
    // With exceptions off, malformed text yields a discarded value, which is not an object and
    // takes the same warning path.
    const json kept = json::parse(*text, nullptr, false);
    if (!kept.is_object()) {
      spdlog::warn("What the page keeps in {} is not used: it is not a JSON object", file);
      return;
    }
    // Entries left out here also vanish from the file at the next change, since set() writes out
    // the whole map.
    for (const auto& [key, value] : kept.items()) {
      if (allowed_key(key) && value.is_string() && allowed_value(value.get<std::string>()))
        values[key] = value.get<std::string>();
    }
  }

  json all() {
    std::lock_guard lock(mutex);
    return json(values);
  }

  CommandResult set(const json& args) {
    const auto key = args.find("key");
    const auto value = args.find("value");
    if (key == args.end() || !key->is_string() || !allowed_key(key->get<std::string>()))
      return CommandResult(support::Error("invalid args `key` for command `page_kept_set`: not a key the page keeps"));
    // A missing value counts as null and removes the key too.
    const bool removed = value == args.end() || value->is_null();
    // Both arguments are checked before anything changes, so a refused call leaves the map and the
    // file as they were.
    if (!removed && (!value->is_string() || !allowed_value(value->get<std::string>())))
      return CommandResult(support::Error(fmt::format(
          "invalid args `value` for command `page_kept_set`: one line of up to {} printable characters, or null",
          MAX_VALUE_BYTES)));
    std::lock_guard lock(mutex);
    // Removing a key that was not kept does nothing and still succeeds.
    if (removed) values.erase(key->get<std::string>());
    else values[key->get<std::string>()] = value->get<std::string>();
    if (!file.empty()) {
      // Written under the lock, so the file ends as the last change left it.
      if (auto written = support::fs::atomic_write(file, json(values).dump(), 0600); !written.ok())
        return CommandResult(support::Error("Could not keep it: " + written.error().message()));
    }
    return CommandResult(json(nullptr));
  }
};

}  // namespace

// Loading comes before the commands are added because load() fills the map without the lock. Both
// handlers share ownership of the store, which lives as long as either of them.
void install(CommandRegistry& commands, std::string file) {
  auto store = std::make_shared<Store>();
  store->file = std::move(file);
  store->load();
  commands.add("page_kept_get", CommandKind::Immediate, [store](const json&) { return CommandResult(store->all()); });
  commands.add("page_kept_set", CommandKind::Task, [store](const json& args) { return store->set(args); });
}

}  // namespace shell::kept
