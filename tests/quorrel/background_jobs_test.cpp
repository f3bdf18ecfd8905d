// Tests of the background jobs on kept run-time tasks: reuse, idle end, shutdown.
#include "quorrel/background_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "kit/eventually.hpp"
#include "kit/gate.hpp"
#include "quorrel/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using quorrel::background_jobs::BackgroundJobs;
using quorrel::runtime::Runtime;

// Jobs one after another, as a request per editor switch hands them out, share one task.
TEST(BackgroundJobsTest, AJobAfterAnotherReusesTheTaskThatRanIt) {
  auto runtime = std::make_shared<Runtime>(1);
  BackgroundJobs jobs(runtime);
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> ran{false};
    jobs.run("probe", [&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      ran = true;
    });
    ASSERT_TRUE(kit::eventually([&] { return ran.load() && jobs.idle() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(runtime->task_threads(), 1u);
}

// Jobs that run at once get a task each; a task with nothing to do ends after its idle time.
TEST(BackgroundJobsTest, JobsSideBySideGetATaskEachThatEndsWhenIdle) {
  auto runtime = std::make_shared<Runtime>(1);
  BackgroundJobs jobs(runtime, 20ms);
  auto gate = std::make_shared<kit::Gate>();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 3; ++i) {
    jobs.run("held", [gate, &waiting] {
      ++waiting;
      gate->wait();
    });
  }
  ASSERT_TRUE(kit::eventually([&] { return waiting.load() == 3; }));
  EXPECT_EQ(runtime->task_threads(), 3u);
  gate->open();
  EXPECT_TRUE(kit::eventually([&] { return runtime->task_threads() == 0; }));
  EXPECT_EQ(jobs.idle(), 0u);
}

// The run time's end waits for a job still running and ends the idle tasks; a job handed out
// after it is dropped, and what it holds goes at once (a project's claim on its sync).
TEST(BackgroundJobsTest, TheShutdownWaitsForRunningJobsAndLaterJobsAreDropped) {
  auto runtime = std::make_shared<Runtime>(1);
  BackgroundJobs jobs(runtime);
  std::atomic<bool> idle_done{false};
  jobs.run("quick", [&] { idle_done = true; });
  ASSERT_TRUE(kit::eventually([&] { return idle_done.load() && jobs.idle() == 1; }));

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  jobs.run("slow", [&, rt = std::weak_ptr<Runtime>(runtime)] {
    started = true;
    // Busy until the shutdown has begun, and a while after.
    while (true) {
      const auto owner = rt.lock();
      if (!owner || owner->is_stopped()) break;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(kit::eventually([&] { return started.load(); }));
  runtime->shutdown();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(jobs.idle(), 0u);

  auto held = std::make_shared<int>(1);
  bool ran = false;
  jobs.run("late", [held, &ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
