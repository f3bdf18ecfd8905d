// Tests of shutdown: engine timers stopped, busy-engine deadline, children killed, stale requests.
#include "app/lifecycle.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "bridge/process_manager.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/state.hpp"
#include "quorrel/tasks.hpp"

namespace {

using namespace std::chrono_literals;

// Gives each test a process manager of its own, so a shutdown flag set by one test does not carry
// over to the next.
class LifecycleTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    auto made = app::lifecycle::create_process_manager();
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use `pm` without
    // checking it.
    ASSERT_TRUE(made.ok()) << made.error().display();
    pm = *made;
  }
  std::shared_ptr<bridge::process_manager::ProcessManager> pm;
};

TEST_F(LifecycleTest, ExitWithFreeEngineStopsTimersAndPrintsEveryStep) {
  // The lock is a temporary, released at the end of this statement; held any longer, it would keep
  // on_exit from getting the engine.
  const auto before = (*pm->quorrel_state.lock())->timers->generation();
  testing::internal::CaptureStdout();
  app::run_events::on_exit(*pm);
  const std::string out = testing::internal::GetCapturedStdout();
  // Log lines, so that the log file shows the stop too: each step, in this order.
  std::size_t at = 0;
  for (const char* step : {"Velk Code app exiting...", "Stopping sync timers...", "Sync timers stopped.",
                           "Stopping security-scoped bookmarks...", "Terminating extensions...",
                           "Shutdown complete."}) {
    // Each search starts where the previous step was found, which is what enforces the order. The
    // `] ` in front ties the step to the end of a log line's prefix.
    at = out.find(std::string("] ") + step + "\n", at);
    ASSERT_NE(at, std::string::npos) << step << "\n" << out;
  }
  EXPECT_TRUE(pm->shutting_down.load());
  // A changed generation is the sign that the timers were stopped.
  EXPECT_NE((*pm->quorrel_state.lock())->timers->generation(), before);
}

TEST_F(LifecycleTest, BusyEngineMakesShutdownGiveUpAtTheDeadline) {
  // `held` tells the test that the thread has the lock; `release` tells the thread to let it go.
  // No sleep is needed to line the two up.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto lock = pm->quorrel_state.lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  testing::internal::CaptureStderr();
  const bool stopped = app::lifecycle::shutdown_with_timeout(*pm, 200ms);
  const std::string err = testing::internal::GetCapturedStderr();
  // Must come before the join, as the thread waits for it. The checks follow the join, so none can
  // leave the thread unjoined.
  release.set_value();
  holder.join();

  EXPECT_FALSE(stopped);
  // The flag is set even when the engine could not be stopped.
  EXPECT_TRUE(pm->shutting_down.load());
  EXPECT_EQ(err, "Warning: Could not acquire quorrel_state lock within timeout, forcing shutdown\n");
}

TEST_F(LifecycleTest, EngineReleasedWithinTheTimeoutIsStillStopped) {
  std::promise<void> held;
  std::thread holder([&] {
    auto lock = pm->quorrel_state.lock();
    held.set_value();
    // Holds the engine for 150 ms, well inside the 5 s allowed, so shutdown has to wait for the
    // lock rather than give up at once.
    std::this_thread::sleep_for(150ms);
  });
  held.get_future().wait();
  EXPECT_TRUE(app::lifecycle::shutdown_with_timeout(*pm, 5s));
  holder.join();
}

TEST_F(LifecycleTest, TerminateAllKillsChildrenAndEmptiesTheList) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only waits for a signal, and `_exit` keeps it from running the test program's exit
  // handlers.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  pm->processes.lock()->push_back({"ext-a", "test child", child, -1});
  app::lifecycle::terminate_all(*pm);
  EXPECT_TRUE(pm->processes.lock()->empty());
  // Reaped by terminate_all: nothing is left to wait for.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  // Signal 0 only asks whether the process exists; a killed but unreaped child would still answer.
  EXPECT_EQ(::kill(child, 0), -1);
}

TEST_F(LifecycleTest, CleanerDropsExpiredRequests) {
  pm->request_tracker.lock()->register_request("old", "ext");
  // Makes `old` at least 120 ms old, past the 100 ms given to the cleaner below, before `fresh` is
  // registered.
  std::this_thread::sleep_for(120ms);
  pm->request_tracker.lock()->register_request("fresh", "ext");
  app::lifecycle::start_request_timeout_cleanup(pm, {20ms, 100ms});

  const auto end = std::chrono::steady_clock::now() + 10s;
  // The tracker's lock lasts only for the condition, so it is free during the sleep and the
  // cleaner can take it.
  while (pm->request_tracker.lock()->pending().count("old") != 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  auto tracker = pm->request_tracker.lock();
  EXPECT_EQ(tracker->pending().count("old"), 0u);
}

}  // namespace
