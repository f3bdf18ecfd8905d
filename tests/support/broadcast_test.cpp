// Tests of the broadcast channel: subscribing, lagging receivers, closing, threads.
#include "support/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::Broadcast;
using support::RecvError;
using namespace std::chrono_literals;

// Exercises the channel from both ends: senders push values, and each receiver reads them at its
// own pace from its own position. A receiver that falls behind the capacity gets one `lagged`
// result with the number missed, then goes on with the oldest value kept. The channel closes by
// `close()` or when the last sender is destroyed, and receivers see `closed` only after reading
// what was left. `drain` collects values without blocking and stops at the first result that is
// not a value, so a pending lag must be read before calling it.
template <typename T>
std::vector<T> drain(typename Broadcast<T>::Receiver& rx) {
  std::vector<T> got;
  for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) got.push_back(*r.value);
  return got;
}

TEST(Broadcast, ReceiversSeeOnlyValuesSentAfterSubscribing) {
  Broadcast<int> tx(8);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(drain<int>(early), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain<int>(late), (std::vector<int>{2}));
  EXPECT_TRUE(early.try_recv().is(RecvError::empty));
  EXPECT_EQ(tx.receiver_count(), 2u);
  { auto dropped = std::move(late); }
  // Moving `late` into the inner block destroys the subscription at the closing brace, which takes
  // the count from 2 to 1.
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send(3), 1u);
}

TEST(Broadcast, LaggingReceiverIsToldOnceThenResumesAtTheOldestKept) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;
    std::vector<int> rest;
  };
  // The number missed is what was sent beyond the capacity. With capacity 2 and 5 sent, values 1
  // to 3 are lost, and reading resumes at 4.
  const std::vector<Case> cases = {
      {2, 5, 3, {4, 5}},
      {1, 3, 2, {3}},
      {4, 4, 0, {1, 2, 3, 4}},  // exactly full: nothing lost
      {0, 2, 1, {2}},           // capacity 0 acts as 1
  };
  for (const auto& c : cases) {
    auto [tx, rx] = Broadcast<int>::channel(c.capacity);
    for (int i = 1; i <= c.sent; ++i) tx.send(i);
    if (c.missed > 0) {
      auto r = rx.try_recv();
      ASSERT_TRUE(r.is(RecvError::lagged)) << c.capacity;
      EXPECT_EQ(r.missed, c.missed) << c.capacity;
    }
    // If the lag were reported a second time, `drain` would stop at once and return nothing.
    EXPECT_EQ(drain<int>(rx), c.rest) << c.capacity;
  }

  // A receiver that keeps up is not affected by one that lags.
  auto [tx, slow] = Broadcast<int>::channel(2);
  auto fast = tx.subscribe();
  for (int i = 1; i <= 4; ++i) {
    tx.send(i);
    // Reading after each send leaves `fast` at most one value behind, within the capacity of 2,
    // while `slow` falls four behind and loses two.
    EXPECT_EQ(*fast.try_recv().value, i);
  }
  EXPECT_EQ(slow.try_recv().missed, 2u);
  EXPECT_EQ(drain<int>(slow), (std::vector<int>{3, 4}));
}

TEST(Broadcast, CloseLetsReceiversDrainFirst) {
  auto [tx, rx] = Broadcast<std::string>::channel(4);
  tx.send("a");
  tx.send("b");
  tx.close();
  // A send after closing reaches nobody, and "c" must not turn up behind "a" and "b" in the reads
  // below.
  EXPECT_EQ(tx.send("c"), 0u);
  EXPECT_EQ(*rx.recv().value, "a");
  EXPECT_EQ(*rx.recv().value, "b");
  EXPECT_TRUE(rx.recv().is(RecvError::closed));
  EXPECT_TRUE(rx.recv_for(1s).is(RecvError::closed));
  EXPECT_TRUE(rx.try_recv().is(RecvError::closed));
  EXPECT_TRUE(tx.subscribe().try_recv().is(RecvError::closed));
}

TEST(Broadcast, ClosesWhenTheLastSenderGoes) {
  // The senders are held by pointers so that the test can destroy each one at a chosen moment.
  auto tx = std::make_unique<Broadcast<int>>(Broadcast<int>::create(4));
  auto rx = tx->subscribe();
  auto copy = std::make_unique<Broadcast<int>>(*tx);
  tx.reset();
  EXPECT_EQ(copy->send(7), 1u);  // one sender left: still open
  EXPECT_EQ(*rx.recv().value, 7);
  EXPECT_TRUE(rx.try_recv().is(RecvError::empty));
  copy.reset();
  EXPECT_TRUE(rx.recv().is(RecvError::closed));
}

TEST(Broadcast, KeepsNoValueEveryReceiverHasDone) {
  auto payload = std::make_shared<int>(1);
  Broadcast<std::shared_ptr<int>> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  tx.send(payload);
  // Two receivers still have to read the value, yet the channel holds a single copy for both.
  EXPECT_EQ(payload.use_count(), 2);  // ours and the channel's
  auto from_a = a.try_recv();
  // `b` has not read the value, so the channel keeps its copy and `a` gets another: ours, the
  // channel's and the one in `from_a`.
  EXPECT_EQ(payload.use_count(), 3);
  { auto gone = std::move(b); }  // b never reads it
  // Dropping `b` removes the last receiver still waiting for the value, so the channel lets go of
  // its copy without a read.
  EXPECT_EQ(payload.use_count(), 2);
  from_a.value.reset();
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(Broadcast, RecvForTimesOutWhenNothingComes) {
  auto [tx, rx] = Broadcast<int>::channel(1);
  EXPECT_TRUE(rx.recv_for(20ms).is(RecvError::timed_out));
  tx.send(5);
  EXPECT_EQ(*rx.recv_for(20ms).value, 5);
}

TEST(Broadcast, BlockingReceiversAcrossThreads) {
  constexpr int kValues = 2000;
  constexpr int kReceivers = 4;
  Broadcast<int> tx(kValues);  // room for all: no receiver may lag
  std::vector<Broadcast<int>::Receiver> receivers;
  // All receivers subscribe before any sender starts, as a later one would miss the values already
  // sent.
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  std::vector<std::vector<int>> seen(kReceivers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReceivers; ++i) {
    threads.emplace_back([&, i] {
      for (auto r = receivers[i].recv(); !r.is(RecvError::closed); r = receivers[i].recv()) {
        ASSERT_TRUE(r.ok());
        seen[i].push_back(*r.value);
      }
    });
  }
  // Two senders sharing the channel; the channel closes when both are gone.
  std::thread second([copy = Broadcast<int>(tx)] {
    for (int v = 1; v < kValues; v += 2) copy.send(v);
  });
  for (int v = 0; v < kValues; v += 2) tx.send(v);
  second.join();
  { auto last = std::move(tx); }
  // The receivers leave their loops only on `closed`, so both senders must be gone before this
  // join, or it would wait for ever.
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kValues));
    // Each sender's values arrive in the order it sent them.
    int last_even = -2, last_odd = -1;
    for (int v : s) {
      int& last = v % 2 == 0 ? last_even : last_odd;
      EXPECT_EQ(v, last + 2);
      last = v;
    }
  }
}

TEST(Broadcast, LaggingUnderConcurrentSendsNeverLosesCount) {
  // Whatever a slow receiver misses is reported: received + missed == sent.
  constexpr int kValues = 5000;
  auto [tx, rx] = Broadcast<int>::channel(8);
  // The thread takes over the only sender. When it ends, the channel closes, and that ends the
  // receiving loop below.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int v = 0; v < kValues; ++v) tx.send(v);
  });
  std::uint64_t received = 0, missed = 0;
  int last = -1;
  for (auto r = rx.recv(); !r.is(RecvError::closed); r = rx.recv()) {
    if (r.is(RecvError::lagged)) {
      missed += r.missed;
      // Skips the lost values so that the next one can still be checked for order: with `last` at
      // 9 and 3 missed, it becomes 12 and the next value must be 13.
      last += static_cast<int>(r.missed);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, last + 1);
    last = *r.value;
    ++received;
  }
  sender.join();
  EXPECT_EQ(received + missed, static_cast<std::uint64_t>(kValues));
}

}  // namespace
