// Test helper: a gate that threads and fakes wait at until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kit/eventually.hpp"

namespace kit {

// Whoever calls wait() stays there until open(); close() holds later callers again. A test can
// wait for the first caller to arrive.
class Gate {
 public:
  explicit Gate(bool open = false) : open_(open) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void wait() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // False when nobody reached the gate within the limit.
  bool await_reached(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return reached_; });
  }
  void open() { set(true); }
  void close() { set(false); }

 private:
  void set(bool open) {
    {
      std::lock_guard lock(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  bool reached_ = false;
};

// Opens the gate when it goes, so that a test that fails early leaves no thread waiting at it.
class OpenAtEnd {
 public:
  explicit OpenAtEnd(Gate& gate) : gate_(gate) {}
  ~OpenAtEnd() { gate_.open(); }
  OpenAtEnd(const OpenAtEnd&) = delete;
  OpenAtEnd& operator=(const OpenAtEnd&) = delete;

 private:
  Gate& gate_;
};

}  // namespace kit
