// Console lines of the bridge: flushed, buffered, and grouped per request.
#pragma once

#include <cstdio>
#include <iterator>
#include <string>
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

// The per-request lines of one request, written together when it is done: one hold of the
// console's lock instead of one per line, and the request's lines stay together.
class LineBlock {
 public:
  LineBlock() = default;
  LineBlock(const LineBlock&) = delete;
  LineBlock& operator=(const LineBlock&) = delete;
  ~LineBlock() { flush(); }

  template <typename... Args>
  void add(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(text_), f, std::forward<Args>(args)...);
    text_ += '\n';
  }
  void flush() {
    if (text_.empty()) return;
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    text_.clear();
  }

 private:
  std::string text_;
};

template <typename... Args>
void err_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace support::console
