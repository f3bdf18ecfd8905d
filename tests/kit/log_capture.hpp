// Test helper that collects the log lines written while it lives.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/gate.hpp"

namespace spdlog {
class logger;
namespace sinks {
template <typename Mutex>
class ringbuffer_sink;
}
}  // namespace spdlog

namespace kit {

// Collects the log lines (info level and up, message text only) written while it lives, in
// place of the default logger.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The captured lines that start with the prefix, in order.
  std::vector<std::string> matching(const std::string& prefix) const;
  std::size_t count(const std::string& prefix) const { return matching(prefix).size(); }

  // From now on a thread that logs a line holding `marker` (debug lines too) waits at `gate`
  // until it opens. Call before the threads it may hold start logging.
  void hold_at(std::string marker, Gate& gate);

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink<std::mutex>> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kit
