// Current-intent pointers per slot and session, in memory and in the settings store.
#include "quorrel/services/intents/intent.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/storage/storage.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"

namespace quorrel::services::intents::intent {

using nlohmann::json;
using support::Result;
using support::Status;

namespace {

using StringMap = std::map<std::string, std::string>;

// Entries are written while reading, so after false the output may be half filled: {"a": "x", "b":
// 3} leaves "a" behind. Callers must then discard it, as from_json does with its whole result.
bool read_string_map(const json& value, StringMap& out) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return false;
    out[key] = item.get<std::string>();
  }
  return true;
}

bool read_session_maps(const json& value, std::map<std::string, StringMap>& out) {
  if (!value.is_object()) return false;
  for (const auto& [slot, sessions] : value.items()) {
    // Indexing creates the slot even when its session object is empty, so a freshly loaded store
    // can hold slots without sessions until the next prune.
    if (!read_string_map(sessions, out[slot])) return false;
  }
  return true;
}

// Removes every slot without sessions.
void prune(ActiveIntentStore& store) {
  std::erase_if(store.current_per_session, [](const auto& entry) { return entry.second.empty(); });
}

}  // namespace

// Accepts two shapes: an object with named members, or an array holding the same three maps by
// position. Missing parts stay empty, so {} and [] both give an empty store, but one malformed
// part rejects the whole record.
std::optional<ActiveIntentStore> ActiveIntentStore::from_json(const json& value) {
  ActiveIntentStore out;
  const json* current = nullptr;
  const json* per_slot = nullptr;
  const json* per_repo = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("currentPerSession"); it != value.end()) current = &*it;
    if (auto it = value.find("activePerSlot"); it != value.end()) per_slot = &*it;
    if (auto it = value.find("activePerRepo"); it != value.end()) per_repo = &*it;
  } else if (value.is_array()) {
    if (value.size() > 3) return std::nullopt;
    if (value.size() > 0) current = &value[0];
    if (value.size() > 1) per_slot = &value[1];
    if (value.size() > 2) per_repo = &value[2];
  } else {
    return std::nullopt;
  }
  if (current != nullptr && !read_session_maps(*current, out.current_per_session)) return std::nullopt;
  if (per_slot != nullptr && !read_string_map(*per_slot, out.active_per_slot)) return std::nullopt;
  if (per_repo != nullptr && !read_string_map(*per_repo, out.active_per_repo)) return std::nullopt;
  return out;
}

// Only the session pointers are written. The per-slot and per-repo maps are read but not saved, so
// the first save after loading removes them from storage.
json ActiveIntentStore::to_json() const {
  json sessions = json::object();
  for (const auto& [slot, map] : current_per_session) {
    json per = json::object();
    for (const auto& [session, id] : map) per[session] = id;
    sessions[slot] = std::move(per);
  }
  return json{{"currentPerSession", std::move(sessions)}};
}

std::size_t ActiveIntentStore::pointer_count() const {
  std::size_t n = 0;
  for (const auto& [slot, map] : current_per_session) n += map.size();
  return n;
}

std::string debug_id(const std::optional<std::string>& id) {
  return id ? "Some(" + support::text::debug_quote(*id) + ")" : "None";
}

std::string origin_prefix(std::string_view origin) {
  // The closing bar marks the end of the origin. Without it, a search for "host/app" would also
  // match slots of "host/app2", because callers compare with starts_with.
  return support::text::to_lower_unicode(intents::intent_types::normalize_origin(origin)) + "|";
}

IntentService::IntentService(std::shared_ptr<storage::StorageCache> storage)
    : storage_(std::move(storage)) {
  // Storage is optional: without it the pointers live in memory only and save_to_storage reports
  // success.
  if (!storage_) return;
  auto loaded = load_from_storage(*storage_);
  // An absent record and an unreadable one are treated alike: the service starts empty, and the
  // stored value is left as it is until a later save replaces it.
  if (!loaded) return;
  std::lock_guard lock(mu_);
  store_ = std::move(*loaded);
  spdlog::info(
      "Loaded {} current pointer(s) across {} slot(s) from storage (dropping {} legacy slot "
      "lock(s), {} legacy origin lock(s))",
      store_.pointer_count(), store_.current_per_session.size(), store_.active_per_slot.size(),
      store_.active_per_repo.size());
}

std::optional<ActiveIntentStore> IntentService::load_from_storage(
    const storage::StorageCache& storage) {
  return storage.read([](const json& data) -> std::optional<ActiveIntentStore> {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(kActiveIntentsKey);
    if (it == data.end()) return std::nullopt;
    return ActiveIntentStore::from_json(*it);
  });
}

// The lock order is storage first, then mu_ inside the callback. Callers must release mu_ before
// saving, which is why they change the store in a block of its own.
Status IntentService::save_to_storage() {
  if (!storage_) return support::ok_status();
  // The copy is taken under the store's lock: saves land in the order they copied.
  auto saved = storage_->write([this](json& data) -> std::size_t {
    json value;
    std::size_t slots = 0;
    {
      std::lock_guard lock(mu_);
      value = store_.to_json();
      slots = store_.current_per_session.size();
    }
    // A key can only be set on an object, so any other stored value is replaced by an empty one.
    // In an existing object the other keys are left alone.
    if (!data.is_object()) data = json::object();
    data[kActiveIntentsKey] = std::move(value);
    return slots;
  });
  if (!saved.ok()) return saved.error();
  spdlog::debug("Saved current-intent store ({} slot(s))", *saved);
  return support::ok_status();
}

// Memory is changed first and then saved; if the save fails, the earlier pointer is put back and
// the error returned. On success the caller gets the id that was replaced, or nothing if the
// session had none.
Result<std::optional<std::string>> IntentService::set_active(const SlotKey& slot,
                                                             const std::string& intent_id,
                                                             const std::string& session) {
  const std::string key = slot.text();
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mu_);
    auto& sessions = store_.current_per_session[key];
    if (auto it = sessions.find(session); it != sessions.end()) previous = it->second;
    sessions[session] = intent_id;
  }
  if (Status s = save_to_storage(); !s.ok()) {
    restore_pointer(key, session, previous);
    return s.error();
  }
  spdlog::info("Set current intent for slot={} (aid={}): {} (was: {})", key, session, intent_id,
               debug_id(previous));
  return previous;
}

// Clearing a session that has no pointer is not an error: the store is saved all the same and the
// result is empty.
Result<std::optional<std::string>> IntentService::clear_active(const SlotKey& slot,
                                                               const std::string& session) {
  const std::string key = slot.text();
  std::optional<std::string> removed;
  {
    std::lock_guard lock(mu_);
    if (auto it = store_.current_per_session.find(key); it != store_.current_per_session.end()) {
      if (auto s = it->second.find(session); s != it->second.end()) {
        // The id is copied out before the erase destroys it; it is needed for the result and for
        // putting the pointer back if the save fails.
        removed = s->second;
        it->second.erase(s);
      }
    }
    prune(store_);
  }
  if (Status s = save_to_storage(); !s.ok()) {
    restore_pointer(key, session, removed);
    return s.error();
  }
  spdlog::info("Cleared current intent for slot={} (aid={}): {}", key, session, debug_id(removed));
  return removed;
}

// Does the same as clear_active for a caller that holds only the slot's text, such as a key from
// get_all_active_for_quv. The text must match the stored key exactly, as nothing is normalized
// here.
Result<std::optional<std::string>> IntentService::clear_active_by_storage_key(
    const std::string& slot_text, const std::string& session) {
  std::optional<std::string> removed;
  {
    std::lock_guard lock(mu_);
    if (auto it = store_.current_per_session.find(slot_text);
        it != store_.current_per_session.end()) {
      if (auto s = it->second.find(session); s != it->second.end()) {
        removed = s->second;
        it->second.erase(s);
      }
    }
    prune(store_);
  }
  if (Status s = save_to_storage(); !s.ok()) {
    restore_pointer(slot_text, session, removed);
    return s.error();
  }
  spdlog::info("Cleared current intent for storage_key={} (aid={}): {}", slot_text, session,
               debug_id(removed));
  return removed;
}

// Undoes a change whose save failed. With an earlier id, indexing recreates the slot if prune had
// already dropped it. Without one, the session's entry is erased, and prune removes the slot that
// set_active may have created for it.
void IntentService::restore_pointer(const std::string& slot, const std::string& session,
                                    const std::optional<std::string>& was) {
  std::lock_guard lock(mu_);
  if (was) {
    store_.current_per_session[slot][session] = *was;
    return;
  }
  if (auto it = store_.current_per_session.find(slot); it != store_.current_per_session.end()) {
    it->second.erase(session);
  }
  prune(store_);
}

std::optional<std::string> IntentService::get_active_id(const SlotKey& slot,
                                                        const std::string& session) const {
  std::lock_guard lock(mu_);
  auto it = store_.current_per_session.find(slot.text());
  if (it == store_.current_per_session.end()) return std::nullopt;
  auto s = it->second.find(session);
  if (s == it->second.end()) return std::nullopt;
  return s->second;
}

// With several candidates, the first in key order wins, by slot and then by session, not the
// latest one set: sessions "a1" and "b2" in one slot give the id of "a1".
std::optional<std::string> IntentService::get_active_for_origin(std::string_view origin) const {
  const std::string prefix = origin_prefix(origin);
  std::lock_guard lock(mu_);
  for (const auto& [slot, sessions] : store_.current_per_session) {
    // The emptiness test protects the dereference of begin(), since a loaded slot may have no
    // sessions.
    if (slot.starts_with(prefix) && !sessions.empty()) return sessions.begin()->second;
  }
  return std::nullopt;
}

// Slots of the origin that lack this session are passed over. If it has pointers in several of
// them, the slot that sorts first decides.
std::optional<std::string> IntentService::get_active_by_origin_and_quv(
    std::string_view origin, const std::string& session) const {
  const std::string prefix = origin_prefix(origin);
  std::lock_guard lock(mu_);
  for (const auto& [slot, sessions] : store_.current_per_session) {
    if (!slot.starts_with(prefix)) continue;
    if (auto it = sessions.find(session); it != sessions.end()) return it->second;
  }
  return std::nullopt;
}

// Each pair is the slot's text and the intent id, in slot order.
std::vector<std::pair<std::string, std::string>> IntentService::get_all_active_for_quv(
    const std::string& session) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(mu_);
  for (const auto& [slot, sessions] : store_.current_per_session) {
    if (auto it = sessions.find(session); it != sessions.end()) out.emplace_back(slot, it->second);
  }
  return out;
}

// Sweeps every slot and session, so an intent that is current in two sessions of one slot and one
// of another gives 3. Unlike the single clears, a failed save is only logged and the pointers stay
// removed from memory; storage keeps them until a later save succeeds.
std::size_t IntentService::clear_pointers_to(const std::string& intent_id) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [slot, sessions] : store_.current_per_session) {
      removed += std::erase_if(sessions, [&](const auto& entry) { return entry.second == intent_id; });
    }
    prune(store_);
  }
  if (removed == 0) return 0;
  if (Status s = save_to_storage(); !s.ok()) {
    spdlog::warn("Failed to persist after clearing pointers to intent {}: {}", intent_id,
                 s.error().message());
  }
  spdlog::info("Cleared {} current pointer(s) referencing closed intent {}", removed, intent_id);
  return removed;
}

// Memory is emptied before storage is looked at, so a save made from here writes an empty session
// map.
void IntentService::clear_memory() {
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    count = store_.pointer_count();
    store_ = ActiveIntentStore{};
  }
  spdlog::info("Cleared {} current intent pointer(s) from memory", count);
  if (!storage_) return;
  // A wiped store (sign-out) holds nothing to overwrite and stays without the key.
  const bool stored = storage_->read([](const json& data) {
    if (!data.is_object()) return false;
    auto it = data.find(kActiveIntentsKey);
    if (it == data.end()) return false;
    auto record = ActiveIntentStore::from_json(*it);
    // An unreadable record counts as something to overwrite, and so does one holding only legacy
    // locks. A record such as {"currentPerSession": {}} has nothing left to clear and causes no
    // write.
    return !record || record->pointer_count() > 0 || !record->active_per_slot.empty() ||
           !record->active_per_repo.empty();
  });
  if (!stored) return;
  if (Status s = save_to_storage(); !s.ok()) {
    spdlog::warn("Failed to persist the cleared current-intent pointers: {}", s.error().message());
  }
}

// Returns a copy made under the lock, so the caller can walk it freely but does not see later
// changes.
ActiveIntentStore IntentService::snapshot() const {
  std::lock_guard lock(mu_);
  return store_;
}

}  // namespace quorrel::services::intents::intent
