// Links given to a second start, handed to the running copy over the data folder's socket.
#include "app/hand_over.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/unix_socket.hpp"
#include "tovik/ipc_server.hpp"

namespace app::hand_over {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRetryPause = std::chrono::milliseconds(100);
// The running copy answers at once; its reply is a line of a few dozen bytes.
constexpr std::size_t kMaxReply = 64 * 1024;

// A send may take only part of the text, so the loop goes on from what was sent. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process. On
// failure errno is left for the caller's message.
bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One line, or an empty text when none came before the deadline or the connection ended.
std::string read_line(int fd, Clock::time_point deadline) {
  std::string text;
  char chunk[4096];
  while (text.find('\n') == std::string::npos && text.size() < kMaxReply) {
    // Worked out anew each round, so neither interrupted calls nor a reply arriving in small
    // pieces can stretch the deadline. Less than a whole millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  const auto end = text.find('\n');
  // Text that stopped without a newline, at the size limit or at the end of the connection, counts
  // as no answer. Anything after the first newline is dropped.
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

}  // namespace

// The patience covers connecting, which is retried because the running copy may not be listening
// yet. The result is the count the other side reports, not the number of links passed in.
support::Result<std::size_t> hand_over_links(const std::filesystem::path& socket,
                                             const std::vector<std::string>& links,
                                             std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  support::fs::Fd fd;
  int last_error = 0;
  for (;;) {
    fd = support::fs::Fd(support::unix_socket::connect(socket));
    if (fd.valid()) break;
    // Saved at once, before later calls can overwrite errno.
    last_error = errno;
    // Gives up when the next try would start past the deadline. With 250 ms and connects that fail
    // at once, tries come at about 0, 100 and 200 ms. One try is made even with no patience at
    // all.
    if (Clock::now() + kRetryPause > deadline) {
      return support::make_error("cannot reach it at \"{}\": {}", socket.string(), std::strerror(last_error));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  const nlohmann::json request = {{"action", tovik::ipc_server::OPEN_URLS_ACTION},
                                  {"data", {{"urls", links}}},
                                  {"domain", "system"}};
  if (!write_all(fd.get(), support::json::dump(request) + "\n")) {
    return support::make_error("cannot write to \"{}\": {}", socket.string(), std::strerror(errno));
  }
  // The reply gets at least five seconds, even if connecting used up the patience: connected after
  // 8 of 10 seconds, it waits 5 and not 2.
  const std::string line = read_line(fd.get(), std::max(deadline, Clock::now() + std::chrono::seconds(5)));
  if (line.empty()) return support::make_error("it did not answer");
  auto reply = support::json::parse(line);
  if (!reply.ok()) return support::make_error("its answer cannot be read: {}", reply.error().message());
  const nlohmann::json* data = support::json::member(*reply, "data");
  const nlohmann::json* count = data != nullptr ? support::json::member(*data, "count") : nullptr;
  // Only a non-negative whole number counts as acceptance. A reply with no data, no count, or a
  // count that is negative or a string is reported as a refusal, with the reply's error text when
  // it has one.
  if (count == nullptr || !count->is_number_unsigned()) {
    const nlohmann::json* error = data != nullptr ? support::json::member(*data, "error") : nullptr;
    return support::make_error("it refused them: {}", error != nullptr && error->is_string()
                                                          ? error->get<std::string>()
                                                          : std::string("no reason given"));
  }
  return count->get<std::size_t>();
}

}  // namespace app::hand_over
