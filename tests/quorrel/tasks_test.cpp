// Tests of the engine's long-lived tasks: start, restart and stop of sweeper, sync, listener.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kit/eventually.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using quorrel::runtime::Runtime;
using quorrel::runtime::TaskHandle;
using quorrel::state::QuorrelState;
using quorrel::tasks::Launch;

// Tests compare this text whole: the first expects it between the sweeper's and the listener's
// started lines, the second expects it once even though the sweeper fails to start.
const char* const SWARM_LINE =
    "Swarm auth is disabled (SWARM_AUTH_ENABLED = false): no challenge answers, no head "
    "advertising";

// Polls until the condition holds; fails the test after a generous limit.
// A stand-in for a long-lived task: ticks at the engine's configured sync interval until it
// is stopped.
struct Probe {
  // The flags and the counter are atomic because the task's thread writes them while the test's
  // thread polls them.
  std::atomic<int> ticks{0};
  std::atomic<bool> started{false};
  // Set only after the loop has ended, so it proves that the task's body ran to its end and not
  // merely that a stop was asked for.
  std::atomic<bool> stopped{false};
};

// Works in two steps: the outer function runs with the state and reads what it needs, the inner
// one gets the runtime and spawns the loop. The probe is captured by value as a shared pointer, so
// a task that is still ending keeps it alive after the test's own copy is gone.
quorrel::tasks::Prepare probe_task(std::shared_ptr<Probe> probe, std::string started_line) {
  return [probe, started_line](QuorrelState& state) {
    // Copied out of the state here, so the running loop holds a plain number and never touches the
    // state from its own thread.
    const auto interval = std::chrono::milliseconds(state.config.sync_interval_ms);
    return Launch{[probe, interval](Runtime& rt) {
                    return rt.spawn("probe", [probe, interval](std::stop_token stop) {
                      probe->started = true;
                      while (quorrel::runtime::sleep_for(stop, interval)) ++probe->ticks;
                      probe->stopped = true;
                    });
                  },
                  started_line};
  };
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = quorrel::config::Config::make_default();
    config.sync_interval_ms = 2;  // injected: the real interval is a minute
    auto created = QuorrelState::create(config);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null state.
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
  }

  std::vector<std::string> timer_names() {
    // The three helpers take the same non-recursive mutex, so none of them may be called while a
    // test holds it.
    std::lock_guard lock(engine_mutex);
    return state->timers->names();
  }

  void start() {
    std::lock_guard lock(engine_mutex);
    state->start_periodic_sync();
  }

  void stop() {
    std::lock_guard lock(engine_mutex);
    state->stop_all_timers();
  }

  kit::TempHome home;
  std::mutex engine_mutex;
  // Declared after home and therefore destroyed before it, while the temporary home still exists.
  std::unique_ptr<QuorrelState> state;
};

// Compared with names() as a whole, so the order counts: it is alphabetical, unlike the order in
// which the tasks start.
const std::vector<std::string> ALL_THREE = {"global_sweeper", "global_sync", "sse_listener"};

TEST_F(TasksTest, StartRecordsTheThreeTasksAndStopAbortsThemAll) {
  kit::LogCapture log;
  auto sync = std::make_shared<Probe>();
  auto sweeper = std::make_shared<Probe>();
  auto listener = std::make_shared<Probe>();
  state->background_tasks().add("global_sync", probe_task(sync, "sync started"));
  state->background_tasks().add("global_sweeper", probe_task(sweeper, "sweeper started"));
  state->background_tasks().add("sse_listener", probe_task(listener, "listener started"));
  ASSERT_TRUE(state->timers->empty());

  start();
  // Read straight after start() without polling: the lines must be logged before it returns, in
  // exactly this order and with no others between them. The timer names below are polled, since
  // the handles may be recorded later.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"sync started", "sweeper started", SWARM_LINE,
                                                   "listener started"}));
  ASSERT_TRUE(kit::eventually([&] { return timer_names() == ALL_THREE; }));
  for (const auto& probe : {sync, sweeper, listener}) {
    // Two ticks show that the loop repeats; one would also come from a task that ran once.
    ASSERT_TRUE(kit::eventually([&] { return probe->ticks.load() >= 2; }));
  }

  stop();
  // Not polled: the names must be gone when stop() returns, while the threads themselves may end a
  // little later.
  EXPECT_TRUE(timer_names().empty());
  EXPECT_EQ(log.matching("Stopping timer: "),
            (std::vector<std::string>{"Stopping timer: global_sweeper",
                                      "Stopping timer: global_sync",
                                      "Stopping timer: sse_listener"}));
  for (const auto& probe : {sync, sweeper, listener}) {
    EXPECT_TRUE(kit::eventually([&] { return probe->stopped.load(); }));
  }
}

TEST_F(TasksTest, MissingOrFailingTasksDoNotKeepTheOthersFromStarting) {
  kit::LogCapture log;
  auto listener = std::make_shared<Probe>();
  state->background_tasks().add(
      "global_sweeper", [](QuorrelState&) -> Launch {
        // Must not escape from start(); it turns into the single "Could not start" line checked
        // below.
        throw std::runtime_error("sweeper unavailable");
      });
  state->background_tasks().add("sse_listener", probe_task(listener, "listener started"));
  // The sync timer is registered by the engine itself; here it has nothing to start.
  state->background_tasks().add("global_sync",
                                [](QuorrelState&) { return Launch{}; });

  start();
  ASSERT_TRUE(kit::eventually([&] { return timer_names() == std::vector<std::string>{"sse_listener"}; }));
  EXPECT_TRUE(kit::eventually([&] { return listener->ticks.load() >= 1; }));
  EXPECT_EQ(log.matching("Could not start background task global_sweeper").size(), 1u);
  EXPECT_EQ(log.matching(SWARM_LINE).size(), 1u);
  // Counted before stop(), whose "Stopping timer: sse_listener" line holds the same word.
  EXPECT_TRUE(log.matching("listener").size() == 1u);
  stop();
  EXPECT_TRUE(kit::eventually([&] { return listener->stopped.load(); }));
}

// A second start must not leave the first set running where nothing can stop it.
TEST_F(TasksTest, StartingAgainReplacesAndStopsTheEarlierTasks) {
  std::vector<std::shared_ptr<Probe>> probes;
  std::mutex probes_mu;
  for (const auto& name : ALL_THREE) {
    // Each start calls this again and so makes a fresh probe, which lets the test tell the first
    // set of tasks from the second.
    state->background_tasks().add(name, [&](QuorrelState& s) {
      auto probe = std::make_shared<Probe>();
      {
        std::lock_guard lock(probes_mu);
        probes.push_back(probe);
      }
      return probe_task(probe, "")(s);
    });
  }

  start();
  ASSERT_TRUE(kit::eventually([&] { return timer_names() == ALL_THREE; }));
  std::vector<std::shared_ptr<Probe>> first;
  {
    std::lock_guard lock(probes_mu);
    // A copy, because the second start appends its own probes to the same vector.
    first = probes;
  }
  // Waits until the first set is really running, so that the second start has live tasks to
  // replace.
  for (const auto& probe : first) ASSERT_TRUE(kit::eventually([&] { return probe->started.load(); }));

  start();
  for (const auto& probe : first) EXPECT_TRUE(kit::eventually([&] { return probe->stopped.load(); }));
  EXPECT_EQ(timer_names(), ALL_THREE);

  stop();
  std::lock_guard lock(probes_mu);
  // Three tasks for each of the two starts, and every one of the six has to stop.
  ASSERT_EQ(probes.size(), 6u);
  for (const auto& probe : probes) EXPECT_TRUE(kit::eventually([&] { return probe->stopped.load(); }));
}

// The stop at exit may come before the short task has recorded the handle.
TEST_F(TasksTest, StopBeforeTheHandleIsRecordedStillStopsTheTask) {
  auto probe = std::make_shared<Probe>();
  std::promise<void> release;
  // Shared, because a plain std::future cannot be copied into the by-value capture below.
  std::shared_future<void> gate = release.get_future().share();
  state->background_tasks().add("global_sync", [&](QuorrelState& s) {
    Launch launch = probe_task(probe, "")(s);
    return Launch{[gate, start = launch.start](Runtime& rt) {
                    gate.wait();
                    return start(rt);
                  },
                  ""};
  });

  start();
  // Runs while the launch still waits at the gate, so no handle exists yet. If start() waited for
  // the launch, the test would hang one line earlier, because the gate opens only afterwards.
  stop();
  release.set_value();
  // The probe starts only after the stop, so its loop can end only if that earlier stop is applied
  // to the late handle.
  ASSERT_TRUE(kit::eventually([&] { return probe->stopped.load(); }));
  EXPECT_TRUE(timer_names().empty());
}

}  // namespace
