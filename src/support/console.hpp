// Console lines of the bridge: flushed, buffered, and grouped per request.
#pragma once

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/visible.hpp"

// Progress and failure lines that the bridge writes straight to the console, beside the log.
// Their values come from peers (domains, ids, paths): control characters are escaped as the
// log escapes them, so a value can neither forge a line nor drive the terminal.
namespace support::console {

// Escapes what `text` holds from `from` on; most lines hold nothing to escape and are left as
// they are.
inline void make_visible_from(std::string& text, std::size_t from) {
  const auto needs = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f || c == 0xC2;
  };
  std::size_t at = from;
  while (at < text.size() && !needs(text[at])) ++at;
  if (at == text.size()) return;
  const std::string tail = text.substr(at);
  text.resize(at);
  text::append_visible(tail, text);
}

// The formatted line, made visible, with its line end.
template <typename... Args>
std::string console_line(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  make_visible_from(line, 0);
  line.push_back('\n');
  return line;
}

template <typename... Args>
void out_line(fmt::format_string<Args...> f, Args&&... args) {
  const std::string line = console_line(f, std::forward<Args>(args)...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// For per-request lines: left to the stream's own buffering, a flush each would cost a write.
template <typename... Args>
void out_line_buffered(fmt::format_string<Args...> f, Args&&... args) {
  const std::string line = console_line(f, std::forward<Args>(args)...);
  std::fwrite(line.data(), 1, line.size(), stdout);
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
    const std::size_t from = text_.size();
    fmt::format_to(std::back_inserter(text_), f, std::forward<Args>(args)...);
    make_visible_from(text_, from);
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
  const std::string line = console_line(f, std::forward<Args>(args)...);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace support::console
