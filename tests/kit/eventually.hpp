// Test helper that polls until a condition holds, with a generous limit.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kit {

// How long a test waits for what it needs before it gives up. Only a failing test gets that
// far, so it leaves room for a sanitizer build on a loaded machine.
inline constexpr std::chrono::seconds kPatience{120};

// Polls until the condition holds or the limit passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kit
