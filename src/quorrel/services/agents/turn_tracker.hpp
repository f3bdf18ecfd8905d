// Numbered turns of each agent session, so a turn's telemetry can be related.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel::services::agents::turn_tracker {

// Numbers the turns of each agent session. A turn id is the session key, ":" and the turn
// number, so telemetry records of one turn can be related by the cloud service. Keys are
// never removed: a session's turn numbers keep rising for the life of the process.
class TurnTracker {
 public:
  // The id of the session's open turn; opens the next turn when none is open. Nothing for an
  // empty key, which also gets no state.
  std::optional<std::string> current_turn_id(std::string_view session_key);
  // The id of the session's open turn, or nothing; never opens one.
  std::optional<std::string> current_turn_id_if_open(std::string_view session_key) const;
  // Closes the session's turn; the next current_turn_id opens the following one. Nothing for
  // an empty or unknown key.
  void end_turn(std::string_view session_key);

 private:
  struct TurnState {
    std::uint64_t count = 0;
    bool open = false;
  };

  mutable std::mutex mu_;
  std::map<std::string, TurnState, std::less<>> turns_;
};

}  // namespace quorrel::services::agents::turn_tracker
