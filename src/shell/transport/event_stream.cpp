// The page's event stream: a greeting at once, the hub's frames as they come, a comment line when quiet.
#include "shell/transport/event_stream.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <httplib.h>

#include "shell/events.hpp"
#include "shell/transport/tickets.hpp"

namespace shell::transport {

namespace {

constexpr auto EVENT_STREAM_IDLE = std::chrono::seconds(15);

}  // namespace

void serve_events(EventHub& events, const std::shared_ptr<Tickets>& tickets, const TransportLimits& limits,
                  const httplib::Request& req, httplib::Response& res) {
  auto sub = events.subscribe(std::max<std::size_t>(1, std::min(limits.event_streams, limits.workers - 1)));
  const std::string page = page_of(req.get_param_value("page"));
  tickets->stream_opened(page);
  auto greeted = std::make_shared<bool>(false);
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [sub, greeted](std::size_t, httplib::DataSink& sink) {
        if (!*greeted) {
          // Sent at once, so a client knows that it is subscribed.
          *greeted = true;
          static constexpr std::string_view hello = "retry: 2000\n\n";
          return sink.write(hello.data(), hello.size());
        }
        bool open = true;
        const auto frames =
            sub->next(std::chrono::duration_cast<std::chrono::milliseconds>(EVENT_STREAM_IDLE), open);
        for (const auto& f : frames) {
          if (!sink.write(f.data(), f.size())) return false;
        }
        if (!open) {
          sink.done();
          return true;
        }
        if (frames.empty()) {
          // A comment line: finds clients that went away without closing.
          static constexpr std::string_view ping = ": keep-alive\n\n";
          return sink.write(ping.data(), ping.size());
        }
        return true;
      },
      [&events, tickets, sub, page](bool) {
        events.unsubscribe(sub);
        tickets->stream_closed(page);
      });
}

}  // namespace shell::transport
