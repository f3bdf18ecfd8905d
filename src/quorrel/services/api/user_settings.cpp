// User settings in the store: model providers and keys, modes, project groups, recents.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "quorrel/services/api/api_service.hpp"
#include "support/json.hpp"

namespace quorrel::services::api {

using support::make_error;
using nlohmann::json;

namespace {

// Reads and changes the user's choices in the JSON document behind storage(). Getters run a
// callback over that document through read and copy values out, returning a default or nothing
// when a member is absent or has the wrong type. Setters that take a fixed set of values check
// them first, then edit the document inside a write callback. Lists and group membership are read
// into typed values, edited and written back whole, so a stored entry that cannot be read is gone
// after the next save. Fetching the Anthropic key first tries to move a key held under its older
// name.
constexpr std::array<std::string_view, 2> kProviders = {"anthropic", "openrouter"};
// The task names accepted as keys of aiProviderOverrides. They are checked on saving;
// get_ai_provider_overrides returns any string entry it finds, so a name removed from here can
// still come back from an existing store.
constexpr std::array<std::string_view, 7> kTasks = {"feature",   "inference", "distiller",
                                                    "extractor", "evolution", "evolutionTracks",
                                                    "conflictDetector"};
// Checked on saving only. get_feature_extend_mode hands back whatever string is stored, so its
// callers can meet a mode that is not listed here.
constexpr std::array<std::string_view, 3> kModes = {"manual", "on-completion", "debounced"};
constexpr std::array<std::string_view, 3> kScopes = {"current", "all", "workspace"};
// This group has no entry of its own: save_project_group refuses the id, and a project belongs to
// it by having no membership entry.
constexpr std::string_view kDefaultGroup = "default";
constexpr std::size_t kMaxRecentProjects = 5;
constexpr std::uint32_t kDefaultIntervalDays = 7;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& allowed, const std::string& value) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Needed before root is indexed by name or searched for a member to change: nlohmann's operator[]
// with a string key works only on an object or null. Any other root is discarded for an empty
// object.
void ensure_object(json& root) {
  if (!root.is_object()) root = json::object();
}

// A top-level member a writer indexes into. Absent or null becomes an empty object; a value of
// another type cannot hold entries and is replaced, with a warning.
json& container(json& root, const char* key) {
  ensure_object(root);
  // Indexing inserts null under an absent key, so an absent and a null member both arrive at the
  // check below as null and are replaced without a warning.
  json& member = root[key];
  if (!member.is_object()) {
    if (!member.is_null()) spdlog::warn("STORAGE: replacing {} that is not an object", key);
    member = json::object();
  }
  // The reference points into root, so it must not be kept beyond the write callback or used after
  // root itself is replaced.
  return member;
}

using support::json::member;

// Looks two levels deep and gives null if either level is missing. The pointer leads into root, so
// callers copy what they need before their read callback ends.
const json* user_setting(const json& root, const char* key) {
  const json* settings = member(root, "userSettings");
  return settings == nullptr ? nullptr : member(*settings, key);
}

// The fallback covers a missing value and one of another type. A stored empty string is still text
// and is returned as it is, unlike in non_empty_text.
std::string text_or(const json* value, std::string_view fallback) {
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return std::string(fallback);
}

// Treats an empty string as no value, which lets a stored but empty API key count as not set.
std::optional<std::string> non_empty_text(const json* value) {
  if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    return value->get<std::string>();
  }
  return std::nullopt;
}

std::uint32_t interval_days(const json* mode) {
  const json* days = mode == nullptr ? nullptr : member(*mode, "intervalDays");
  if (days != nullptr && days->is_number_unsigned()) {
    auto v = days->get<std::uint64_t>();
    if (v <= UINT32_MAX) return static_cast<std::uint32_t>(v);
  }
  return kDefaultIntervalDays;
}

std::optional<std::int64_t> i64_member(const json& root, const char* object_key, const std::string& key) {
  const json* object = member(root, object_key);
  const json* value = object == nullptr ? nullptr : member(*object, key.c_str());
  if (value == nullptr) return std::nullopt;
  // nlohmann reports is_number_integer for unsigned values too, hence the second test. Both kinds
  // occur: the setters store a signed std::int64_t, but a non-negative number parsed from JSON
  // text is held as unsigned.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  // The bound is checked before the cast, since a value above INT64_MAX would turn negative. Such
  // a value reads as absent.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return std::nullopt;
}

// Stored lists are read element by element: one unreadable element is skipped on its own,
// so it never takes the readable ones with it when the list is written back.
template <typename T>
std::vector<T> read_list(const json& root, const char* key) {
  std::vector<T> out;
  const json* list = member(root, key);
  // Absent and null are the normal state of a list never saved, so they give an empty list without
  // the warning that other types get.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    spdlog::warn("STORAGE: {} is not a list; reading it as empty", key);
    return out;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = T::from_json((*list)[i]);
    if (item.ok()) {
      out.push_back(std::move(item).value());
    } else {
      spdlog::warn("STORAGE: skipping unreadable {} entry {}: {}", key, i, item.error().message());
    }
  }
  return out;
}

template <typename T>
json write_list(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] rather than null;
  // write_membership starts from an object for the same reason.
  json out = json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// Gives group ids by project root path. Entries whose group is not a string are left out, and
// since the writers store this map back whole, they leave the store at the next assignment or
// group deletion.
std::map<std::string, std::string> read_membership(const json& root) {
  std::map<std::string, std::string> out;
  const json* map = member(root, "projectGroupMembership");
  if (map == nullptr || !map->is_object()) return out;
  for (const auto& [root_path, group] : map->items()) {
    if (group.is_string()) {
      out.emplace(root_path, group.get<std::string>());
    } else {
      spdlog::warn("STORAGE: skipping unreadable projectGroupMembership entry {}", root_path);
    }
  }
  return out;
}

json write_membership(const std::map<std::string, std::string>& map) {
  json out = json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

// ---- provider and keys -------------------------------------------------------------------

std::string ApiService::get_ai_provider() const {
  // The default is supplied on reading and is not written to the store.
  return storage()->read([](const json& root) { return text_or(user_setting(root, "aiProvider"), "anthropic"); });
}

Status ApiService::save_ai_provider(const std::string& provider) {
  if (!one_of(kProviders, provider)) return make_error("Invalid aiProvider value: {}", provider);
  VELK_TRY(storage()->write([&](json& root) { container(root, "userSettings")["aiProvider"] = provider; }));
  spdlog::info("AI provider '{}' saved (encrypted)", provider);
  return {};
}

// Entries that are not strings are passed over silently. The strings are copied into the map
// because the document may only be used inside the callback.
std::map<std::string, std::string> ApiService::get_ai_provider_overrides() const {
  return storage()->read([](const json& root) {
    std::map<std::string, std::string> out;
    const json* overrides = user_setting(root, "aiProviderOverrides");
    if (overrides == nullptr || !overrides->is_object()) return out;
    for (const auto& [task, provider] : overrides->items()) {
      if (provider.is_string()) out.emplace(task, provider.get<std::string>());
    }
    return out;
  });
}

// A provider sets the override for the task and no provider removes it. Both names are checked
// before the store is touched.
Status ApiService::save_ai_provider_override(const std::string& task,
                                             const std::optional<std::string>& provider) {
  if (!one_of(kTasks, task)) return make_error("Invalid task name for override: {}", task);
  if (provider && !one_of(kProviders, *provider)) {
    return make_error("Invalid override provider value: {}", *provider);
  }
  VELK_TRY(storage()->write([&](json& root) -> Status {
    json& settings = container(root, "userSettings");
    if (!settings.contains("aiProviderOverrides")) settings["aiProviderOverrides"] = json::object();
    json& overrides = settings["aiProviderOverrides"];
    // Unlike container(), this refuses a stored value of the wrong type, null included, instead of
    // replacing it. Only an absent member is created, by the line above.
    if (!overrides.is_object()) return support::Error("aiProviderOverrides is not an object");
    if (provider) {
      overrides[task] = *provider;
    } else {
      // Erasing by key does nothing when the task has no override, so clearing twice is harmless.
      overrides.erase(task);
    }
    return {};
  }));
  spdlog::info("AI provider override for task '{}' set to {}", task, provider.value_or("none"));
  return {};
}

namespace {

// Shared by both key setters. An empty key removes the member instead of storing an empty string,
// so saving "" is how a key is cleared.
Status save_key(StorageCache& storage, const char* member, const std::string& key) {
  return storage.write([&](json& root) {
    json& settings = container(root, "userSettings");
    if (key.empty()) {
      settings.erase(member);
    } else {
      settings[member] = key;
    }
  });
}

}  // namespace

Status ApiService::save_anthropic_api_key(const std::string& key) {
  VELK_TRY(save_key(*storage(), "anthropicApiKey", key));
  spdlog::info("Anthropic API key saved (encrypted)");
  return {};
}

Status ApiService::save_open_router_api_key(const std::string& key) {
  VELK_TRY(save_key(*storage(), "openRouterApiKey", key));
  spdlog::info("OpenRouter API key saved (encrypted)");
  return {};
}

// Moves claudeApiKey to anthropicApiKey when the older name holds a non-empty string and the newer
// one does not. Once moved, the older member is gone, so later calls end at the read and write
// nothing.
Status ApiService::migrate_legacy_claude_key_if_needed() {
  const bool due = storage()->read([](const json& root) {
    return non_empty_text(user_setting(root, "claudeApiKey")).has_value() &&
           !non_empty_text(user_setting(root, "anthropicApiKey")).has_value();
  });
  if (!due) return {};
  return storage()->write([](json& root) {
    ensure_object(root);
    // The members are looked up again because the check above ran in a separate read, and its
    // pointers do not outlive that callback.
    auto settings = root.find("userSettings");
    if (settings == root.end() || !settings->is_object()) return;
    auto legacy = settings->find("claudeApiKey");
    if (legacy == settings->end()) return;
    // Copied before the erase, which destroys the element and invalidates the iterator.
    json value = *legacy;
    settings->erase(legacy);
    (*settings)["anthropicApiKey"] = std::move(value);
    spdlog::info("Migrated userSettings.claudeApiKey → anthropicApiKey");
  });
}

// Not const, because it may rewrite the store. A failed move is only logged: the read that follows
// tries the newer name first and then the older one, so the key is found either way.
std::optional<std::string> ApiService::get_anthropic_api_key() {
  if (Status moved = migrate_legacy_claude_key_if_needed(); !moved.ok()) {
    spdlog::warn("Could not move userSettings.claudeApiKey to anthropicApiKey: {}", moved.error().message());
  }
  // A store that could not be rewritten still holds the key under its older name.
  auto key = storage()->read([](const json& root) {
    if (auto current = non_empty_text(user_setting(root, "anthropicApiKey"))) return current;
    return non_empty_text(user_setting(root, "claudeApiKey"));
  });
  if (key) spdlog::info("Retrieved Anthropic API key from storage");
  return key;
}

std::optional<std::string> ApiService::get_open_router_api_key() const {
  auto key = storage()->read([](const json& root) { return non_empty_text(user_setting(root, "openRouterApiKey")); });
  if (key) spdlog::info("Retrieved OpenRouter API key from storage");
  return key;
}

// ---- modes, scope and language -----------------------------------------------------------

std::pair<std::string, std::uint32_t> ApiService::get_feature_extend_mode() const {
  return storage()->read([](const json& root) {
    const json* mode = user_setting(root, "featureExtendMode");
    const json* name = mode == nullptr ? nullptr : member(*mode, "mode");
    return std::make_pair(text_or(name, "manual"), interval_days(mode));
  });
}

// Without days, the stored interval is kept. With 14 stored, saving "debounced" and no days writes
// 14 again; with nothing usable stored it writes 7.
Status ApiService::save_feature_extend_mode(const std::string& mode, std::optional<std::uint32_t> days) {
  if (!one_of(kModes, mode)) return make_error("Invalid featureExtendMode: {}", mode);
  VELK_TRY(storage()->write([&](json& root) {
    json& settings = container(root, "userSettings");
    const json* stored = member(settings, "featureExtendMode");
    // Worked out before the assignment below, which replaces the object that stored points to.
    const std::uint32_t interval = days ? *days : interval_days(stored);
    settings["featureExtendMode"] = json{{"intervalDays", interval}, {"mode", mode}};
  }));
  // The log shows the argument, not the result: "none" means no interval was passed, although one
  // was still written.
  spdlog::info("Feature extend mode '{}' saved (interval {})", mode,
               days ? std::to_string(*days) : std::string("none"));
  return {};
}

std::string ApiService::get_orchestration_scope() const {
  return storage()->read([](const json& root) { return text_or(user_setting(root, "orchestrationScope"), "all"); });
}

Status ApiService::save_orchestration_scope(const std::string& scope) {
  if (!one_of(kScopes, scope)) return make_error("Invalid orchestrationScope: {}", scope);
  VELK_TRY(storage()->write([&](json& root) { container(root, "userSettings")["orchestrationScope"] = scope; }));
  spdlog::info("Orchestration scope '{}' saved", scope);
  return {};
}

std::string ApiService::get_user_language(const std::string& client_id) const {
  auto language = storage()->read([&](const json& root) {
    const json* languages = member(root, "userLanguages");
    return text_or(languages == nullptr ? nullptr : member(*languages, client_id.c_str()), "en");
  });
  spdlog::info("Retrieved language '{}' for client '{}'", language, client_id);
  return language;
}

Status ApiService::save_user_language(const std::string& client_id, const std::string& language) {
  VELK_TRY(storage()->write([&](json& root) { container(root, "userLanguages")[client_id] = language; }));
  spdlog::info("User language '{}' saved for client '{}' (encrypted)", language, client_id);
  return {};
}

// ---- project groups ----------------------------------------------------------------------

std::vector<ProjectGroup> ApiService::get_project_groups() const {
  auto groups = storage()->read([](const json& root) { return read_list<ProjectGroup>(root, "projectGroups"); });
  // The sort is stable, so groups with equal order stay in stored sequence.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ProjectGroup& a, const ProjectGroup& b) { return a.order < b.order; });
  return groups;
}

Status ApiService::save_project_group(const ProjectGroup& group) {
  if (group.id == kDefaultGroup) return support::Error("'default' is a reserved virtual workspace");
  VELK_TRY(storage()->write([&](json& root) {
    auto groups = read_list<ProjectGroup>(root, "projectGroups");
    // Any group with the same id is removed before the new one is appended, which makes this both
    // insert and update. Saving A over A, B, C stores B, C, A; the move shows in
    // get_project_groups only among groups of equal order.
    std::erase_if(groups, [&](const ProjectGroup& g) { return g.id == group.id; });
    groups.push_back(group);
    ensure_object(root);
    root["projectGroups"] = write_list(groups);
  }));
  spdlog::info("Saved project group '{}' (encrypted)", group.id);
  return {};
}

Status ApiService::rename_project_group(const std::string& id, const std::string& name) {
  if (id == kDefaultGroup) return support::Error("the Default workspace cannot be renamed");
  return storage()->write([&](json& root) {
    auto groups = read_list<ProjectGroup>(root, "projectGroups");
    auto it = std::find_if(groups.begin(), groups.end(), [&](const ProjectGroup& g) { return g.id == id; });
    // An unknown id changes no name and is not reported; the list is written back all the same.
    if (it != groups.end()) it->name = name;
    ensure_object(root);
    root["projectGroups"] = write_list(groups);
  });
}

// Removes the group and everything that refers to it in a single write: its membership entries go,
// which puts those projects back in the default group, and the current group is reset if it was
// this one.
Status ApiService::delete_project_group(const std::string& id) {
  if (id == kDefaultGroup) return support::Error("the Default workspace cannot be deleted");
  VELK_TRY(storage()->write([&](json& root) {
    auto groups = read_list<ProjectGroup>(root, "projectGroups");
    std::erase_if(groups, [&](const ProjectGroup& g) { return g.id == id; });
    auto membership = read_membership(root);
    std::erase_if(membership, [&](const auto& entry) { return entry.second == id; });
    ensure_object(root);
    root["projectGroups"] = write_list(groups);
    root["projectGroupMembership"] = write_membership(membership);
    if (const json* current = member(root, "currentProjectGroupId");
        current != nullptr && current->is_string() && current->get_ref<const std::string&>() == id) {
      root["currentProjectGroupId"] = kDefaultGroup;
    }
  }));
  spdlog::info("Deleted project group '{}'", id);
  return {};
}

Status ApiService::assign_project_group(const std::string& root_path, const std::string& group_id) {
  return storage()->write([&](json& root) {
    auto membership = read_membership(root);
    // Assigning to the default group erases the entry instead of storing "default", so
    // get_project_group_map lists only projects placed in another group.
    if (group_id == kDefaultGroup) {
      membership.erase(root_path);
    } else {
      membership[root_path] = group_id;
    }
    ensure_object(root);
    root["projectGroupMembership"] = write_membership(membership);
  });
}

std::map<std::string, std::string> ApiService::get_project_group_map() const {
  return storage()->read([](const json& root) { return read_membership(root); });
}

Status ApiService::set_current_project_group(const std::string& id) {
  return storage()->write([&](json& root) {
    ensure_object(root);
    root["currentProjectGroupId"] = id;
  });
}

std::string ApiService::get_current_project_group() const {
  return storage()->read([](const json& root) { return text_or(member(root, "currentProjectGroupId"), kDefaultGroup); });
}

// ---- recent projects ---------------------------------------------------------------------

std::vector<RecentProject> ApiService::get_recent_projects() const {
  auto projects = storage()->read([](const json& root) { return read_list<RecentProject>(root, "recentProjects"); });
  spdlog::debug("Retrieved {} recent projects", projects.size());
  return projects;
}

Status ApiService::save_recent_project(const RecentProject& project) {
  VELK_TRY(storage()->write([&](json& root) {
    auto projects = read_list<RecentProject>(root, "recentProjects");
    // Projects are identified by root path. Dropping the old entry before inserting at the front
    // keeps a reopened project from appearing twice or pushing another one out.
    std::erase_if(projects, [&](const RecentProject& p) { return p.root == project.root; });
    projects.insert(projects.begin(), project);
    // With five stored projects and a new sixth, the one at the back is dropped.
    if (projects.size() > kMaxRecentProjects) projects.resize(kMaxRecentProjects);
    // The list is kept latest choice first. A stamp taken while the clock ran ahead would list
    // an older choice above this one for as long as the clock was ahead: it comes down below.
    for (std::size_t i = 1; i < projects.size(); ++i) {
      // Each stamp is held at least one below the entry before it, which makes the stamps strictly
      // falling. With 100 for the new choice and 250, 90 behind it, the result is 100, 99, 90. The
      // loop must run front to back, because it compares with the already lowered neighbour.
      projects[i].last_accessed = std::min(projects[i].last_accessed, projects[i - 1].last_accessed - 1);
    }
    ensure_object(root);
    root["recentProjects"] = write_list(projects);
  }));
  spdlog::debug("Saved recent project '{}' (encrypted)", project.name);
  return {};
}

Status ApiService::remove_recent_project(const std::string& root_path) {
  auto removed = storage()->write([&](json& root) {
    auto projects = read_list<RecentProject>(root, "recentProjects");
    const auto before = projects.size();
    std::erase_if(projects, [&](const RecentProject& p) { return p.root == root_path; });
    // The callback returns whether an entry went, and write passes that back in its result. The
    // list is rewritten only in that case, so a call for an unknown root leaves unreadable entries
    // where they are.
    const bool any = projects.size() < before;
    if (any) {
      ensure_object(root);
      root["recentProjects"] = write_list(projects);
    }
    return any;
  });
  if (!removed.ok()) return removed.error();
  if (*removed) spdlog::info("Removed recent project with root '{}' from storage", root_path);
  return {};
}

// ---- feature-extend marks ----------------------------------------------------------------

Status ApiService::set_feature_extend_pending(const std::string& origin, std::int64_t seconds) {
  return storage()->write([&](json& root) { container(root, "featureExtendPending")[origin] = seconds; });
}

Status ApiService::clear_feature_extend_pending(const std::string& origin) {
  return storage()->write([&](json& root) {
    ensure_object(root);
    auto it = root.find("featureExtendPending");
    // Goes through find rather than container(), so clearing a mark neither creates the member nor
    // replaces one of another type. An origin without a mark is no error.
    if (it != root.end() && it->is_object()) it->erase(origin);
  });
}

std::optional<std::int64_t> ApiService::get_feature_extend_pending(const std::string& origin) const {
  return storage()->read([&](const json& root) { return i64_member(root, "featureExtendPending", origin); });
}

Status ApiService::set_feature_extend_last_run(const std::string& origin, std::int64_t seconds) {
  return storage()->write([&](json& root) { container(root, "featureExtendLastRun")[origin] = seconds; });
}

std::optional<std::int64_t> ApiService::get_feature_extend_last_run(const std::string& origin) const {
  return storage()->read([&](const json& root) { return i64_member(root, "featureExtendLastRun", origin); });
}

}  // namespace quorrel::services::api
