// What the agent service and its pipe readers share: the tail of the agent's error output,
// and small helpers both use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace quorrel::services::claude_code {

namespace agent_io {

// How long a stop waits for the stopped session's readers to see the end of their pipes.
inline constexpr auto kReaderDrain = std::chrono::seconds(2);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

inline std::string errno_text(int err) { return std::strerror(err); }

}  // namespace agent_io

// What the agent last wrote on its error output, kept for the report of a failed end. The
// stdout reader waits (bounded) for the stderr reader to finish before it reads the tail.
struct AgentStderrTail {
  static constexpr std::size_t kLines = 10;
  static constexpr std::size_t kLineBytes = 1000;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool finished = false;

  void add(std::string_view line) {
    std::lock_guard lock(mu);
    if (lines.size() == kLines) lines.pop_front();
    lines.emplace_back(support::text::truncate_bytes(line, kLineBytes));
  }
  void finish() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  }
  // The last lines, joined by line feeds, once the error output has ended or the wait is over.
  std::string wait_and_take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [this] { return finished; });
    std::string out;
    for (const auto& line : lines) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }
};

}  // namespace quorrel::services::claude_code
