// The page's event stream (GET /ipc/events): server-sent events from the hub, with keep-alives.
#pragma once

#include <memory>

#include "shell/config.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace shell {
class EventHub;
}

namespace shell::transport {

struct Tickets;

// Answers with a stream of the hub's events that ends when the hub closes or the client goes.
// A stream named "page=<name>" keeps that page's later answers while it is open.
void serve_events(EventHub& events, const std::shared_ptr<Tickets>& tickets, const TransportLimits& limits,
                  const httplib::Request& req, httplib::Response& res);

}  // namespace shell::transport
