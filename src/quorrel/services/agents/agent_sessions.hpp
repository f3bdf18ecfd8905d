// Agent session ids per socket connection and their clean-up on disconnect.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrel::services::agents::agent_sessions {

// The agent session ids seen on each client connection of the local socket, so that what
// those sessions hold can be released when the connection closes. Not persisted.
class AgentSessionRegistry {
 public:
  // Adds the agent session id to the connection's set; nothing when either text is empty.
  void record(std::string_view connection_key, std::string_view session_id);
  // The connection's recorded session ids (in no defined order), then the connection key
  // itself as the last element.
  std::vector<std::string> session_keys_for(std::string_view connection_key) const;
  // Drops the connection's set.
  void forget(std::string_view connection_key);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>, std::less<>> sessions_;
};

// What agent sessions need of the current-intent pointers and of the referenced-entity
// records, which other services keep. Each member may stay empty: a lookup then finds no
// intent and a release does nothing.
struct SessionLinks {
  // (origin, session key) -> the intent current for that session in any slot of the origin.
  std::function<std::optional<std::string>(const std::string& origin, const std::string& session_key)>
      active_intent_for;
  // session key -> the pointers held under it, as (slot key, intent id).
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string& session_key)>
      active_pointers_of;
  // (slot key, session key): removes that pointer.
  std::function<void(const std::string& slot_key, const std::string& session_key)> clear_pointer;
  // session key -> the number of referenced-entity groups marked inactive.
  std::function<std::size_t(const std::string& session_key)> mark_references_inactive;
};

// The disconnect clean-up of a client connection, in two steps that each run under the
// engine mutex: first the current-intent pointers of every session key of the connection
// are cleared; later the keys' referenced-entity records are marked inactive and the
// connection is forgotten. Progress lines go to standard output.
void release_intent_pointers(const AgentSessionRegistry& registry, const SessionLinks& links,
                             const std::string& connection_key);
void release_references_and_forget(AgentSessionRegistry& registry, const SessionLinks& links,
                                   const std::string& connection_key);

}  // namespace quorrel::services::agents::agent_sessions
