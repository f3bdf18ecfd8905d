// Debouncing without loss: what waits within a window is delivered when the window ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "support/broadcast.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::services::agents::orchestration_broadcast::DEBOUNCE_WINDOW;
using quorrel::services::agents::orchestration_broadcast::OrchestrationBroadcaster;
using Instant = std::chrono::steady_clock::time_point;

std::vector<json> drain(support::Broadcast<json>::Receiver& rx) {
  std::vector<json> out;
  for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv()) out.push_back(*got.value);
  return out;
}

TEST(OrchestrationLatest, TheLastEventOfAWindowArrivesWhenTheWindowEnds) {
  auto now = std::make_shared<Instant>(Instant{} + 1000h);
  support::Broadcast<json> tx(16);
  auto rx = tx.subscribe();
  // The clock reads the shared `now`, so moving it below moves the broadcaster's time too.
  OrchestrationBroadcaster broadcaster(tx, [now] { return *now; });
  struct Scheduled {
    std::chrono::steady_clock::duration delay;
    std::function<void()> work;
  };
  std::vector<Scheduled> scheduled;
  // Keeps the work instead of running it, so the test decides when a delivery happens and can
  // check the requested delay.
  broadcaster.set_scheduler([&](auto delay, std::function<void()> work) { scheduled.push_back({delay, std::move(work)}); });

  const auto ev = [](const char* origin, int n) { return json{{"repoOrigin", origin}, {"n", n}}; };
  EXPECT_TRUE(broadcaster.send_debounced_latest("k:a", ev("a", 1)));
  EXPECT_TRUE(broadcaster.send_debounced_latest("k:b", ev("b", 1)));  // another key is not held back
  *now += 10s;
  // The first event held back asks for a delivery; the next one only replaces the waiting event,
  // so n=2 is never sent. The window opened 10 s ago, so the delay is what remains of it, not a
  // full window.
  EXPECT_FALSE(broadcaster.send_debounced_latest("k:a", ev("a", 2)));
  EXPECT_FALSE(broadcaster.send_debounced_latest("k:a", ev("a", 3)));
  EXPECT_EQ(drain(rx), (std::vector<json>{ev("a", 1), ev("b", 1)}));
  ASSERT_EQ(scheduled.size(), 1u);  // one delivery per key and window
  EXPECT_EQ(scheduled[0].delay, DEBOUNCE_WINDOW - 10s);

  *now += DEBOUNCE_WINDOW - 10s;
  // The clock is moved to the end of the window before the work runs, as a real timer would have
  // it.
  scheduled[0].work();
  EXPECT_EQ(drain(rx), (std::vector<json>{ev("a", 3)}));
  // The delivery opened a new window for the key.
  *now += 1s;
  // One second into the window opened by the delivery, this event must wait for the remaining
  // DEBOUNCE_WINDOW - 1s, and a new delivery is scheduled for it.
  EXPECT_FALSE(broadcaster.send_debounced_latest("k:a", ev("a", 4)));
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[1].delay, DEBOUNCE_WINDOW - 1s);
  *now += DEBOUNCE_WINDOW;
  scheduled[1].work();
  scheduled[1].work();  // a second run finds nothing waiting
  EXPECT_EQ(drain(rx), (std::vector<json>{ev("a", 4)}));
}

}  // namespace
