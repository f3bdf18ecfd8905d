// Tests of the kept threads for long work: reuse, no waiting behind a busy job, failures.
#include "support/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Counts finished jobs and lets a test wait for a number of them.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;

  void one() {
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

// Waits until a thread that finished its job is back waiting for the next.
bool some_thread_idle() {
  for (int i = 0; i < 10000 && support::workers::idle() == 0; ++i) std::this_thread::sleep_for(1ms);
  return support::workers::idle() > 0;
}

TEST(Workers, JobsOneAfterAnotherShareOneThread) {
  Done done;
  support::workers::run([&] { done.one(); });
  ASSERT_TRUE(done.wait_for(1));
  ASSERT_TRUE(some_thread_idle());

  const std::size_t before = support::workers::started();
  for (int i = 2; i <= 20; ++i) {
    support::workers::run([&] { done.one(); });
    ASSERT_TRUE(done.wait_for(i));
    ASSERT_TRUE(some_thread_idle());
  }
  EXPECT_EQ(support::workers::started(), before);
}

TEST(Workers, AJobThatBlocksHoldsNoOtherUp) {
  // Each job waits until all have started: were one queued behind another, none would end.
  constexpr int kJobs = 6;
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  Done done;
  for (int i = 0; i < kJobs; ++i) {
    support::workers::run([&] {
      std::unique_lock lock(mutex);
      ++running;
      cv.notify_all();
      const bool all = cv.wait_for(lock, 10s, [&] { return running == kJobs; });
      lock.unlock();
      if (all) done.one();
    });
  }
  EXPECT_TRUE(done.wait_for(kJobs));
  // Every one of them back waiting, so the next test counts idle threads from a settled pool.
  for (int i = 0; i < 10000 && support::workers::idle() < std::size_t{kJobs}; ++i) std::this_thread::sleep_for(1ms);
}

// Runs a job that cannot signal its end (it throws) and waits until its thread is idle again,
// so the process never ends while that thread is still logging the failure.
bool run_until_idle_again(std::function<void()> job) {
  const std::size_t idle_before = support::workers::idle();
  const std::size_t started_before = support::workers::started();
  support::workers::run(std::move(job));
  // A new thread leaves the idle count as it was until it finishes; a kept one lowers it.
  const std::size_t settled =
      support::workers::started() != started_before ? idle_before + 1 : idle_before;
  for (int i = 0; i < 10000 && support::workers::idle() != settled; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  return support::workers::idle() == settled;
}

TEST(Workers, AFailingJobLeavesItsThreadServing) {
  Done done;
  ASSERT_TRUE(run_until_idle_again([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(run_until_idle_again([] { throw 42; }));
  support::workers::run([&] { done.one(); });
  EXPECT_TRUE(done.wait_for(1));
}

// A started job is waited for by its owner, named while it works, and a throwing one still
// counts as ended, so an owner never waits on it for ever.
TEST(Workers, AStartedJobIsWaitedForAndNamedWhileItWorks) {
  std::atomic<bool> release{false};
  std::string seen;
  auto started = support::workers::start("velk-sender-long-name", [&] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen = name;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(started.done());
  release = true;
  started.wait();
  EXPECT_TRUE(started.done());
  EXPECT_EQ(seen, "velk-sender-lon");

  auto failing = support::workers::start("failing", [] { throw std::runtime_error("boom"); });
  failing.wait();
  EXPECT_TRUE(failing.done());
  EXPECT_TRUE(support::workers::Started().done());
}


// A process made by fork has none of its parent's threads: a job run there must not be handed
// to an idle thread that the parent kept (children are started on such a job's thread).
TEST(Workers, AProcessMadeByForkRunsItsJobsOnThreadsOfItsOwn) {
  Done warmed;
  support::workers::run([&] { warmed.one(); });
  ASSERT_TRUE(warmed.wait_for(1));
  ASSERT_TRUE(some_thread_idle());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Done done;
    support::workers::run([&] { done.one(); });
    if (!done.wait_for(1)) ::_exit(3);
    auto started = support::workers::start("forked", [] {});
    started.wait();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the job was handed to a thread the child does not have";
}

}  // namespace
