// Tests of the kept threads for long work: reuse, no waiting behind a busy job, failures, and
// the groups of jobs that their owner waits for.
#include "support/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/eventually.hpp"
#include "kit/gate.hpp"
#include "kit/threads.hpp"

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

// The kept threads as counted at one moment.
struct Counts {
  std::size_t idle = support::workers::idle();
  std::size_t started = support::workers::started();
};

// Waits until every kept thread waits for work again, as all did at `from`: each thread started
// since is one more idle. A job's end shows before its thread is back, so a count taken at once
// can miss it, and a repeated run finds the threads of the test before still on their way.
bool settled_since(const Counts& from) {
  return kit::eventually([&] {
    return support::workers::idle() == from.idle + (support::workers::started() - from.started);
  });
}

// Every test of plain jobs leaves the kept threads waiting for work, as it found them.
class Workers : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(settled_since(at_start_)) << "a job's thread never came back"; }

 private:
  const Counts at_start_;
};

TEST_F(Workers, JobsOneAfterAnotherShareOneThread) {
  const Counts from;
  Done done;
  support::workers::run([&] { done.one(); });
  ASSERT_TRUE(done.wait_for(1));
  ASSERT_TRUE(settled_since(from));

  const std::size_t before = support::workers::started();
  for (int i = 2; i <= 20; ++i) {
    support::workers::run([&] { done.one(); });
    ASSERT_TRUE(done.wait_for(i));
    ASSERT_TRUE(settled_since(from));
  }
  EXPECT_EQ(support::workers::started(), before);
}

TEST_F(Workers, AJobThatBlocksHoldsNoOtherUp) {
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
}

// Runs a job that cannot signal its end (it throws) and waits until its thread is idle again,
// so the process never ends while that thread is still logging the failure.
bool run_until_idle_again(std::function<void()> job) {
  const Counts from;
  support::workers::run(std::move(job));
  return settled_since(from);
}

TEST_F(Workers, AFailingJobLeavesItsThreadServing) {
  Done done;
  ASSERT_TRUE(run_until_idle_again([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(run_until_idle_again([] { throw 42; }));
  support::workers::run([&] { done.one(); });
  EXPECT_TRUE(done.wait_for(1));
}

// A started job is waited for by its owner, named while it works, and a throwing one still
// counts as ended, so an owner never waits on it for ever.
TEST_F(Workers, AStartedJobIsWaitedForAndNamedWhileItWorks) {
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

using support::workers::Group;

// Marked threads that have ended since. One counts itself as it goes, a while after its last
// job, so an end that lets it go without joining it misses it.
std::atomic<int> marked_threads_ended{0};

void mark_this_thread() {
  struct Mark {
    ~Mark() {
      std::this_thread::sleep_for(20ms);
      ++marked_threads_ended;
    }
  };
  thread_local Mark mark;
  (void)mark;
}

// Jobs one after another, as a request per editor switch hands them out, start no thread once
// the workers are warm.
TEST(WorkersGroup, AJobAfterAnotherStartsNoThread) {
  const Counts from;
  Group jobs;
  std::atomic<bool> warmed{false};
  jobs.run("probe", [&] { warmed = true; });
  ASSERT_TRUE(kit::eventually([&] { return warmed.load() && jobs.running() == 0; }));
  ASSERT_TRUE(settled_since(from));

  const std::size_t before = support::workers::started();
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(jobs.run("probe", [&] { ran = true; }));
    ASSERT_TRUE(kit::eventually([&] { return ran.load() && jobs.running() == 0; }));
    ASSERT_TRUE(settled_since(from));
  }
  EXPECT_EQ(support::workers::started(), before);
}

// Jobs that run at once get a thread each, named while they work, and count until they end.
TEST(WorkersGroup, JobsSideBySideGetAThreadEach) {
  Group jobs;
  auto gate = std::make_shared<kit::Gate>();
  kit::OpenAtEnd opener(*gate);
  std::atomic<int> waiting{0};
  std::mutex mu;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    jobs.run("project-sync-held", [gate, &waiting, &mu, &names] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mu);
        names.emplace_back(name);
      }
      ++waiting;
      gate->wait();
    });
  }
  ASSERT_TRUE(kit::eventually([&] { return waiting.load() == 3; }));
  EXPECT_EQ(jobs.running(), 3u);
  EXPECT_EQ(names, std::vector<std::string>(3, "project-sync-he"));
  gate->open();
  EXPECT_TRUE(kit::eventually([&] { return jobs.running() == 0; }));
}

// The group's end waits for a job still running; a job handed over after the close never runs,
// and what it holds goes at once (a project's claim on its sync).
TEST(WorkersGroup, TheEndWaitsForRunningJobsAndLaterJobsAreDropped) {
  Group jobs;
  std::atomic<bool> idle_done{false};
  jobs.run("quick", [&] { idle_done = true; });
  ASSERT_TRUE(kit::eventually([&] { return idle_done.load() && jobs.running() == 0; }));

  std::atomic<bool> ending{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto held_by_slow = std::make_shared<int>(1);
  jobs.run("slow", [&, held_by_slow] {
    started = true;
    // Busy until the end has begun, and a while after.
    while (!ending.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(kit::eventually([&] { return started.load(); }));
  ending = true;
  jobs.close();
  jobs.wait();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(jobs.running(), 0u);
  EXPECT_EQ(held_by_slow.use_count(), 1) << "the wait ended before the job let go of what it held";

  auto held = std::make_shared<int>(1);
  bool ran = false;
  EXPECT_FALSE(jobs.run("late", [held, &ran] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(jobs.running(), 0u);
}

// The destructor waits as wait() does; a throwing job still counts as ended.
TEST(WorkersGroup, TheDestructorWaitsForEveryJobAThrowingOneIncluded) {
  std::atomic<int> finished{0};
  {
    Group jobs;
    jobs.run("failing", [] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 4; ++i) {
      jobs.run("slow", [&] {
        std::this_thread::sleep_for(50ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 4);
}

// A group's end leaves the process with the threads it had before the group's first job: those
// it had to start are ended and joined before the end returns, not kept for a next job that
// will not come, and those that were idle before are still kept. Whichever way the group ends.
TEST(WorkersGroup, TheEndLeavesTheThreadsAsTheyWereBeforeTheFirstJob) {
  // A kept thread idle before the group, which its first job takes.
  const Counts from;
  Done warmed;
  support::workers::run([&] { warmed.one(); });
  ASSERT_TRUE(warmed.wait_for(1));
  ASSERT_TRUE(settled_since(from));
  const std::size_t kept = support::workers::idle();
  const std::size_t before = kit::thread_count();

  const struct {
    const char* name;
    std::function<void(std::unique_ptr<Group>&)> end;
  } endings[] = {
      {"destroyed", [](std::unique_ptr<Group>& group) { group.reset(); }},
      {"closed and waited for",
       [](std::unique_ptr<Group>& group) {
         group->close();
         group->wait();
       }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto group = std::make_unique<Group>();
    auto gate = std::make_shared<kit::Gate>();
    kit::OpenAtEnd opener(*gate);
    std::atomic<std::size_t> waiting{0};
    const std::size_t jobs = kept + 2;
    for (std::size_t i = 0; i < jobs; ++i) {
      ASSERT_TRUE(group->run("held", [gate, &waiting] {
        mark_this_thread();
        ++waiting;
        gate->wait();
      }));
    }
    ASSERT_TRUE(kit::eventually([&] { return waiting.load() == jobs; }));
    EXPECT_EQ(kit::thread_count(), before + 2);
    const int ended_before = marked_threads_ended.load();
    gate->open();
    ending.end(group);
    EXPECT_EQ(marked_threads_ended.load() - ended_before, 2) << "the end did not join the threads it started";
    EXPECT_TRUE(kit::thread_count_back_to(before)) << "a thread started for the group outlived it";
    EXPECT_EQ(support::workers::idle(), kept);
  }
}

// A thread started for the group that has gone on to another owner's work when the group ends
// is that owner's: the end neither waits for the work nor ends the thread, which serves on.
TEST(WorkersGroup, TheEndLeavesAThreadOnOtherWorkServing) {
  const Counts from;
  auto group = std::make_unique<Group>();
  std::atomic<bool> ran{false};
  group->run("first", [&] { ran = true; });
  ASSERT_TRUE(kit::eventually([&] { return ran.load() && group->running() == 0; }));
  ASSERT_TRUE(settled_since(from));

  // Other work takes every idle thread, the group's among them.
  const std::size_t idle = support::workers::idle();
  auto gate = std::make_shared<kit::Gate>();
  kit::OpenAtEnd opener(*gate);
  std::atomic<std::size_t> waiting{0};
  Done done;
  for (std::size_t i = 0; i < idle; ++i) {
    support::workers::run([gate, &waiting, &done] {
      ++waiting;
      gate->wait();
      done.one();
    });
  }
  ASSERT_TRUE(kit::eventually([&] { return waiting.load() == idle; }));
  ASSERT_EQ(support::workers::idle(), 0u);

  std::atomic<bool> ended{false};
  std::thread ending([&] {
    group.reset();
    ended = true;
  });
  EXPECT_TRUE(kit::eventually([&] { return ended.load(); }, 10s)) << "the end waited for another owner's work";
  gate->open();
  ending.join();
  EXPECT_TRUE(done.wait_for(static_cast<int>(idle)));
  EXPECT_TRUE(kit::eventually([&] { return support::workers::idle() == idle; })) << "a thread was ended";
}

// A job that lets go of the last hold on its own group ends that group from inside it: the end
// waits for the other jobs, not for the one it runs in, and the thread started for that job
// ends after it rather than staying kept.
TEST(WorkersGroup, AJobThatEndsItsOwnGroupDoesNotWaitForItself) {
  struct Owner {
    std::shared_ptr<Group> group;
    std::atomic<bool>& gone;
    ~Owner() {
      group.reset();
      gone = true;
    }
  };
  ASSERT_TRUE(kit::start_a_first_thread());
  const std::size_t before = kit::thread_count();
  std::atomic<bool> gone{false};
  auto group = std::make_shared<Group>();
  auto gate = std::make_shared<kit::Gate>();
  // Built in place: a copy's end would count as the group's.
  std::shared_ptr<Owner> owner(new Owner{group, gone});
  group->run("owner", [owner, gate] { gate->wait(); });
  owner.reset();
  group.reset();
  ASSERT_TRUE(gate->await_reached());
  gate->open();
  EXPECT_TRUE(kit::eventually([&] { return gone.load(); }, 20s));
  EXPECT_TRUE(kit::thread_count_back_to(before));
}


// A process made by fork has none of its parent's threads: a job run there must not be handed
// to an idle thread that the parent kept (children are started on such a job's thread).
TEST_F(Workers, AProcessMadeByForkRunsItsJobsOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer ends a child of a threaded process that starts threads";
#endif
  const Counts from;
  Done warmed;
  support::workers::run([&] { warmed.one(); });
  ASSERT_TRUE(warmed.wait_for(1));
  ASSERT_TRUE(settled_since(from));
  ASSERT_GT(support::workers::idle(), 0u);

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
