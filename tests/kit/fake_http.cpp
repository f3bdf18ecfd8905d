// Loopback fake HTTP server: scripted replies, request log, routes and event streams.
#include "kit/fake_http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

namespace kit {

namespace detail {

// Answers HTTP requests on loopback from a table that the test scripts. serve copies each request,
// then logs it and looks up its route under one mutex; the reply, handler or event stream found
// there is used after the mutex is released. Log waits, stream waits and delays share one
// condition variable, notified when a request is logged, a stream changes or the server stops. The
// state is held by shared pointers, so an SseStream stays usable after its server is gone.
struct SseState {
  // Frames in order; nullopt ends the current stream.
  std::deque<std::optional<std::string>> items;
  int open = 0;
  // Never lowered, unlike open, so a test can tell a reconnect from the first connection.
  int total = 0;
};

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  std::vector<Reply> replies;
  // Index of the reply to give next. It stops at replies.size(), from where on the last reply
  // repeats.
  std::size_t next = 0;
  Handler handler;
  std::shared_ptr<SseState> sse;
};

struct HttpState {
  // Guards the whole struct and also the SseState of each stream route, which has no lock of its
  // own.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<Request> log;
  std::optional<Reply> fallback;  // unset: 404 naming the request
};

}  // namespace detail

namespace {

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string content_type_for(const std::string& body) {
  // Any valid JSON text counts, so the body 42 goes out as application/json, while an empty body
  // is not JSON and becomes text/plain.
  return nlohmann::json::accept(body) ? "application/json" : "text/plain";
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal, given only the start of b, would read past
  // its end if b were shorter.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Request to_request(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.target = in.target;
  // Without a query find returns npos, and substr then keeps the whole target.
  r.path = in.target.substr(0, in.target.find('?'));
  for (const auto& [name, value] : in.headers) {
    // The library adds the peer's addresses as pseudo headers; the client sent none of them.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace(name, value);
  }
  r.params.insert(in.params.begin(), in.params.end());
  r.body = in.body;
  for (const auto& [name, file] : in.files) {
    r.parts.push_back(Part{file.name, file.filename, file.content_type, file.content});
  }
  return r;
}

// The route for a request: exact match first, then the longest prefix.
detail::Route* find_route(detail::HttpState& st, const std::string& method,
                          const std::string& path) {
  // Points into the routes vector, which add_route may grow or overwrite, so the result is valid
  // only while the caller holds the mutex.
  detail::Route* best = nullptr;
  for (auto& route : st.routes) {
    if (route.method != method) continue;
    if (!route.prefix) {
      if (route.path == path) return &route;
    } else if (path.starts_with(route.path) &&
               (best == nullptr || route.path.size() > best->path.size())) {
      // With the prefixes /a and /a/b, a request for /a/b/c gets /a/b. The loop goes on after a
      // match, since an exact route may still follow.
      best = &route;
    }
  }
  return best;
}

void send_reply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  std::string content_type;
  for (const auto& [name, value] : reply.headers) {
    // Kept apart because set_content below sets this header itself. The name is matched in any
    // case, and the last one given wins.
    if (iequals(name, "Content-Type")) {
      content_type = value;
    } else {
      res.headers.emplace(name, value);
    }
  }
  if (content_type.empty()) content_type = content_type_for(reply.body);
  res.set_content(reply.body, content_type);
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // Names that differ only in case count as equal keys, so a lookup of content-type finds
  // Content-Type.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Request::header(const std::string& name) const {
  const auto it = headers.find(name);
  // A header sent more than once has several entries, of which this returns one; read headers
  // directly to see them all.
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(const std::string& name) const { return headers.count(name) != 0; }

std::string Request::param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

const Part* Request::part(const std::string& name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

nlohmann::json Request::json() const { return nlohmann::json::parse(body); }

Reply Reply::json(int status, const nlohmann::json& body) {
  return Reply{status, body.dump(), {{"Content-Type", "application/json"}}, {}};
}

// ---- event streams ----

void SseStream::enqueue(std::string text, bool end) {
  {
    std::lock_guard lock(http_->mu);
    if (end) {
      // An empty optional marks the end of the stream. It queues behind earlier frames, so those
      // are sent first.
      state_->items.emplace_back(std::nullopt);
    } else {
      state_->items.emplace_back(std::move(text));
    }
  }
  http_->cv.notify_all();
}

void SseStream::push(std::string_view event_name, std::string_view data) {
  std::string frame;
  if (!event_name.empty()) frame += "event: " + std::string(event_name) + "\n";
  std::size_t start = 0;
  while (true) {
    const auto end = data.find('\n', start);
    // The data "a\nb" gives the lines "data: a" and "data: b". On the last line end is npos, and
    // substr cuts the oversized length at the end of the data. Empty data still gives one data
    // line.
    frame += "data: " + std::string(data.substr(start, end - start)) + "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The blank line ends the event; without it a client would keep waiting for more fields.
  frame += "\n";
  enqueue(std::move(frame), false);
}

void SseStream::push_raw(std::string_view text) { enqueue(std::string(text), false); }

void SseStream::close() { enqueue({}, true); }

bool SseStream::wait_connected(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(http_->mu);
  return http_->cv.wait_for(lock, timeout, [&] {
    // total alone would also be satisfied by connections that have already ended, so one must be
    // open as well.
    return state_->total >= count && state_->open > 0;
  });
}

int SseStream::connections() const {
  std::lock_guard lock(http_->mu);
  return state_->total;
}

// ---- server ----

struct FakeHttpServer::Server {
  httplib::Server http;
  std::thread thread;
  // Set once listening returns, so the constructor stops waiting even when the server never came
  // up.
  std::atomic<bool> finished{false};
};

namespace {

void serve_stream(const std::shared_ptr<detail::HttpState>& st,
                  const std::shared_ptr<detail::SseState>& sse, httplib::Response& res) {
  {
    std::lock_guard lock(st->mu);
    // Counted before the response starts, so wait_connected can return before the client has seen
    // the headers.
    ++sse->open;
    ++sse->total;
  }
  st->cv.notify_all();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [st, sse](std::size_t, httplib::DataSink& sink) {
        // httplib calls this again and again while the response is open, and each call sends one
        // queued item.
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [&] { return st->stopping || !sse->items.empty(); });
        // Checked before the queue, so stopping drops frames not yet sent; false makes httplib
        // abandon the response.
        if (st->stopping) return false;
        auto item = std::move(sse->items.front());
        sse->items.pop_front();
        // Released before writing, as a slow client would otherwise hold up every other request
        // and push.
        lock.unlock();
        if (!item) {
          // Ends the chunked body normally. Items queued after the end mark stay for the next
          // connection.
          sink.done();
          return true;
        }
        return sink.write(item->data(), item->size());
      },
      [st, sse](bool) {
        {
          std::lock_guard lock(st->mu);
          // httplib runs this callback when it lets go of the response, so the count falls whether
          // the stream was closed or the client left.
          --sse->open;
        }
        st->cv.notify_all();
      });
}

void serve(const std::shared_ptr<detail::HttpState>& st, const httplib::Request& in,
           httplib::Response& res) {
  Request req = to_request(in);
  std::optional<Reply> reply;
  Handler handler;
  std::shared_ptr<detail::SseState> sse;
  {
    std::lock_guard lock(st->mu);
    // Logged before a route is sought, so unscripted requests are recorded too, and a waiting test
    // sees a request before its answer is sent.
    st->log.push_back(req);
    if (detail::Route* route = find_route(*st, req.method, req.path)) {
      if (route->sse) {
        sse = route->sse;
      } else if (route->handler) {
        handler = route->handler;
      } else {
        // With two replies, next runs 0, 1, 2 and stays there, so the replies given are 0, 1, 1
        // and so on.
        reply = route->replies[std::min(route->next, route->replies.size() - 1)];
        if (route->next < route->replies.size()) ++route->next;
      }
    } else {
      reply = st->fallback ? *st->fallback
                           : Reply::json(404, {{"error", "no scripted reply for " + req.method +
                                                             " " + req.path}});
    }
  }
  st->cv.notify_all();

  if (sse) {
    serve_stream(st, sse, res);
    return;
  }
  if (handler) {
    try {
      // Runs without the mutex, so a handler may call the server's own methods, such as
      // requests(). Requests served at the same time may run it in parallel.
      reply = handler(req);
    } catch (const std::exception& e) {
      // The exception text goes back as a 500 answer, where the test's client can see it.
      reply = Reply::json(500, {{"error", std::string("fake handler threw: ") + e.what()}});
    }
  }
  if (reply->delay.count() > 0) {
    std::unique_lock lock(st->mu);
    // Waits on the condition variable instead of sleeping so that the destructor can cut it short.
    // Other notifications do not end it, because the predicate looks only at stopping.
    st->cv.wait_for(lock, reply->delay, [&] { return st->stopping; });
  }
  send_reply(*reply, res);
}

}  // namespace

FakeHttpServer::FakeHttpServer()
    : state_(std::make_shared<detail::HttpState>()), server_(std::make_unique<Server>()) {
  auto& http = server_->http;
  // Idle keep-alive connections hold a worker until this runs out, and stopping waits for them.
  http.set_keep_alive_timeout(1);
  // Captures the shared state, not the server object, since serve needs nothing else.
  auto handler = [st = state_](const httplib::Request& req, httplib::Response& res) {
    serve(st, req, res);
  };
  // One catch-all handler is registered for each of these methods; choosing the route is left to
  // find_route.
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  http.Options(".*", handler);
  // Binding happens before the thread starts, so the port is known when the constructor returns
  // and a failure throws here.
  port_ = http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
  server_->thread = std::thread([this] {
    server_->http.listen_after_bind();
    server_->finished = true;
  });
  // stop() only works on a running server: wait until the accept loop is up.
  while (!server_->http.is_running() && !server_->finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(state_->mu);
    // The flag must be set and announced before stop and join: workers blocked in a stream or a
    // delay end only when they see it, and join waits for them.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::add_route(const std::string& method, const std::string& path, bool prefix,
                               std::vector<Reply> replies, Handler handler,
                               std::shared_ptr<detail::SseState> sse) {
  // serve picks the index replies.size() - 1, which would wrap around for an empty list.
  if (!handler && !sse && replies.empty()) {
    throw std::invalid_argument("a route needs at least one reply");
  }
  detail::Route route{upper(method), path, prefix, std::move(replies), 0, std::move(handler),
                      std::move(sse)};
  std::lock_guard lock(state_->mu);
  for (auto& existing : state_->routes) {
    // An exact route and a prefix route with the same path are separate entries. Replacing one
    // also resets next, so its sequence starts over.
    if (existing.method == route.method && existing.path == route.path &&
        existing.prefix == route.prefix) {
      existing = std::move(route);
      return;
    }
  }
  state_->routes.push_back(std::move(route));
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Reply reply) {
  add_route(method, path, false, {std::move(reply)}, nullptr, nullptr);
}
void FakeHttpServer::on(const std::string& method, const std::string& path,
                        std::vector<Reply> replies) {
  add_route(method, path, false, std::move(replies), nullptr, nullptr);
}
void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  add_route(method, path, false, {}, std::move(handler), nullptr);
}
void FakeHttpServer::on_prefix(const std::string& method, const std::string& prefix, Reply reply) {
  add_route(method, prefix, true, {std::move(reply)}, nullptr, nullptr);
}
void FakeHttpServer::on_prefix(const std::string& method, const std::string& prefix,
                               std::vector<Reply> replies) {
  add_route(method, prefix, true, std::move(replies), nullptr, nullptr);
}
void FakeHttpServer::on_prefix(const std::string& method, const std::string& prefix,
                               Handler handler) {
  add_route(method, prefix, true, {}, std::move(handler), nullptr);
}

void FakeHttpServer::set_default(int status, std::string body) {
  set_default(Reply{status, std::move(body), {}, {}});
}

void FakeHttpServer::set_default(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(reply);
}

SseStream FakeHttpServer::sse(const std::string& path) {
  auto sse = std::make_shared<detail::SseState>();
  // The route and the returned handle share this state. Scripting the same path again puts another
  // route in its place, and frames pushed through the old handle then no longer reach new clients.
  add_route("GET", path, false, {}, nullptr, sse);
  return SseStream(state_, sse);
}

std::vector<Request> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<Request> FakeHttpServer::requests_for(std::string_view method,
                                                  std::string_view path) const {
  const std::string m = upper(std::string(method));
  std::vector<Request> out;
  std::lock_guard lock(state_->mu);
  for (const auto& r : state_->log) {
    // The stored path has no query, so a path given here with one matches nothing.
    if (r.method == m && r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The whole log counts, including requests that arrived before this call, so a test may send
  // first and wait afterwards.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->log.size() >= n; });
}

bool FakeHttpServer::wait_for_requests(std::string_view method, std::string_view path,
                                       std::size_t n, std::chrono::milliseconds timeout) const {
  const std::string m = upper(std::string(method));
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                  [&](const Request& r) {
                                                    return r.method == m && r.path == path;
                                                  })) >= n;
  });
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is zlib's largest window size, and adding 16 makes it expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // zlib declares this pointer as non-const, but inflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Z_OK means that there is more to do. Input that is cut short ends the loop with an error
    // code, not Z_STREAM_END, and so fails the check below.
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left in the buffer, so the difference is what this round produced.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

}  // namespace kit
