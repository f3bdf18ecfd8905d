// Tests of the per-repository lock registry: waiting, arrival order, abandoned waits.
#include "quorrel/services/git/repo_mutex.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using quorrel::services::git::repo_mutex::RepoLockGuard;
using quorrel::services::git::repo_mutex::RepoMutexRegistry;

TEST(RepoMutexRegistry, SameKeyWaitsForTheHolder) {
  RepoMutexRegistry registry;
  std::optional<RepoLockGuard> first = registry.acquire("host:team/app");
  std::atomic<bool> second_in{false};
  std::promise<void> started;
  std::thread waiter([&] {
    // Set before acquire is called, so it proves only that the thread is running; the sleep below
    // gives it time to reach the lock. A slow machine cannot fail the check wrongly, since a late
    // waiter has not set second_in either.
    started.set_value();
    RepoLockGuard g = registry.acquire("host:team/app");
    second_in = true;
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in.load());
  // Destroying the guard releases the key. This has to come before the join, because the waiter
  // cannot finish while the key is held.
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_in.load());
}

TEST(RepoMutexRegistry, KeysAreIndependentAndTakenAsGiven) {
  RepoMutexRegistry registry;
  // All held at once by one thread: a shared lock between any two would never return.
  RepoLockGuard a = registry.acquire("host:team/app");
  // Keys are compared as raw text: a change of case or a trailing slash makes a different lock, so
  // callers must spell a repository the same way to exclude each other.
  RepoLockGuard b = registry.acquire("HOST:team/app");
  RepoLockGuard c = registry.acquire("host:team/app/");
  RepoLockGuard d = registry.acquire("host:other/app");
  EXPECT_EQ(registry.key_count(), 4u);
}

TEST(RepoMutexRegistry, EntriesStayAndAreReused) {
  RepoMutexRegistry registry;
  { RepoLockGuard g = registry.acquire("k"); }
  EXPECT_EQ(registry.key_count(), 1u);
  { RepoLockGuard g = registry.acquire("k"); }
  EXPECT_EQ(registry.key_count(), 1u);
}

TEST(RepoMutexRegistry, WaitersAreServedInArrivalOrder) {
  RepoMutexRegistry registry;
  asio::io_context io;
  std::vector<int> order;
  std::optional<RepoLockGuard> held = registry.acquire("k");
  for (int i = 1; i <= 3; ++i) {
    registry.acquire_async("k", io.get_executor(), [&order, i](RepoLockGuard) {
      order.push_back(i);
      // The guard goes out of scope here and lets the next waiter in.
    });
  }
  io.run();
  // run() returned although three waits were pending, so a wait does not count as work for the
  // io_context. It also left the context stopped, and without restart() the next run() would
  // return at once.
  io.restart();
  EXPECT_TRUE(order.empty());
  held.reset();
  // One run serves all three: each handler's guard ends with the handler, and that release queues
  // the next handler before the context runs out of work.
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RepoMutexRegistry, AbandonedWaitsLeaveTheQueue) {
  RepoMutexRegistry registry;
  asio::io_context io;
  std::vector<int> order;
  std::optional<RepoLockGuard> held = registry.acquire("k");
  auto t1 = registry.acquire_async("k", io.get_executor(), [&](RepoLockGuard) { order.push_back(1); });
  auto t2 = registry.acquire_async("k", io.get_executor(), [&](RepoLockGuard) { order.push_back(2); });
  EXPECT_TRUE(t1.cancel());
  EXPECT_FALSE(t1.cancel());

  // A blocking wait given up through its stop token takes nothing.
  std::stop_source stop;
  std::optional<RepoLockGuard> gave_up;
  std::thread blocked([&] { gave_up = registry.acquire("k", stop.get_token()); });
  // The stop may arrive before or during the wait. Both end without a guard, because the key stays
  // held until after the join.
  stop.request_stop();
  blocked.join();
  EXPECT_FALSE(gave_up.has_value());

  held.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_FALSE(t2.cancel()) << "already handed over";
  // And the lock is free again.
  std::stop_source unused;
  EXPECT_TRUE(registry.acquire("k", unused.get_token()).has_value());
}

TEST(RepoMutexRegistry, GuardDroppedUnrunReleasesTheLock) {
  RepoMutexRegistry registry;
  {
    // Declared inside the block so that it is destroyed while the registry still exists for the
    // guard to release into.
    asio::io_context io;
    std::optional<RepoLockGuard> held = registry.acquire("k");
    registry.acquire_async("k", io.get_executor(), [](RepoLockGuard) {});
    held.reset();
    // io never runs: the queued handler, and the guard it carries, die with it.
  }
  std::stop_source unused;
  EXPECT_TRUE(registry.acquire("k", unused.get_token()).has_value());
}

TEST(RepoMutexRegistry, ManyThreadsNeverOverlap) {
  RepoMutexRegistry registry;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // Deliberately not atomic: only the repository lock protects it, so lost updates would leave it
  // short of 8 * 200 = 1600.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        RepoLockGuard g = registry.acquire("k");
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // was inside at that moment.
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 1600);
}

}  // namespace
