// Commands answered later: their tickets, the answers waiting to be collected, and the pages that asked.
#pragma once

// The page's connections to the server are few (a browser opens six per host), and a command
// that waits on the network would hold one for its whole wait: enough of them and even a
// local command waits in the browser. Such a command is answered at once with a ticket and
// runs on a kept thread; its end is announced on the event stream, and the page collects the
// answer (answer_ticket) or calls it off (cancel_ticket).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shell/config.hpp"

namespace httplib {
struct Response;
}
namespace shell {
struct Command;
class EventHub;
}  // namespace shell

namespace shell::transport {

// How many answers may wait at once, and how long one that nobody collects is kept.
constexpr std::size_t MAX_TICKETS = 512;
// How many such commands run at once; the others wait their turn in order. Each holds a
// thread and its answer's text while it runs, and nothing else bounds how many a page sends.
constexpr std::size_t MAX_RUNNING = 16;
constexpr auto TICKET_KEPT = std::chrono::minutes(5);
constexpr const char* ANSWER_EVENT = "ipc:answer";

// An answer as it is sent: kept as text, so that what it holds is known and bounded.
struct Answer {
  int status = 200;
  std::string body;
};

struct Ticket {
  std::optional<Answer> result;
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point done_at{};
  std::string page;  // the page that asked, when it said
};

// A page's event streams: once the last has closed for a while, the page is gone (reloaded or
// closed) and nobody will collect its answers.
struct PageStreams {
  std::size_t open = 0;
  std::optional<std::chrono::steady_clock::time_point> closed_at;
};

// Shared with the threads that run the commands, which may end after the server. Its methods
// ending in _locked want `mutex` held.
struct Tickets {
  explicit Tickets(const TransportLimits& limits)
      : page_gone_after(limits.page_gone_after), answers_held_bytes(limits.answers_held_bytes) {}

  const std::chrono::milliseconds page_gone_after;
  const std::size_t answers_held_bytes;
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::string, Ticket> open;
  std::map<std::string, PageStreams> pages;
  std::size_t held_bytes = 0;  // of the answers in `open`
  std::size_t running = 0;  // commands started or waiting their turn, not yet ended
  std::size_t active = 0;   // commands on a thread now, at most MAX_RUNNING
  std::deque<std::function<void()>> queued;  // commands waiting for their turn
  bool closed = false;      // no answer is announced any more

  // Whether the page's streams have all been closed for longer than a reconnect takes.
  bool page_gone_locked(const std::string& page, std::chrono::steady_clock::time_point now) const;

  // Drops answers that nobody will collect: those kept past their time, and those of pages
  // that have gone; a gone page's commands that still run are called off.
  void forget_unclaimed_locked(std::chrono::steady_clock::time_point now);

  // Keeps an answer within the bytes answers may hold together: the oldest answers still
  // waiting give way, each replaced by a short one that says why.
  void keep_answer_locked(Ticket& ticket, Answer answer);

  // Runs `job` on a kept thread when fewer than MAX_RUNNING run, else queues it; `job` must
  // call job_ended() when it is done.
  void run_or_queue(std::function<void()> job);
  // One command has ended: the next queued one takes its thread's place.
  void job_ended();

  // A stream of `page` opened or closed (no name: not counted).
  void stream_opened(const std::string& page);
  void stream_closed(const std::string& page);

  // Stops announcing answers and waits for the commands that still run, as the workers that
  // run commands are waited for.
  void close();
};

// A page names itself on its stream and on the commands it collects later; anything that is
// not a short plain name counts as no name.
std::string page_of(const std::string& value);

// Answers 202 {"ticket": t} and runs `command` on a kept thread, whatever its kind; its answer
// is announced as ANSWER_EVENT. `events` must outlive Tickets::close().
void start_later(const std::shared_ptr<Tickets>& tickets, std::shared_ptr<const Command> command,
                 EventHub& events, nlohmann::json args, const std::string& page, httplib::Response& res);

// 200 or 422 with the answer, once; 202 while the command runs; 404 for a ticket that is not
// (or no longer) open.
void answer_ticket(Tickets& tickets, const std::string& id, httplib::Response& res);

// The page stopped waiting: a command that has not begun is dropped, an answer is not kept.
void cancel_ticket(Tickets& tickets, const std::string& id, httplib::Response& res);

}  // namespace shell::transport
