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
#include "kit/threads.hpp"
#include "support/error.hpp"

namespace {

using namespace std::chrono_literals;
using quorrel::runtime::block_on;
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
  bool driving = false;
};

Seen observe(Runtime& rt) {
  return Seen{std::this_thread::get_id(), &rt, rt.worker_count(), is_driving_runtime()};
}

// Runs `fn` on a worker of `rt` and returns its result to the test thread.
template <typename F>
auto on_worker(Runtime& rt, F fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto fut = task.get_future();
  rt.post([&task] { task(); });
  return fut.get();
}

struct CustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(RuntimeBlockOn, RunsTheOperationOnTheCallingThreadAndStartsNone) {
  const std::size_t before = kit::thread_count();
  std::size_t during = 0;
  std::thread::id ran_on;
  bool driving = false;
  const auto value = block_on([&] {
    during = kit::thread_count();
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

TEST(Runtime, WorkersSurviveThrowingHandlers) {
  Runtime rt(1);
  rt.post([] { throw std::runtime_error("handler failure"); });
  const Seen seen = on_worker(rt, [&rt] { return observe(rt); });
  EXPECT_EQ(seen.runtime, &rt);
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
  // A task's thread does not drive the run time, so it may block.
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
  rt.spawn("blocking-user", [&](std::stop_token) {
    answer.set_value(block_on([] { return 5; }) + block_on([] { return 1; }));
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
