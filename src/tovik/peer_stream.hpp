// Line writer and reader of one Unix socket peer, with a queue so writers never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

// Line I/O on one connected Unix stream socket.
namespace tovik::ipc_server {

class Flusher;

// Bytes that all connections may hold together (unfinished lines, unread queues).
class LineBudget {
 public:
  explicit LineBudget(std::size_t limit) : limit_(limit) {}
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes) { held_.fetch_sub(bytes); }
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_.load(); }
  void set_limit(std::size_t limit) { limit_ = limit; }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
};

// The write side of one connection, shared by everything that writes to that peer (its own
// replies, routed replies, broadcasts), so lines never interleave on the socket. Always held
// by a shared_ptr (make_shared): what the socket does not take at once waits in the peer's
// own queue, which one background thread drains, so a writer never waits for a slow reader.
class PeerStream : public std::enable_shared_from_this<PeerStream> {
 public:
  static constexpr std::size_t DEFAULT_MAX_QUEUED = std::size_t{32} * 1024 * 1024;

  // Takes ownership of fd.
  // `queue_budget`, when given, is shared by every peer: a peer whose queue would take the
  // queues of all peers past it is dropped like one past its own cap.
  PeerStream(int fd, std::chrono::milliseconds write_timeout,
             std::size_t max_queued = DEFAULT_MAX_QUEUED,
             std::shared_ptr<LineBudget> queue_budget = nullptr);
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  // Writes text and a line feed, or queues what the socket does not take at once. A peer that
  // takes no byte of its queue for the whole write time-out, or whose queue would grow past
  // its cap, is shut down, so a client that stops reading cannot hold up or swell deliveries
  // to the others.
  support::Status write_line(std::string_view text);
  // Ends both directions; the connection's reader then sees end of stream.
  void shutdown();
  // Shuts down once the queue is written (or its reader stalls).
  void finish();
  bool is_shut_down() const { return shut_down_.load(); }
  int fd() const { return fd_; }
  // Bytes waiting for the peer to read them.
  std::size_t queued_bytes();

 private:
  friend class Flusher;
  enum class Flushed { Empty, Waiting, Dropped };
  // Writes what the socket takes now; drops the peer once it stalled past the time-out.
  Flushed flush(std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::time_point& give_up_at);
  void shutdown_locked();
  // Gives back to the shared budget what the queue no longer holds.
  void release_queue_locked();
  // Takes room for bytes about to be queued; false when the shared budget has none.
  bool hold_locked(std::size_t bytes);

  int fd_;
  std::chrono::milliseconds write_timeout_;
  std::size_t max_queued_;
  std::shared_ptr<LineBudget> queue_budget_;
  std::mutex write_mutex_;
  std::atomic<bool> shut_down_{false};
  // Under write_mutex_.
  std::string queue_;
  std::size_t queue_pos_ = 0;
  std::size_t budgeted_ = 0;  // of queue_budget_, for the bytes in queue_
  std::chrono::steady_clock::time_point last_progress_{};
  bool finishing_ = false;
  // Set while the background thread holds this peer.
  std::atomic<bool> watched_{false};
};

// Buffered line reader with a cap on the line length.
class LineReader {
 public:
  // Busy: the line would have taken the bytes held by all connections past their budget.
  // TimedOut: the deadline passed before a line was complete.
  enum class Outcome { Line, EndOfStream, TooLong, Busy, TimedOut, Error };

  LineReader(int fd, std::size_t max_line_bytes, std::shared_ptr<LineBudget> budget = nullptr);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed. A line longer than the cap, or one that the shared
  // budget cannot hold, is read to its end and discarded (TooLong, Busy), so the next line
  // can still be served. A last line without a line feed is dropped: the stream ends there. The line passed in is the previous one: its memory goes back to the budget.
  Outcome read_line(std::string& line);
  // Reads until this moment at the latest; nullopt waits as long as it takes.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }
  const std::string& error_text() const { return error_; }

 private:
  int fd_;
  std::size_t max_line_bytes_;
  std::shared_ptr<LineBudget> budget_;
  std::size_t reserved_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string error_;
};

}  // namespace tovik::ipc_server
