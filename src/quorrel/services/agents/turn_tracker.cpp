// Opening, reading and closing the numbered turns of agent sessions.
#include "quorrel/services/agents/turn_tracker.hpp"

#include <fmt/format.h>

namespace quorrel::services::agents::turn_tracker {

namespace {

// Keeps a counter and an open flag for each session key, both guarded by one mutex. Asking for the
// current turn raises the counter only while the flag is down, and ending a turn just lowers the
// flag. Key "s" thus gets "s:1" on every request until end_turn, and "s:2" on the next one.
std::string turn_id(std::string_view key, std::uint64_t count) { return fmt::format("{}:{}", key, count); }

}  // namespace

std::optional<std::string> TurnTracker::current_turn_id(std::string_view session_key) {
  if (session_key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = turns_.find(session_key);
  if (it == turns_.end()) it = turns_.emplace(std::string(session_key), TurnState{}).first;
  TurnState& turn = it->second;
  // An entry created just above has count 0 and is closed, so it passes through here too and gets
  // 1.
  if (!turn.open) {
    ++turn.count;
    turn.open = true;
  }
  return turn_id(session_key, turn.count);
}

std::optional<std::string> TurnTracker::current_turn_id_if_open(std::string_view session_key) const {
  if (session_key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = turns_.find(session_key);
  if (it == turns_.end() || !it->second.open) return std::nullopt;
  return turn_id(session_key, it->second.count);
}

void TurnTracker::end_turn(std::string_view session_key) {
  if (session_key.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = turns_.find(session_key); it != turns_.end()) it->second.open = false;
}

}  // namespace quorrel::services::agents::turn_tracker
