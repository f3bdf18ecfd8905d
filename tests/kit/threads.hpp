// Test helpers that count this process's threads as the system lists them.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "kit/eventually.hpp"

namespace kit {

inline std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// A joined thread is still listed until the kernel has let it go.
inline bool thread_listed(pid_t tid) {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// A sanitizer's run time starts a thread of its own with the process's first other thread:
// this starts and joins one, and returns once it is no longer listed, so that a count taken
// next holds the sanitizer's and not this one.
inline bool start_a_first_thread() {
  std::atomic<pid_t> tid{0};
  std::thread([&] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
  return eventually([&] { return !thread_listed(tid.load()); });
}

// Waits until the count is back to `count`: a thread just joined may still be listed. The wait
// is short of the time a kept thread waits for work before it ends, so one left kept counts.
inline bool thread_count_back_to(std::size_t count) {
  using namespace std::chrono_literals;
  return eventually([&] { return thread_count() == count; }, 10s);
}

}  // namespace kit
