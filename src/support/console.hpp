#pragma once

#include <cstdio>
#include <utility>

#include <fmt/format.h>

// Progress and failure lines that the bridge writes straight to the console, beside the log.
namespace support::console {

template <typename... Args>
void out_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
  std::fflush(stdout);
}

// For per-request lines: left to the stream's own buffering, a flush each would cost a write.
template <typename... Args>
void out_line_buffered(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void err_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace support::console
