// Agent sessions per socket connection, released on disconnect: intents, references.
#include "quorrel/services/agents/agent_sessions.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace quorrel::services::agents::agent_sessions {

// Builds the per-connection session sets that the disconnect functions below walk through
// session_keys_for and that forget drops at the end. A call with either key empty changes nothing,
// and recording the same session twice keeps one entry.
void AgentSessionRegistry::record(std::string_view connection_key, std::string_view session_id) {
  if (connection_key.empty() || session_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(connection_key);
  if (it == sessions_.end()) it = sessions_.emplace(std::string(connection_key), std::set<std::string>{}).first;
  it->second.emplace(session_id);
}

// Returns a copy, so callers run their callbacks over it without holding mu_.
std::vector<std::string> AgentSessionRegistry::session_keys_for(std::string_view connection_key) const {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(connection_key); it != sessions_.end()) {
      keys.assign(it->second.begin(), it->second.end());
    }
  }
  // The connection's own key goes last, even when nothing was recorded: after sessions "b" and "a"
  // on connection "7" the result is "a", "b", "7"; for an unknown "9" it is just "9".
  keys.emplace_back(connection_key);
  return keys;
}

void AgentSessionRegistry::forget(std::string_view connection_key) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(connection_key); it != sessions_.end()) sessions_.erase(it);
}

namespace {
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

// Has to run before release_references_and_forget, since once the connection is forgotten only its
// own key would still be looked up here.
void release_intent_pointers(const AgentSessionRegistry& registry, const SessionLinks& links,
                             const std::string& connection_key) {
  if (!links.active_pointers_of) return;
  for (const std::string& session : registry.session_keys_for(connection_key)) {
    const auto pointers = links.active_pointers_of(session);
    if (pointers.empty()) continue;
    std::vector<std::string> listed;
    for (const auto& [slot, intent] : pointers) listed.push_back(fmt::format("({}, {})", slot, intent));
    print_line(fmt::format("Disconnect cleanup (quv={}, session={}): {} active intent(s) to clear: [{}]",
                           connection_key, session, pointers.size(), fmt::join(listed, ", ")));
    // The full list is printed before the first pointer is cleared, so the log shows what was
    // active even if a clear throws.
    for (const auto& [slot, intent] : pointers) {
      if (links.clear_pointer) links.clear_pointer(slot, session);
      print_line(fmt::format("Cleared active intent {} on disconnect (quv={}, session={}, slot={})",
                             intent, connection_key, session, slot));
    }
  }
}

// Forgetting comes last because the loop needs the recorded sessions; it also happens when no mark
// callback is set.
void release_references_and_forget(AgentSessionRegistry& registry, const SessionLinks& links,
                                   const std::string& connection_key) {
  if (links.mark_references_inactive) {
    for (const std::string& session : registry.session_keys_for(connection_key)) {
      const std::size_t marked = links.mark_references_inactive(session);
      if (marked > 0) {
        print_line(fmt::format("Marked {} referenced-entities group(s) inactive (session={})", marked,
                               session));
      }
    }
  }
  registry.forget(connection_key);
}

}  // namespace quorrel::services::agents::agent_sessions
