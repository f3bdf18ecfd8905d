// The current-intent service: per slot and session, mirrored in the settings store.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/intents/origin.hpp"
#include "support/error.hpp"

namespace quorrel::services::storage {
class StorageCache;
}

namespace quorrel::services::intents::intent {

using intents::intent_types::SlotKey;

// Settings-store key of the pointers.
inline constexpr const char* kActiveIntentsKey = "activeIntents";

// The current-intent pointers. Only `current_per_session` is read or changed; the two older
// maps are kept as an older store held them until the first save drops them.
struct ActiveIntentStore {
  // slot text -> session key -> intent id
  std::map<std::string, std::map<std::string, std::string>> current_per_session;
  std::map<std::string, std::string> active_per_slot;  // older form, never written
  std::map<std::string, std::string> active_per_repo;  // older form, never written

  // None when the value does not have the stored shape anywhere.
  static std::optional<ActiveIntentStore> from_json(const nlohmann::json& value);
  // {"currentPerSession": {...}}
  nlohmann::json to_json() const;
  std::size_t pointer_count() const;
};

// "Some(\"id\")" or "None", as the pointer log lines show an optional id.
std::string debug_id(const std::optional<std::string>& id);

// Per repository slot and per session, the id of the intent that session works on; kept in
// memory behind one lock and mirrored in the settings store after every change. Shared by
// reference count; every operation may run on any thread.
class IntentService {
 public:
  // Loads the stored pointers; an absent or unreadable record starts empty, silently.
  explicit IntentService(std::shared_ptr<storage::StorageCache> storage);

  static std::optional<ActiveIntentStore> load_from_storage(const storage::StorageCache& storage);

  // Sets the session's pointer in the slot; returns the id it replaces. A failed save is
  // returned while the change stays in memory.
  support::Result<std::optional<std::string>> set_active(const SlotKey& slot,
                                                         const std::string& intent_id,
                                                         const std::string& session);
  // Removes the session's pointer, prunes every emptied slot and saves, also when nothing
  // was removed. Returns the removed id.
  support::Result<std::optional<std::string>> clear_active(const SlotKey& slot,
                                                           const std::string& session);
  // The same for a caller holding the slot's text.
  support::Result<std::optional<std::string>> clear_active_by_storage_key(
      const std::string& slot_text, const std::string& session);

  std::optional<std::string> get_active_id(const SlotKey& slot, const std::string& session) const;
  // Any pointer in a slot of the origin (any notation or letter case of it).
  std::optional<std::string> get_active_for_origin(std::string_view origin) const;
  // The session's pointer in any slot of the origin.
  std::optional<std::string> get_active_by_origin_and_quv(std::string_view origin,
                                                          const std::string& session) const;
  // (slot text, intent id) of every slot where the session has a pointer.
  std::vector<std::pair<std::string, std::string>> get_all_active_for_quv(
      const std::string& session) const;

  // Removes every pointer to the intent; returns how many. Saves only when one went; a
  // failed save is logged.
  std::size_t clear_pointers_to(const std::string& intent_id);

  // Forgets every pointer at a change of user. The emptied record is saved too when the
  // store still holds pointers, so the next user never gets them back after a restart.
  void clear_memory();

  // Writes the pointers under "activeIntents". The copy is taken inside the store's own
  // write, so a save that copied older pointers can never land after a newer one.
  support::Status save_to_storage();

  // A copy of the pointers in memory.
  ActiveIntentStore snapshot() const;

 private:
  // Puts one pointer back as it was before a change whose save failed, so a change reported
  // as failed is not saved later by another one.
  void restore_pointer(const std::string& slot, const std::string& session, const std::optional<std::string>& was);

  std::shared_ptr<storage::StorageCache> storage_;
  mutable std::mutex mu_;
  ActiveIntentStore store_;
};

// The prefix every slot text of the origin begins with: normalised, lower-cased, "|".
std::string origin_prefix(std::string_view origin);

}  // namespace quorrel::services::intents::intent
