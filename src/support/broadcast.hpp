// Bounded broadcast channel: every receiver sees each value, a lagging one learns what it missed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace support {

enum class RecvError {
  lagged,     // the receiver fell behind; `missed` values are gone for it
  closed,     // every value was received and the channel is closed
  empty,      // try_recv: nothing waiting
  timed_out,  // recv_for: nothing arrived in time
};

template <typename T>
struct RecvResult {
  std::optional<T> value;
  RecvError error = RecvError::closed;  // meaningful only without a value
  std::uint64_t missed = 0;             // with RecvError::lagged

  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
  bool is(RecvError e) const { return !value && error == e; }
};

// A bounded broadcast channel. This object is the sending side; copies share the channel,
// which closes when close() is called or the last copy goes away. Every receiver sees each
// value sent after it subscribed. The channel keeps the last `capacity` values: a receiver
// that falls further behind gets RecvError::lagged once, with the number of values it
// missed, and then continues from the oldest value still kept. After close, receivers drain
// what is left and then get RecvError::closed.
template <typename T>
class Broadcast {
  struct State;

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        leave();
        state_ = std::move(o.state_);
        next_ = o.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    // Waits for the next value, a lag notice, or the end of the channel.
    RecvResult<T> recv() {
      if (!state_) return closed_result();
      std::unique_lock lock(state_->mu);
      std::optional<RecvResult<T>> got;
      state_->cv.wait(lock, [&] { return (got = take_locked()).has_value(); });
      return std::move(*got);
    }

    // As recv, but gives up with RecvError::timed_out after the timeout.
    template <typename Rep, typename Period>
    RecvResult<T> recv_for(const std::chrono::duration<Rep, Period>& timeout) {
      if (!state_) return closed_result();
      std::unique_lock lock(state_->mu);
      std::optional<RecvResult<T>> got;
      if (!state_->cv.wait_for(lock, timeout, [&] { return (got = take_locked()).has_value(); })) {
        return error_result(RecvError::timed_out);
      }
      return std::move(*got);
    }

    // Never waits: RecvError::empty when nothing is there yet.
    RecvResult<T> try_recv() {
      if (!state_) return closed_result();
      std::lock_guard lock(state_->mu);
      auto got = take_locked();
      return got ? std::move(*got) : error_result(RecvError::empty);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    static RecvResult<T> error_result(RecvError e, std::uint64_t missed = 0) {
      RecvResult<T> r;
      r.error = e;
      r.missed = missed;
      return r;
    }
    static RecvResult<T> closed_result() { return error_result(RecvError::closed); }

    // Caller holds the lock; nullopt means "wait".
    std::optional<RecvResult<T>> take_locked() {
      State& s = *state_;
      const std::uint64_t oldest = s.oldest();
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return error_result(RecvError::lagged, missed);
      }
      if (next_ < s.tail) {
        auto& slot = s.ring[next_ % s.ring.size()];
        ++next_;
        RecvResult<T> r;
        if (--slot.remaining == 0) {
          r.value = std::move(slot.value);  // the last reader takes it
          slot.value.reset();
        } else {
          r.value = *slot.value;
        }
        return r;
      }
      if (s.closed) return closed_result();
      return std::nullopt;
    }

    // Gives up the claim on every value not yet read, so the channel can drop them.
    void leave() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        State& s = *state_;
        for (std::uint64_t p = std::max(next_, s.oldest()); p < s.tail; ++p) {
          auto& slot = s.ring[p % s.ring.size()];
          if (--slot.remaining == 0) slot.value.reset();
        }
        --s.receivers;
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
  };

  // A capacity of 0 is taken as 1.
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  static Broadcast create(std::size_t capacity) { return Broadcast(capacity); }

  // A sender and its first receiver.
  static std::pair<Broadcast, Receiver> channel(std::size_t capacity) {
    Broadcast tx(capacity);
    Receiver rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
  }

  Broadcast(const Broadcast& o) : state_(o.state_) { join(); }
  Broadcast& operator=(const Broadcast& o) {
    if (this != &o) {
      leave();
      state_ = o.state_;
      join();
    }
    return *this;
  }
  Broadcast(Broadcast&& o) noexcept : state_(std::move(o.state_)) {}
  Broadcast& operator=(Broadcast&& o) noexcept {
    if (this != &o) {
      leave();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Broadcast() { leave(); }

  // Delivers the value to every current receiver and returns how many there are; with none
  // (or a closed channel) the value is dropped and 0 returned.
  std::size_t send(T value) const {
    if (!state_) return 0;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mu);
      State& s = *state_;
      if (s.closed || s.receivers == 0) return 0;
      auto& slot = s.ring[s.tail % s.ring.size()];
      slot.value = std::move(value);
      slot.remaining = s.receivers;
      ++s.tail;
      receivers = s.receivers;
    }
    state_->cv.notify_all();
    return receivers;
  }

  // A receiver of the values sent from now on.
  Receiver subscribe() const {
    if (!state_) return Receiver();
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return Receiver(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

  // Closes the channel for every sender; receivers drain what is left.
  void close() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that have not read it yet
  };

  struct State {
    explicit State(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}
    std::uint64_t oldest() const {
      return tail - std::min<std::uint64_t>(tail, ring.size());
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Slot> ring;
    std::uint64_t tail = 0;  // position of the next value sent
    std::size_t receivers = 0;
    std::size_t senders = 1;
    bool closed = false;
  };

  void join() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }

  void leave() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
      if (last) state_->closed = true;
    }
    if (last) state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace support
