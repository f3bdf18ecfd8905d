// Tests of the run time: worker bridge variants, task lifetimes, shutdown and exceptions.
#include "quorrel/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "kit/eventually.hpp"
#include "support/error.hpp"

namespace {

using namespace std::chrono_literals;
using quorrel::runtime::block_on;
using quorrel::runtime::block_on_runtime;
using quorrel::runtime::block_on_runtime_safe;
using quorrel::runtime::CurrentRuntimeScope;
using quorrel::runtime::has_current_runtime;
using quorrel::runtime::is_driving_runtime;
using quorrel::runtime::Runtime;

// This file includes the run time's header first. asio picks the functions that allocate and
// free its handlers from what the standard library has declared before it; every file must
// pick the pair the others do, or one frees with free() what another allocated with new.
TEST(RuntimeHeader, AsioPicksTheSameHandlerAllocationWhenIncludedFirst) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  SUCCEED();
#else
  FAIL() << "asio was configured before the standard library's declarations";
#endif
}

// Where an operation ran.
struct Seen {
  std::thread::id thread;
  Runtime* runtime = nullptr;
  std::size_t workers = 0;
  bool current = false;
  bool driving = false;
};

Seen observe(Runtime& rt) {
  return Seen{std::this_thread::get_id(), &rt, rt.worker_count(), has_current_runtime(),
              is_driving_runtime()};
}

// Runs `fn` on a worker of `rt` and returns its result to the test thread.
template <typename F>
auto on_worker(Runtime& rt, F fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto fut = task.get_future();
  rt.post([&task] { task(); });
  return fut.get();
}

TEST(RuntimeBridge, PlainVariantRunsOnCallingThreadWithTwoWorkers) {
  ASSERT_FALSE(has_current_runtime());
  const Seen seen = block_on_runtime([](Runtime& rt) { return observe(rt); });
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.workers, 2u);
  EXPECT_TRUE(seen.current);
  EXPECT_TRUE(seen.driving);
  // The marker is gone again once the call returns.
  EXPECT_FALSE(has_current_runtime());
  EXPECT_FALSE(is_driving_runtime());
}

TEST(RuntimeBridge, PostedTasksAndTimersRunOnTheWorkers) {
  const auto [worker_thread, timer_fired] = block_on_runtime([](Runtime& rt) {
    std::promise<std::thread::id> posted;
    rt.post([&posted] { posted.set_value(std::this_thread::get_id()); });
    const auto id = posted.get_future().get();

    asio::steady_timer timer(rt.context(), 1ms);
    std::promise<bool> fired;
    timer.async_wait([&fired](const std::error_code& ec) { fired.set_value(!ec); });
    return std::make_pair(id, fired.get_future().get());
  });
  EXPECT_NE(worker_thread, std::this_thread::get_id());
  EXPECT_TRUE(timer_fired);
}

TEST(RuntimeBridge, ResultsComeBackUnchanged) {
  auto moved = block_on_runtime([](Runtime&) { return std::make_unique<int>(7); });
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(*moved, 7);

  // An error value is the operation's result, not a failure of the bridge.
  const support::Result<int> failed = block_on_runtime_safe(
      [](Runtime&) -> support::Result<int> { return support::Error("boom", support::Error("why")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(failed.error().chain(), "boom: why");

  int side_effect = 0;
  block_on_runtime([&](Runtime&) { side_effect = 1; });
  block_on_runtime_safe([&](Runtime&) { side_effect += 1; });
  EXPECT_EQ(side_effect, 2);
}

TEST(RuntimeBridge, SafeVariantStaysOnAPlainThread) {
  std::thread::id caller;
  Seen seen;
  std::thread plain([&] {
    caller = std::this_thread::get_id();
    seen = block_on_runtime_safe([](Runtime& rt) { return observe(rt); });
  });
  plain.join();
  EXPECT_EQ(seen.thread, caller);
  EXPECT_EQ(seen.workers, 2u);
}

TEST(RuntimeBridge, SafeVariantLeavesAWorkerOfAnotherRunTime) {
  Runtime outer(2);
  const auto [caller, seen] = on_worker(outer, [&outer] {
    EXPECT_TRUE(is_driving_runtime());
    const Seen s = block_on_runtime_safe([](Runtime& rt) { return observe(rt); });
    // The worker's own marker survives the call.
    EXPECT_TRUE(has_current_runtime());
    return std::make_pair(std::this_thread::get_id(), s);
  });
  EXPECT_NE(seen.thread, caller);
  EXPECT_NE(seen.runtime, &outer);  // the caller's run time is not used
  EXPECT_EQ(seen.workers, 2u);
  EXPECT_TRUE(seen.driving);
}

TEST(RuntimeBridge, BlockingPoolThreadTakesSeparateThreadOnlyForSafeVariant) {
  Runtime shell(1);
  std::thread::id caller;
  Seen safe_seen;
  Seen plain_seen;
  std::thread pool_thread([&] {
    CurrentRuntimeScope scope(shell);
    caller = std::this_thread::get_id();
    safe_seen = block_on_runtime_safe([](Runtime& rt) { return observe(rt); });
    plain_seen = block_on_runtime([](Runtime& rt) { return observe(rt); });
    EXPECT_TRUE(has_current_runtime());
    EXPECT_FALSE(is_driving_runtime());
  });
  pool_thread.join();
  EXPECT_NE(safe_seen.thread, caller);
  EXPECT_NE(safe_seen.runtime, &shell);
  EXPECT_EQ(plain_seen.thread, caller);
  EXPECT_NE(plain_seen.runtime, &shell);
}

TEST(RuntimeBridge, SafeCallInsideAnOperationUsesASecondRunTime) {
  const auto [outer, inner] = block_on_runtime([](Runtime& rt) {
    const Seen o = observe(rt);
    const Seen i = block_on_runtime_safe([](Runtime& rt2) {
      // Nesting goes on working one level further down.
      const Seen deeper = block_on_runtime_safe([](Runtime& rt3) { return observe(rt3); });
      EXPECT_NE(deeper.thread, std::this_thread::get_id());
      EXPECT_NE(deeper.runtime, &rt2);
      return observe(rt2);
    });
    return std::make_pair(o, i);
  });
  EXPECT_EQ(outer.thread, std::this_thread::get_id());
  EXPECT_NE(inner.thread, outer.thread);
  EXPECT_NE(inner.runtime, outer.runtime);
  EXPECT_EQ(inner.workers, 2u);
}

struct CustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(RuntimeBridge, ExceptionsPropagateOnTheCallingThreadAndAreReplacedAcrossThreads) {
  const auto thrower = [](Runtime&) -> int { throw CustomError("inner failure"); };

  // Same thread: unchanged, type and message.
  EXPECT_THROW(
      {
        try {
          block_on_runtime(thrower);
        } catch (const CustomError& e) {
          EXPECT_STREQ(e.what(), "inner failure");
          throw;
        }
      },
      CustomError);
  EXPECT_THROW(block_on_runtime_safe(thrower), CustomError);
  EXPECT_FALSE(has_current_runtime());

  // Separate thread: a failure of its own, with the fixed message.
  Runtime shell(1);
  CurrentRuntimeScope scope(shell);
  try {
    block_on_runtime_safe(thrower);
    ADD_FAILURE() << "no exception";
  } catch (const CustomError&) {
    ADD_FAILURE() << "the operation's own exception crossed the thread";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Thread panicked while executing async block");
  }
  EXPECT_THROW(block_on_runtime_safe([](Runtime&) { throw 42; }), std::runtime_error);
}

std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(RuntimeBlockOn, RunsTheOperationOnTheCallingThreadAndStartsNone) {
  const std::size_t before = live_threads();
  std::size_t during = 0;
  std::thread::id ran_on;
  bool driving = false;
  const auto value = block_on([&] {
    during = live_threads();
    ran_on = std::this_thread::get_id();
    driving = is_driving_runtime();
    return std::make_unique<int>(7);
  });
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
  EXPECT_LE(during, before);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(driving);
  EXPECT_FALSE(is_driving_runtime());

  EXPECT_THROW(block_on([]() -> int { throw CustomError("inner failure"); }), CustomError);
  EXPECT_FALSE(is_driving_runtime());
}

TEST(RuntimeBlockOn, OnADrivingThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        on_worker(rt, [] { return block_on([] { return 0; }); });
      },
      "Cannot start a run time from within a run time");
  EXPECT_DEATH(block_on([] { return block_on([] { return 0; }); }), "Cannot start a run time from within a run time");
}

// Keeps both workers busy until the run time is stopping, so anything queued behind them is
// still pending when the operation returns.
void occupy_workers(Runtime& rt, std::atomic<int>& busy) {
  for (std::size_t i = 0; i < rt.worker_count(); ++i) {
    rt.post([&rt, &busy] {
      ++busy;
      while (!rt.context().stopped()) std::this_thread::sleep_for(1ms);
    });
  }
  while (busy.load() < static_cast<int>(rt.worker_count())) std::this_thread::sleep_for(1ms);
}

TEST(RuntimeBridge, PendingTasksNeverRunAfterTheCallReturns) {
  auto ran = std::make_shared<std::atomic<int>>(0);

  // Queued behind busy workers.
  block_on_runtime([ran](Runtime& rt) {
    static std::atomic<int> busy{0};
    occupy_workers(rt, busy);
    rt.post([ran] { ++*ran; });
    asio::post(rt.context(), [ran] { ++*ran; });
  });
  EXPECT_EQ(ran->load(), 0);

  // A timer that would fire shortly after the call; wait past its expiry.
  block_on_runtime_safe([ran](Runtime& rt) {
    auto timer = std::make_shared<asio::steady_timer>(rt.context(), 50ms);
    timer->async_wait([ran, timer](const std::error_code&) { ++*ran; });
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ran->load(), 0);
}

TEST(RuntimeBridge, PlainVariantOnADrivingThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        on_worker(rt, [] { return block_on_runtime([](Runtime&) { return 0; }); });
      },
      "Cannot start a run time from within a run time");
  EXPECT_DEATH(block_on_runtime([](Runtime&) { return block_on_runtime([](Runtime&) { return 0; }); }),
               "Cannot start a run time from within a run time");
}

TEST(Runtime, WorkersSurviveThrowingHandlers) {
  Runtime rt(1);
  rt.post([] { throw std::runtime_error("handler failure"); });
  const Seen seen = on_worker(rt, [&rt] { return observe(rt); });
  EXPECT_EQ(seen.runtime, &rt);
  EXPECT_TRUE(seen.current);
  EXPECT_TRUE(seen.driving);
}

TEST(Runtime, ShutdownStopsEverythingAndIsIdempotent) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  Runtime rt(2);
  EXPECT_FALSE(rt.is_stopped());
  rt.shutdown();
  EXPECT_TRUE(rt.is_stopped());
  rt.post([ran] { ++*ran; });
  asio::post(rt.context(), [ran] { ++*ran; });
  rt.shutdown();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran->load(), 0);
}

TEST(Runtime, LongLivedTasksStopOnAbortAndOnShutdown) {
  Runtime rt(1);
  std::promise<Seen> where;
  std::atomic<int> rounds{0};
  auto ticker = rt.spawn("ticker", [&](std::stop_token stop) {
    where.set_value(observe(rt));
    while (quorrel::runtime::sleep_for(stop, 1ms)) ++rounds;
  });
  EXPECT_EQ(ticker.name(), "ticker");
  const Seen seen = where.get_future().get();
  // A task's thread has the run time as current but does not drive it, so it may block.
  EXPECT_TRUE(seen.current);
  EXPECT_FALSE(seen.driving);
  EXPECT_NE(seen.thread, std::this_thread::get_id());

  ticker.abort();
  EXPECT_TRUE(ticker.is_abort_requested());
  while (!ticker.is_finished()) std::this_thread::sleep_for(1ms);

  // A task waiting for an hour is woken by the shutdown, which waits for it.
  std::atomic<bool> woke{false};
  auto sleeper = rt.spawn("sleeper", [&](std::stop_token stop) {
    woke = !quorrel::runtime::sleep_for(stop, std::chrono::hours(1));
  });
  rt.shutdown();
  EXPECT_TRUE(sleeper.is_finished());
  EXPECT_TRUE(woke.load());

  // After the shutdown a body never runs.
  std::atomic<bool> ran{false};
  auto late = rt.spawn("late", [&](std::stop_token) { ran = true; });
  EXPECT_TRUE(late.is_finished());
  EXPECT_FALSE(ran.load());
}

// Nothing else may come to join an ended task's thread before the process exits.
TEST(Runtime, EndedTasksAreJoinedWithoutWaitingForAnotherSpawnOrTheShutdown) {
  Runtime rt(1);
  auto held = std::make_shared<int>(0);
  auto quick = rt.spawn("quick", [held](std::stop_token) {});
  auto waiting = rt.spawn("waiting", [](std::stop_token stop) {
    quorrel::runtime::sleep_for(stop, std::chrono::hours(1));
  });
  ASSERT_TRUE(kit::eventually([&] { return quick.is_finished(); }));
  // What the body held is gone once the task counts as finished.
  EXPECT_EQ(held.use_count(), 1);
  ASSERT_TRUE(kit::eventually([&] { return rt.task_threads() == 1; }));

  waiting.abort();
  ASSERT_TRUE(kit::eventually([&] { return rt.task_threads() == 0; }));
  EXPECT_TRUE(waiting.is_finished());
}

TEST(Runtime, TaskFailureEndsOnlyThatTask) {
  Runtime rt(1);
  auto failing = rt.spawn("failing", [](std::stop_token) { throw std::runtime_error("task broke"); });
  while (!failing.is_finished()) std::this_thread::sleep_for(1ms);

  std::promise<int> answer;
  rt.spawn("bridge-user", [&](std::stop_token) {
    answer.set_value(block_on_runtime([](Runtime&) { return 5; }) +
                     block_on_runtime_safe([](Runtime&) { return 1; }));
  });
  EXPECT_EQ(answer.get_future().get(), 6);
}

TEST(Runtime, SleepForReportsStopAtOnce) {
  std::stop_source source;
  EXPECT_TRUE(quorrel::runtime::sleep_for(source.get_token(), 1ms));
  source.request_stop();
  EXPECT_FALSE(quorrel::runtime::sleep_for(source.get_token(), std::chrono::hours(1)));
}

}  // namespace
