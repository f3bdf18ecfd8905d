#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "support/error.hpp"

// Line I/O on one connected Unix stream socket.
namespace tovik::ipc_server {

// The write side of one connection, shared by everything that writes to that peer (its own
// replies, routed replies, broadcasts), so lines never interleave on the socket.
class PeerStream {
 public:
  // Takes ownership of fd.
  PeerStream(int fd, std::chrono::milliseconds write_timeout);
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  // Writes text and a line feed. A peer that takes no byte for the whole write time-out is
  // shut down, so a client that stops reading cannot hold up deliveries to the others.
  support::Status write_line(std::string_view text);
  // Ends both directions; the connection's reader then sees end of stream.
  void shutdown();
  bool is_shut_down() const { return shut_down_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::chrono::milliseconds write_timeout_;
  std::mutex write_mutex_;
  std::atomic<bool> shut_down_{false};
};

// Buffered line reader with a cap on the line length.
class LineReader {
 public:
  enum class Outcome { Line, EndOfStream, TooLong, Error };

  LineReader(int fd, std::size_t max_line_bytes);

  // The next line without its line feed. A line longer than the cap is read to its end and
  // discarded (TooLong), so the next line can still be served. A last line without a line
  // feed is returned as a line before end of stream.
  Outcome read_line(std::string& line);
  const std::string& error_text() const { return error_; }

 private:
  int fd_;
  std::size_t max_line_bytes_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string error_;
};

}  // namespace tovik::ipc_server
