// Tests of the channel forwarders to the front end: lag, resync, failures, routing, sign-out.
#include "bridge/forwarders.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/sse_route.hpp"
#include "extension/router.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;
namespace forwarders = bridge::forwarders;

// Records what the forwarders emit; an event name listed in `failing` throws.
struct Recorder {
  // Guards `events`, which the emit callback fills on whatever thread a forwarder runs. A test
  // whose forwarder has already returned on its own thread may read `events` without the lock; one
  // that polls while forwarders still run must take it. `failing` is read outside the lock, so set
  // it before any forwarder starts.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::string failing;

  // The returned handle keeps a plain pointer to this recorder, and copies of the handle do too,
  // so the recorder must outlive every forwarder that was given one.
  bridge::AppHandle handle() {
    bridge::AppHandle app;
    app.emit = [this](const std::string& event, const json& payload) {
      // Throws before the event is stored, so a failed emit leaves no entry in `events` and tests
      // can count just what got through.
      if (event == failing) throw std::runtime_error("window gone");
      std::lock_guard lock(mutex);
      events.emplace_back(event, payload);
    };
    return app;
  }
};

// The text before the first separator picks the event, so `intent.updated` gives
// `quorrel:intent:changed`. The orchestration type is written with a colon and ends in `:event`
// rather than `:changed`. A bare `intent` with no separator, a type that is not a string, a
// missing type and a value that is no object all give no name, which means nothing is emitted.
TEST(SyncForwarder, EventNameFollowsTheTypePrefix) {
  const std::pair<json, std::optional<std::string>> cases[] = {
      {{{"type", "intent.updated"}}, "quorrel:intent:changed"},
      {{{"type", "decision.created"}}, "quorrel:decision:changed"},
      {{{"type", "feature.x"}}, "quorrel:feature:changed"},
      {{{"type", "lock.acquired"}}, "quorrel:lock:changed"},
      {{{"type", "orchestration:conflicts-detected"}}, "quorrel:orchestration:event"},
      {{{"type", "intent"}}, std::nullopt},
      {{{"type", "sse:resync"}}, std::nullopt},
      {{{"type", 5}}, std::nullopt},
      {{{"origin", "x"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [value, event] : cases) EXPECT_EQ(forwarders::sync_event_name(value), event) << value;
}

TEST(SyncForwarder, LagForcesResyncAndForwardingGoesOn) {
  // With room for two values and six sent before anyone reads, the channel keeps `lock.n` with n =
  // 4 and `unknown.kind`; the values n = 0 to 3 are lost, hence the 4 in the warning.
  support::Broadcast<json> tx(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(json{{"type", "lock.n"}, {"n", i}});
  tx.send(json{{"type", "unknown.kind"}});
  tx.close();

  Recorder rec;
  testing::internal::CaptureStderr();
  forwarders::run_sync_forwarder(std::move(rx), rec.handle());  // returns once the channel closed
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "SSE sync forwarder lagged, dropped 4 event(s) — forcing resync\n");
  // Two events, not three: the forced resync comes first, dressed as an intent change with an
  // empty origin, then the surviving lock event. `unknown.kind` maps to no event name and is
  // passed over without a word.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].first, "quorrel:intent:changed");
  EXPECT_EQ(rec.events[0].second, (json{{"origin", ""}, {"type", "intent.resync"}}));
  EXPECT_EQ(rec.events[1].first, "quorrel:lock:changed");
  EXPECT_EQ(rec.events[1].second["n"], 4);
}

// The first event throws inside emit and the second must still arrive: an exception from the front
// end costs that one event and a line on stderr, not the forwarder.
TEST(SyncForwarder, EmitFailureIsReportedAndTheLoopContinues) {
  support::Broadcast<json> tx(8);
  auto rx = tx.subscribe();
  tx.send(json{{"type", "lock.a"}});
  tx.send(json{{"type", "intent.b"}});
  tx.close();
  Recorder rec;
  rec.failing = "quorrel:lock:changed";
  testing::internal::CaptureStderr();
  forwarders::run_sync_forwarder(std::move(rx), rec.handle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to emit quorrel:lock:changed event: window gone\n");
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].first, "quorrel:intent:changed");
}

// Progress forwarders do not stop on a lag: they report the loss and keep forwarding.
TEST(ProgressForwarders, SurviveLagAndEndOnClose) {
  // Capacity two against four chunks: 0 and 1 are dropped, 2 and 3 arrive in order. Unlike the
  // sync forwarder, this one emits no resync event for the loss, so exactly two events are
  // recorded.
  support::Broadcast<quorrel::channels::ClaudeCodeChunk> tx(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 4; ++i) tx.send({nlohmann::ordered_json{{"chunk", i}}});
  tx.close();
  Recorder rec;
  testing::internal::CaptureStderr();
  forwarders::run_claude_code_forwarder(std::move(rx), rec.handle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Agent output forwarder lagged, dropped 2 item(s)\n");
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0], (std::pair<std::string, json>{"claude-code:stream", {{"chunk", 2}}}));
  EXPECT_EQ(rec.events[1].second, (json{{"chunk", 3}}));
}

// Builds a router from pairs of extension id and subscribed domains, registered in the order
// given. The third field stays empty, which is enough for tests that look at who would be
// addressed and deliver nothing.
extension::router::DomainRouter router_with(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& extensions) {
  extension::router::DomainRouter router;
  for (const auto& [id, domains] : extensions) router.register_extension({id, domains, {}});
  return router;
}

TEST(SseRoute, DeliveriesByNamespace) {
  const auto router = router_with({{"a", {"intent"}}, {"b", {"decision"}}, {"c", {"intent"}}});
  using bridge::sse_route::sse_deliveries;

  const json created{{"type", "intent:created"}, {"id", 1}};
  // The part of the type before the colon is matched against the subscribed domains: `intent`
  // selects a and c and leaves out b. The whole event travels as `data` under the fixed action
  // `sse-event`.
  auto to_intent = sse_deliveries(created, &router);
  ASSERT_EQ(to_intent.size(), 2u);
  EXPECT_EQ(to_intent[0].first, "a");
  EXPECT_EQ(to_intent[1].first, "c");
  EXPECT_EQ(to_intent[0].second, (json{{"action", "sse-event"},
                                       {"data", created},
                                       {"domain", "intent"},
                                       {"flow", "brdc"},
                                       {"quv", "*"}}));

  // The `sse` namespace is addressed to all extensions whatever they subscribe to, and here the
  // action is the part after the colon, so `sse:refresh` arrives as `refresh`.
  auto to_all = sse_deliveries(json{{"type", "sse:refresh"}}, &router);
  ASSERT_EQ(to_all.size(), 3u);
  EXPECT_EQ(to_all[2].second["action"], "refresh");
  EXPECT_EQ(to_all[2].second["domain"], "sse");

  // A namespace without subscribers, a type that is not text and an absent router each give an
  // empty list rather than an error.
  EXPECT_TRUE(sse_deliveries(json{{"type", "board:x"}}, &router).empty());
  EXPECT_TRUE(sse_deliveries(json{{"type", 3}}, &router).empty());
  EXPECT_TRUE(sse_deliveries(created, nullptr).empty());
}

TEST(ExtensionForwarder, LagSendsResyncAndMissingServerIsReported) {
  kit::TempHome home;
  auto pm = std::make_shared<bridge::process_manager::ProcessManager>();
  *pm->router.lock() = router_with({{"all", {"intent"}}});

  // Room for one value: `board:b` pushes out `intent:a`, so the forwarder sees a lag of 1 before
  // it reads anything. The resync it then tries to send is meant for the registered extension, but
  // this process manager was given no IPC server, which yields the second line on stderr.
  // `board:b` itself adds none.
  support::Broadcast<json> tx(1);
  auto rx = tx.subscribe();
  tx.send(json{{"type", "intent:a"}});
  tx.send(json{{"type", "board:b"}});  // no subscriber: nothing at all
  tx.close();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  forwarders::run_extension_forwarder(std::move(rx), pm);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The start goes to the log, as every start-up line does.
  EXPECT_NE(out.find("] [SSE-FWD] Extension event forwarder started, waiting for events...\n"), std::string::npos)
      << out;
  EXPECT_EQ(err,
            "[SSE-FWD] Forwarder lagged, dropped 1 SSE event(s); sending resync\n"
            "[SSE-FWD] No IPC server available to forward sse:resync event\n"
            "[SSE-FWD] Extension event forwarder loop ended — channel closed\n");
}

TEST(AuthForwarder, ForcedSignOutWipesThenTellsTheFrontEnd) {
  kit::TempHome home;
  auto created = app::lifecycle::create_process_manager();
  ASSERT_TRUE(created.ok());
  auto made = *created;
  // The wipe hook and the emit callback write to the same list, which is how the test proves their
  // order: local data is gone before the front end hears of the sign-out. Both run on this thread,
  // so no lock is needed.
  std::vector<std::string> order;
  Recorder rec;
  bridge::AppHandle app;
  app.emit = [&](const std::string& event, const json& payload) {
    order.push_back("emit " + event);
    rec.events.emplace_back(event, payload);
  };
  forwarders::set_auth_hooks({nullptr,
                       [&](quorrel::state::QuorrelState&) {
                         order.push_back("wipe");
                         return quorrel::services::storage::WipeReport{};
                       },
                       nullptr});
  support::Broadcast<forwarders::AuthEvent> tx(4);
  auto rx = tx.subscribe();
  tx.send({});
  tx.close();
  forwarders::run_auth_forwarder(std::move(rx), app, made);
  // The hooks are global to the process and capture locals of this test by reference; they must be
  // cleared before it ends, or a later test would call into a dead stack frame.
  forwarders::set_auth_hooks({});
  EXPECT_EQ(order, (std::vector<std::string>{"wipe", "emit quorrel:auth:info"}));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].second,
            (json{{"authenticated", false}, {"reason", "expired"}, {"tokens", nullptr}, {"user", nullptr}}));
}

}  // namespace

namespace {

TEST(ForwarderStarters, SubscribeBeforeReturningSoNothingSentAfterIsLost) {
  kit::TempHome home;
  auto created = app::lifecycle::create_process_manager();
  ASSERT_TRUE(created.ok());
  auto pm = *created;
  auto rec = std::make_shared<Recorder>();  // outlives the detached threads' last use
  ASSERT_TRUE(forwarders::start_sse_sync_event_listener(rec->handle(), pm).ok());
  ASSERT_TRUE(forwarders::start_inference_progress_listener(rec->handle(), pm).ok());
  {
    // The guard lives to the end of this block, so the state is unlocked again before the wait
    // below. Both sends come after the starters returned; a starter that subscribed later, on its
    // own thread, could miss them.
    auto state = pm->quorrel_state.lock();
    (*state)->sse_sync_tx.send(json{{"type", "feature.updated"}});
    (*state)->inference_progress_tx.send({nlohmann::ordered_json{{"phase", "x"}}});
  }
  // The forwarders run on their own threads, so the test polls for both events. After ten seconds
  // the loop gives up, and a lost event then shows as a failed comparison of names instead of a
  // hang.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(rec->mutex);
      if (rec->events.size() == 2 || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(rec->mutex);
  std::vector<std::string> names;
  for (const auto& e : rec->events) names.push_back(e.first);
  // Two independent threads emit these events, so their order varies from run to run; sorting
  // makes the comparison independent of it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"inference:progress", "quorrel:feature:changed"}));
}

}  // namespace
