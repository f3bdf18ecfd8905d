// Tests of the turn tracker: walking the turns of a session, empty key.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorrel/services/agents/turn_tracker.hpp"

namespace {

using quorrel::services::agents::turn_tracker::TurnTracker;

// An id is the session key, a colon and a number counted from 1 for each key. current_turn_id
// opens a turn when none is open, current_turn_id_if_open only looks, and end_turn closes the open
// one.
TEST(TurnTrackerTest, WalksTheTurnsOfASession) {
  TurnTracker turns;
  EXPECT_EQ(turns.current_turn_id_if_open("agent-1"), std::nullopt) << "a key never seen has no turn";
  // Must not use up a number either: the first turn below is still 1.
  turns.end_turn("agent-1");  // before any turn: nothing happens

  EXPECT_EQ(turns.current_turn_id("agent-1"), "agent-1:1");
  EXPECT_EQ(turns.current_turn_id("agent-1"), "agent-1:1") << "an open turn keeps its id";
  EXPECT_EQ(turns.current_turn_id_if_open("agent-1"), "agent-1:1");
  EXPECT_EQ(turns.current_turn_id("agent-2"), "agent-2:1") << "sessions are numbered apart";

  turns.end_turn("agent-1");
  turns.end_turn("agent-1");  // twice is the same as once
  EXPECT_EQ(turns.current_turn_id_if_open("agent-1"), std::nullopt);
  EXPECT_EQ(turns.current_turn_id_if_open("agent-1"), std::nullopt) << "asking never opens a turn";
  EXPECT_EQ(turns.current_turn_id_if_open("agent-2"), "agent-2:1");

  // The number rises by one although end_turn was called twice, so closing a closed turn does not
  // skip to 3.
  EXPECT_EQ(turns.current_turn_id("agent-1"), "agent-1:2");
  EXPECT_EQ(turns.current_turn_id_if_open("agent-1"), "agent-1:2");
}

TEST(TurnTrackerTest, EmptyKeyHasNoTurns) {
  TurnTracker turns;
  EXPECT_EQ(turns.current_turn_id(""), std::nullopt);
  EXPECT_EQ(turns.current_turn_id_if_open(""), std::nullopt);
  // Ending a turn for the empty key must be accepted quietly and change nothing.
  turns.end_turn("");
  EXPECT_EQ(turns.current_turn_id(""), std::nullopt) << "no state was created for it";
}

}  // namespace
