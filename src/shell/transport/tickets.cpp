// Commands answered later: a ticket at once, the command on a kept thread, its answer held until collected.
#include "shell/transport/tickets.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/transport/http.hpp"
#include "support/caller.hpp"
#include "support/ids.hpp"
#include "support/memory.hpp"
#include "support/workers.hpp"

namespace shell::transport {

using nlohmann::json;

namespace {

// What an answer takes: the memory its text was given, which a text built by appending has
// more of than its length.
std::size_t held_by(const Answer& answer) { return answer.body.capacity(); }

}  // namespace

bool Tickets::page_gone_locked(const std::string& page, std::chrono::steady_clock::time_point now) const {
  if (page.empty()) return false;
  const auto it = pages.find(page);
  return it != pages.end() && it->second.open == 0 && it->second.closed_at &&
         now - *it->second.closed_at >= page_gone_after;
}

void Tickets::forget_unclaimed_locked(std::chrono::steady_clock::time_point now) {
  std::size_t freed = 0;
  for (auto it = open.begin(); it != open.end();) {
    Ticket& ticket = it->second;
    const bool page_gone = page_gone_locked(ticket.page, now);
    if (ticket.result && (page_gone || now - ticket.done_at > TICKET_KEPT)) {
      held_bytes -= held_by(*ticket.result);
      freed += held_by(*ticket.result);
      it = open.erase(it);
      continue;
    }
    if (page_gone) ticket.gone->store(true);
    ++it;
  }
  std::erase_if(pages, [&](const auto& entry) {
    return entry.second.open == 0 && entry.second.closed_at && now - *entry.second.closed_at >= page_gone_after;
  });
  if (freed >= support::memory::kLargeInput) support::memory::release_when_quiet();
}

void Tickets::keep_answer_locked(Ticket& ticket, Answer answer) {
  answer.body.shrink_to_fit();
  const Answer dropped{422, dump(json{{"error", fmt::format("The answer was not kept: answers waiting to be "
                                                           "collected held more than {} bytes",
                                                           answers_held_bytes)}})};
  const auto too_much = [&] { return held_bytes + held_by(answer) > answers_held_bytes; };
  while (too_much()) {
    Ticket* oldest = nullptr;
    for (auto& [id, other] : open) {
      if (&other == &ticket || !other.result || held_by(*other.result) <= held_by(dropped)) continue;
      if (oldest == nullptr || other.done_at < oldest->done_at) oldest = &other;
    }
    if (oldest == nullptr) break;
    held_bytes -= held_by(*oldest->result);
    // A new answer, not the old text overwritten: that would keep the old text's memory.
    oldest->result.reset();
    oldest->result.emplace(dropped);
    held_bytes += held_by(*oldest->result);
  }
  if (too_much()) answer = Answer(dropped);
  held_bytes += held_by(answer);
  ticket.result = std::move(answer);
  ticket.done_at = std::chrono::steady_clock::now();
}

void Tickets::stream_opened(const std::string& page) {
  if (page.empty()) return;
  std::lock_guard lock(mutex);
  auto& streams = pages[page];
  ++streams.open;
  streams.closed_at.reset();
}

void Tickets::stream_closed(const std::string& page) {
  if (page.empty()) return;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  auto& streams = pages[page];
  if (streams.open > 0 && --streams.open == 0) streams.closed_at = now;
  forget_unclaimed_locked(now);
}

void Tickets::run_or_queue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex);
    if (active >= MAX_RUNNING) {
      queued.push_back(std::move(job));
      return;
    }
    ++active;
  }
  support::workers::run(std::move(job));
}

void Tickets::job_ended() {
  std::function<void()> next;
  bool quiet = false;
  {
    std::lock_guard lock(mutex);
    --running;
    if (!queued.empty()) {
      next = std::move(queued.front());
      queued.pop_front();
    } else {
      quiet = --active == 0;
    }
    ended.notify_all();
  }
  if (next) {
    support::workers::run(std::move(next));
  } else if (quiet) {
    // Answers are large text made on many threads: the pages they leave free go back to the
    // system once the burst is over.
    support::memory::release_when_quiet();
  }
}

void Tickets::close() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mutex);
  closed = true;
  // Commands that never began are not begun now; their responders, dropped, refuse them.
  running -= queued.size();
  dropped.swap(queued);
  lock.unlock();
  dropped.clear();
  lock.lock();
  ended.wait(lock, [&] { return running == 0; });
}

std::string page_of(const std::string& value) {
  const bool plain = !value.empty() && value.size() <= 64 &&
                     std::all_of(value.begin(), value.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              c == '-' || c == '_';
                     });
  return plain ? value : std::string();
}

void start_later(const std::shared_ptr<Tickets>& tickets, std::shared_ptr<const Command> command,
                 EventHub& events, json args, const std::string& page, httplib::Response& res) {
  const std::string id = support::ids::random_hex(16);
  std::shared_ptr<std::atomic<bool>> gone;
  {
    std::lock_guard lock(tickets->mutex);
    const auto now = std::chrono::steady_clock::now();
    tickets->forget_unclaimed_locked(now);
    if (tickets->closed) {
      send_error(res, 503, "The application is shutting down");
      return;
    }
    if (tickets->open.size() >= MAX_TICKETS) {
      send_error(res, 503, fmt::format("{} commands already wait for their answer", MAX_TICKETS));
      return;
    }
    auto& ticket = tickets->open[id];
    ticket.page = page;
    gone = ticket.gone;
    ++tickets->running;
  }
  Responder responder(command->name, [shared = tickets, &hub = events, id](CommandResult result) {
    // Made into text before the lock: an answer can be large.
    Answer answer = result.ok() ? Answer{200, dump(result.value())} : Answer{422, dump(json{{"error", result.error().message()}})};
    std::lock_guard lock(shared->mutex);
    auto it = shared->open.find(id);
    if (it == shared->open.end()) return;
    if (it->second.gone->load() || shared->page_gone_locked(it->second.page, std::chrono::steady_clock::now())) {
      shared->open.erase(it);
      return;
    }
    shared->keep_answer_locked(it->second, std::move(answer));
    // Under the lock: once the server has stopped, the hub is not told any more.
    if (!shared->closed) (void)hub.emit(ANSWER_EVENT, json{{"ticket", id}});
  });
  // Tickets::close() waits for this job, so the hub outlives it. A task runs here too: this is
  // a kept thread already, and so it counts among the commands that run at once.
  tickets->run_or_queue([command = std::move(command), shared = tickets, args = std::move(args), responder,
                         gone]() mutable {
    {
      support::caller::Watch watch([gone] { return gone->load(); });
      command->run(args, responder);
    }
    shared->job_ended();
  });
  res.status = 202;
  // In a header too: the page reads it even when it stops waiting before the body is in.
  res.set_header("X-Ticket", id);
  res.set_content(dump(json{{"ticket", id}}), "application/json");
}

void answer_ticket(Tickets& tickets, const std::string& id, httplib::Response& res) {
  std::optional<Answer> result;
  {
    std::lock_guard lock(tickets.mutex);
    auto it = tickets.open.find(id);
    if (it == tickets.open.end()) {
      send_error(res, 404, "No command waits under this ticket");
      return;
    }
    if (!it->second.result) {
      res.status = 202;
      res.set_content(dump(json{{"ticket", id}}), "application/json");
      return;
    }
    result = std::move(it->second.result);
    tickets.held_bytes -= held_by(*result);
    tickets.open.erase(it);
  }
  res.status = result->status;
  res.set_content(std::move(result->body), "application/json");
}

void cancel_ticket(Tickets& tickets, const std::string& id, httplib::Response& res) {
  std::lock_guard lock(tickets.mutex);
  if (auto it = tickets.open.find(id); it != tickets.open.end()) {
    it->second.gone->store(true);
    if (it->second.result) {
      tickets.held_bytes -= held_by(*it->second.result);
      tickets.open.erase(it);
    }
  }
  res.status = 204;
}

}  // namespace shell::transport
