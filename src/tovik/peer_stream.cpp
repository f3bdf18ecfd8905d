// Queued line writes per peer with one flushing thread, and the bounded line reader.
#include "tovik/peer_stream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/workers.hpp"

namespace tovik::ipc_server {

using Clock = std::chrono::steady_clock;

namespace {

// The flusher's job lives until the process ends, so it can still be logging while a
// normal exit (a test program's; the application leaves with _exit) destroys spdlog's
// loggers. Its warnings pass this gate, which closes at exit before spdlog's registry goes.
struct LogGate {
  std::mutex mutex;
  // Read and written under mutex, so a warning is either finished before the gate closes or
  // skipped.
  bool closed = false;
};

LogGate& log_gate() {
  // Allocated and never freed, so a thread that still runs during static destruction can lock the
  // mutex.
  static LogGate* gate = [] {
    auto* made = new LogGate();
    // The registry is made first so that it is destroyed after the gate has closed.
    (void)spdlog::default_logger_raw();
    std::atexit([] {
      // Taking the lock makes the exiting thread wait for a warning that is being logged at this
      // moment.
      std::lock_guard lock(log_gate().mutex);
      log_gate().closed = true;
    });
    return made;
  }();
  return *gate;
}

template <typename... Args>
void warn_unless_exiting(fmt::format_string<Args...> format, Args&&... args) {
  auto& gate = log_gate();
  // Held across the spdlog call as well as the check; otherwise the gate could close between the
  // two.
  std::lock_guard lock(gate.mutex);
  if (!gate.closed) spdlog::warn(format, std::forward<Args>(args)...);
}

}  // namespace

// The one thread that writes the queues of peers that did not take their lines at once.
class Flusher {
 public:
  static Flusher& instance() {
    // Never destroyed: peers may still be written while the process exits.
    static Flusher* flusher = new Flusher();
    return *flusher;
  }

  // The flusher sleeps in one of two places: on the condition variable while it has no peers, in
  // poll while some are waiting. Both are woken, since the caller cannot tell which applies. The
  // peer is stored first, so the woken thread finds it.
  void watch(std::shared_ptr<PeerStream> peer) {
    {
      std::lock_guard lock(mutex_);
      peers_[peer.get()] = std::move(peer);
    }
    cv_.notify_one();
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  // Its loop never returns: a job that keeps its kept thread for the process's life.
  Flusher() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    support::workers::run([this] { run(); });
  }

  // Each round flushes every watched peer once, lets go of those that are empty or dropped, then
  // sleeps until a socket can take data, a new peer arrives or the earliest stall time-out is due.
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<PeerStream>> peers;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !peers_.empty(); });
        // Copies of the pointers keep the peers alive while they are flushed without mutex_, so
        // watch() is not held up by socket writes.
        for (const auto& [raw, peer] : peers_) peers.push_back(peer);
      }
      const auto now = Clock::now();
      // Upper bound of the sleep; each waiting peer can only pull it earlier.
      auto wake_at = now + std::chrono::hours(1);
      std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
      std::vector<PeerStream*> finished;
      for (const auto& peer : peers) {
        auto give_up_at = wake_at;
        if (peer->flush(now, give_up_at) == PeerStream::Flushed::Waiting) {
          fds.push_back({peer->fd(), POLLOUT, 0});
          wake_at = std::min(wake_at, give_up_at);
        } else {
          finished.push_back(peer.get());
        }
      }
      if (!finished.empty()) {
        std::lock_guard lock(mutex_);
        // A writer may have queued again meanwhile and handed the peer back.
        for (auto* peer : finished)
          if (!peer->watched_.load()) peers_.erase(peer);
      }
      // Dropped peers close now, not at the next round.
      peers.clear();
      // Only the wake descriptor is left, so no peer waits for its socket. The next round blocks
      // on the condition variable, or starts at once if a peer was handed over meanwhile.
      if (fds.size() == 1) continue;
      // Rounded up so that poll does not return just before the time-out is due: 0.4 ms left
      // becomes 1 ms, where rounding down would give 0 and spin.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 1))) >
              0 &&
          (fds[0].revents & POLLIN) != 0) {
        // One read resets the eventfd counter to zero, however many peers were handed over; left
        // unread, it would make every later poll return at once.
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  const int wake_fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Only run() erases entries, so a descriptor it is polling stays open even after its local
  // copies are cleared.
  std::map<PeerStream*, std::shared_ptr<PeerStream>> peers_;
};

PeerStream::PeerStream(int fd, std::chrono::milliseconds write_timeout, std::size_t max_queued,
                       std::shared_ptr<LineBudget> queue_budget)
    : fd_(fd), write_timeout_(write_timeout), max_queued_(max_queued),
      queue_budget_(std::move(queue_budget)) {}

PeerStream::~PeerStream() {
  if (queue_budget_) queue_budget_->release(budgeted_);
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// What a peer may queue outside the shared budget: a reader that lags for a moment is never
// dropped for what stuck ones hold.
constexpr std::size_t kOwnQueue = 256 * 1024;

// For a queue of 300 KiB, 44 KiB count against the shared budget; up to 256 KiB nothing does.
std::size_t shared_part(std::size_t queued) { return queued > kOwnQueue ? queued - kOwnQueue : 0; }
}  // namespace

// Works from the size of queue_, including the part already sent, so callers must shrink the
// string first. Does nothing when the queue still needs all that is reserved.
void PeerStream::release_queue_locked() {
  const std::size_t keep = shared_part(queue_.size());
  if (!queue_budget_ || budgeted_ <= keep) return;
  queue_budget_->release(budgeted_ - keep);
  budgeted_ = keep;
}

// Needs write_mutex_. The descriptor is shut down but stays open until the destructor, so its
// number cannot be reused while another thread still polls or reads it.
void PeerStream::shutdown_locked() {
  shut_down_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // Swapping frees the memory, which clear() would keep. It comes before the release below, which
  // then finds an empty queue and returns the whole reservation.
  std::string().swap(queue_);
  queue_pos_ = 0;
  release_queue_locked();
  watched_ = false;
}

void PeerStream::shutdown() {
  std::lock_guard lock(write_mutex_);
  shutdown_locked();
}

void PeerStream::finish() {
  std::lock_guard lock(write_mutex_);
  if (queue_pos_ == queue_.size()) {
    shutdown_locked();
  } else {
    // flush() sees this flag once the last queued byte is written and shuts the socket down then.
    finishing_ = true;
  }
}

std::size_t PeerStream::queued_bytes() {
  std::lock_guard lock(write_mutex_);
  return queue_.size() - queue_pos_;
}

// With nothing queued the line goes straight to the socket, and only an unsent rest is queued and
// handed to the flusher. With bytes already queued it is appended; the flusher has the peer by
// then, as watched_ stays set until the queue is empty or dropped.
support::Status PeerStream::write_line(std::string_view text) {
  std::shared_ptr<PeerStream> hand_over;
  {
    std::lock_guard lock(write_mutex_);
    if (shut_down_) return support::Error("connection closed");
    const std::size_t queued = queue_.size() - queue_pos_;
    if (queued > 0) {
      // Behind lines that wait already: the order on the socket is the order of the calls.
      if (queue_pos_ >= queue_.size() / 2) {
        queue_.erase(0, queue_pos_);
        queue_pos_ = 0;
        release_queue_locked();
      }
      // The extra byte is the line feed. With a cap of 100 and 90 bytes unsent, a text of 9 still
      // fits and one of 10 drops the peer.
      const bool own_cap = queued + text.size() + 1 > max_queued_;
      if (own_cap || !hold_locked(text.size() + 1)) {
        const std::string why =
            own_cap ? fmt::format("peer fell {} bytes behind; connection dropped",
                                  queued + text.size() + 1)
                    : fmt::format("peer fell {} bytes behind while the unread lines of all peers "
                                  "reached {} bytes; connection dropped",
                                  queued + text.size() + 1, queue_budget_->limit());
        warn_unless_exiting("A socket peer {}", why);
        shutdown_locked();
        return support::Error(why);
      }
      queue_.append(text);
      queue_ += '\n';
      return {};
    }

    static const char newline = '\n';
    struct iovec iov[2] = {{const_cast<char*>(text.data()), text.size()},
                           {const_cast<char*>(&newline), 1}};
    int first = 0;
    while (first < 2) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      struct msghdr msg{};
      msg.msg_iov = &iov[first];
      msg.msg_iovlen = static_cast<std::size_t>(2 - first);
      // MSG_DONTWAIT keeps a full socket from blocking the writer while it holds the lock;
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return support::Error(std::strerror(errno));
      }
      auto sent = static_cast<std::size_t>(n);
      // Steps over the parts that went out whole. For "hello" and its line feed, 5 bytes sent
      // leave just the line feed; 3 bytes sent leave "lo" and the line feed, so rest below is 3.
      while (first < 2 && sent >= iov[first].iov_len) {
        sent -= iov[first].iov_len;
        iov[first].iov_len = 0;
        ++first;
      }
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
    }
    if (first == 2) return {};
    queue_.clear();
    queue_pos_ = 0;
    release_queue_locked();
    const std::size_t rest = iov[first].iov_len + (first == 0 ? iov[1].iov_len : 0);
    if (!hold_locked(rest)) {
      const std::string why = fmt::format(
          "peer fell {} bytes behind while the unread lines of all peers reached {} bytes; "
          "connection dropped",
          rest, queue_budget_->limit());
      warn_unless_exiting("A socket peer {}", why);
      shutdown_locked();
      return support::Error(why);
    }
    for (int i = first; i < 2; ++i)
      queue_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    // The stall clock starts when the queue does; an older value could make the first flush drop
    // the peer at once.
    last_progress_ = Clock::now();
    // Only the writer that turns the flag from false to true hands the peer over. That happens
    // after this block, so the flusher's mutex is not taken under write_mutex_.
    if (!watched_.exchange(true)) hand_over = shared_from_this();
  }
  if (hand_over) Flusher::instance().watch(std::move(hand_over));
  return {};
}

// Sets give_up_at only when it returns Waiting. Empty and Dropped both clear watched_, or find it
// cleared, which lets run() forget the peer.
PeerStream::Flushed PeerStream::flush(Clock::time_point now, Clock::time_point& give_up_at) {
  std::lock_guard lock(write_mutex_);
  if (shut_down_) return Flushed::Dropped;
  while (queue_pos_ < queue_.size()) {
    const ssize_t n = ::send(fd_, queue_.data() + queue_pos_, queue_.size() - queue_pos_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      warn_unless_exiting("A socket peer could not be written: {}; connection dropped",
                          std::strerror(errno));
      shutdown_locked();
      return Flushed::Dropped;
    }
    queue_pos_ += static_cast<std::size_t>(n);
    last_progress_ = now;
  }
  if (queue_pos_ == queue_.size()) {
    std::string().swap(queue_);
    queue_pos_ = 0;
    release_queue_locked();
    watched_ = false;
    if (finishing_) shutdown_locked();
    return Flushed::Empty;
  }
  // The time-out counts from the last progress: a slow reader that keeps reading stays.
  if (now - last_progress_ >= write_timeout_) {
    warn_unless_exiting("A socket peer took no data for {} ms; connection dropped",
                        write_timeout_.count());
    shutdown_locked();
    return Flushed::Dropped;
  }
  give_up_at = last_progress_ + write_timeout_;
  return Flushed::Waiting;
}

// Must run before the bytes are appended. Only the growth of the shared part is reserved: going
// from 250 to 260 KiB takes 4 KiB, the next 10 KiB take 10. On refusal nothing has changed.
bool PeerStream::hold_locked(std::size_t bytes) {
  if (!queue_budget_) return true;
  const std::size_t need = shared_part(queue_.size() + bytes);
  if (need <= budgeted_) return true;
  if (!queue_budget_->reserve(need - budgeted_)) return false;
  budgeted_ = need;
  return true;
}

bool LineBudget::reserve(std::size_t bytes) {
  const std::size_t limit = limit_.load();
  std::size_t held = held_.load();
  do {
    if (held + bytes > limit) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

LineReader::LineReader(int fd, std::size_t max_line_bytes, std::shared_ptr<LineBudget> budget)
    : fd_(fd), max_line_bytes_(max_line_bytes), budget_(std::move(budget)) {}

LineReader::~LineReader() {
  if (budget_) budget_->release(reserved_);
}

LineReader::Outcome LineReader::read_line(std::string& line) {
  if (budget_) budget_->release(reserved_);
  reserved_ = 0;
  // A big line's memory is not kept for the rest of the connection.
  if (line.capacity() > 65536) {
    std::string().swap(line);
  } else {
    line.clear();
  }
  bool too_long = false;
  bool busy = false;
  const auto refused = [&] { return too_long ? Outcome::TooLong : Outcome::Busy; };
  for (;;) {
    // Bytes left from an earlier recv are used first, so a line that is already buffered is
    // returned even after the deadline.
    if (pos_ == len_) {
      if (deadline_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return Outcome::TimedOut;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return Outcome::TimedOut;
      }
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error_ = std::strerror(errno);
        return Outcome::Error;
      }
      if (n == 0) {
        // A line the peer never finished is no message: it is dropped unread.
        if (budget_) budget_->release(reserved_);
        reserved_ = 0;
        std::string().swap(line);
        return Outcome::EndOfStream;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const char* start = buffer_ + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const std::size_t chunk = nl != nullptr ? static_cast<std::size_t>(nl - start) : len_ - pos_;
    if (!too_long && !busy) {
      // Checked before the append, so line never exceeds the cap: with a cap of 10, 8 bytes held
      // and a chunk of 3 is too long. Once either flag is set, later chunks are only skipped up to
      // the line feed.
      too_long = line.size() + chunk > max_line_bytes_;
      busy = !too_long && budget_ && !budget_->reserve(chunk);
      if (too_long || busy) {
        // Given back at once, so the rest of a discarded line holds no budget while it is read.
        if (budget_) budget_->release(reserved_);
        reserved_ = 0;
        std::string().swap(line);
      } else {
        reserved_ += budget_ ? chunk : 0;
        line.append(start, chunk);
      }
    }
    if (nl != nullptr) {
      // Steps past the line feed; what follows it in the buffer belongs to the next call.
      pos_ += chunk + 1;
      return too_long || busy ? refused() : Outcome::Line;
    }
    pos_ = len_;
  }
}

}  // namespace tovik::ipc_server
