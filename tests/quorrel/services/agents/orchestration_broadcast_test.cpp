// Tests of orchestration broadcasts: debounce window, immediate notices, the sync channel.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_home.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/state.hpp"
#include "support/broadcast.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::services::agents::orchestration_broadcast::OrchestrationBroadcaster;
using Instant = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so that every function made by fn() reads the same instant that advance() moves.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 1000h);
  void advance(std::chrono::steady_clock::duration d) { *now += d; }
  // The lambda copies the shared pointer instead of capturing `this`, so it stays valid even if
  // the ManualClock is gone first.
  quorrel::services::agents::orchestration_broadcast::MonotonicClock fn() const {
    return [now = now] { return *now; };
  }
};

// `n` tells events of the same type apart, so a drained list shows which sends got through.
json event(const std::string& type, int n) { return {{"type", type}, {"n", n}}; }

// The values a receiver has waiting, without blocking.
std::vector<json> drain(support::Broadcast<json>::Receiver& rx) {
  std::vector<json> out;
  // Ends at the first result that is not ok. Received events are consumed, so a later drain shows
  // only what was sent since.
  for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv()) out.push_back(*got.value);
  return out;
}

TEST(OrchestrationBroadcastTest, SecondSendWithinTheWindowIsSuppressed) {
  struct Case {
    const char* name;
    std::string second_key;
    std::chrono::steady_clock::duration gap;
    bool second_sent;
  };
  // The cases pin the edge of the window: a gap of 30 s less 1 ms is still suppressed, while
  // exactly 30 s passes. The last case shows that each key has a window of its own.
  const std::vector<Case> cases = {
      {"same key at once", "bucket-stale:i1", 0s, false},
      {"same key 29 s later", "bucket-stale:i1", 29s, false},
      {"same key just under 30 s later", "bucket-stale:i1", 30s - 1ms, false},
      {"same key 30 s later", "bucket-stale:i1", 30s, true},
      {"same key an hour later", "bucket-stale:i1", 1h, true},
      {"other key at once", "bucket-stale:i2", 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock, channel and broadcaster are new for each case, so no key stamped by one case can
    // suppress a send in the next.
    ManualClock clock;
    auto [tx, rx] = support::Broadcast<json>::channel(16);
    OrchestrationBroadcaster broadcaster(tx, clock.fn());

    EXPECT_TRUE(broadcaster.send_debounced("bucket-stale:i1", event("orchestration:bucket-stale", 1)));
    clock.advance(c.gap);
    EXPECT_EQ(broadcaster.send_debounced(c.second_key, event("orchestration:bucket-stale", 2)), c.second_sent);

    // The return value alone is not enough: the channel must hold the second event exactly when
    // send_debounced said it was sent.
    std::vector<json> expected{event("orchestration:bucket-stale", 1)};
    if (c.second_sent) expected.push_back(event("orchestration:bucket-stale", 2));
    EXPECT_EQ(drain(rx), expected);
  }
}

// The window runs from the last event sent: a key firing every 10 s gets through every 30 s.
TEST(OrchestrationBroadcastTest, SuppressedSendsDoNotMoveTheWindow) {
  ManualClock clock;
  auto [tx, rx] = support::Broadcast<json>::channel(16);
  OrchestrationBroadcaster broadcaster(tx, clock.fn());

  std::vector<int> sent_at;
  // At t=0 the event is sent; 10 and 20 fall inside the window; 30 is sent, being 30 s after 0; 40
  // and 50 are suppressed; 60 is sent and 70 is not. If a suppressed send stamped the key, each
  // gap would be only 10 s and nothing after t=0 would pass.
  for (int t = 0; t <= 70; t += 10) {
    if (broadcaster.send_debounced("referenced-entities", event("orchestration:referenced-updated", t))) {
      sent_at.push_back(t);
    }
    clock.advance(10s);
  }
  EXPECT_EQ(sent_at, (std::vector<int>{0, 30, 60}));
  EXPECT_EQ(drain(rx).size(), 3u);
}

// Notices that must never be lost (conflicts and collisions found at completion) go out every
// time, and leave the debounced keys as they were.
TEST(OrchestrationBroadcastTest, ImmediateSendsAreNeverSuppressedAndStampNoKey) {
  ManualClock clock;
  auto [tx, rx] = support::Broadcast<json>::channel(16);
  OrchestrationBroadcaster broadcaster(tx, clock.fn());

  EXPECT_TRUE(broadcaster.send_debounced("conflicts-detected:i1", event("orchestration:bucket-stale", 0)));
  broadcaster.send_now(event("orchestration:conflicts-detected", 1));
  broadcaster.send_now(event("orchestration:conflicts-detected", 2));
  // The two immediate sends have not cleared the key stamped by the first send, so this one is
  // still inside its window.
  EXPECT_FALSE(broadcaster.send_debounced("conflicts-detected:i1", event("orchestration:bucket-stale", 3)));
  clock.advance(30s);
  // Exactly 30 s have passed since the first debounced send, so the key is free again.
  EXPECT_TRUE(broadcaster.send_debounced("conflicts-detected:i1", event("orchestration:bucket-stale", 4)));

  EXPECT_EQ(drain(rx), (std::vector<json>{event("orchestration:bucket-stale", 0),
                                          event("orchestration:conflicts-detected", 1),
                                          event("orchestration:conflicts-detected", 2),
                                          event("orchestration:bucket-stale", 4)}));
}

// The engine's broadcaster sends on the engine's own sync channel, which the front end's
// forwarder reads; a send nobody hears still stamps its key.
TEST(OrchestrationBroadcastTest, EngineBroadcasterSendsOnTheSyncChannel) {
  // Declared before the state so that it is destroyed after it.
  kit::TempHome home;
  auto created = quorrel::state::QuorrelState::create();
  ASSERT_TRUE(created.ok()) << created.error().chain();
  auto state = std::move(created).value();
  ASSERT_TRUE(state->orchestration);

  // Nobody has subscribed yet, but the send still returns true: the result says that the window
  // let the event through, not that anyone received it.
  EXPECT_TRUE(state->orchestration->send_debounced("api-sync-deferred:i1:blocks-patch",
                                                   event("orchestration:api-sync-deferred", 1)));
  // Subscribing only now means that this receiver does not see event 1, which is why the final
  // list holds event 3 alone.
  auto rx = state->sse_sync_tx.subscribe();
  EXPECT_FALSE(state->orchestration->send_debounced("api-sync-deferred:i1:blocks-patch",
                                                    event("orchestration:api-sync-deferred", 2)));
  // The key differs only in `i2`, which is enough to give it a separate window.
  EXPECT_TRUE(state->orchestration->send_debounced("api-sync-deferred:i2:blocks-patch",
                                                   event("orchestration:api-sync-deferred", 3)));
  EXPECT_EQ(drain(rx), std::vector<json>{event("orchestration:api-sync-deferred", 3)});
}

}  // namespace
