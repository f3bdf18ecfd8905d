// Loopback fake HTTP server for tests: scripted replies, request log, event streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/eventually.hpp"

namespace kit {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// One part of a multipart/form-data request.
struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// A request as the fake server received it.
struct Request {
  std::string method;
  std::string path;    // as sent: percent-encoding kept, query left out
  std::string target;  // as sent, with the query string
  Headers headers;
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::string body;          // empty for multipart requests: see `parts`
  std::vector<Part> parts;   // multipart/form-data parts

  std::string header(const std::string& name) const;  // "" when absent
  bool has_header(const std::string& name) const;
  std::string param(const std::string& name) const;   // "" when absent
  const Part* part(const std::string& name) const;    // nullptr when absent
  nlohmann::json json() const;                        // the body parsed (throws if not JSON)
};

// A scripted answer. Without a Content-Type header a body that parses as JSON is sent as
// application/json, anything else as text/plain. `delay` holds the answer back (the
// request is logged at once); stopping the server cuts a delay short.
struct Reply {
  Reply(int status = 200, std::string body = {},  // NOLINT(google-explicit-constructor)
        std::vector<std::pair<std::string, std::string>> headers = {},
        std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}

  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay;

  static Reply json(int status, const nlohmann::json& body);
};

// Computes the answer from the request.
using Handler = std::function<Reply(const Request&)>;

class FakeHttpServer;

namespace detail {
struct HttpState;
struct SseState;
}  // namespace detail

// A server-sent-event route. A client's GET stays open; the test pushes frames and closes
// the stream. Frames pushed while no client is connected wait for the next one, so a stream
// can be scripted ahead; after close() a reconnecting client gets a new stream.
class SseStream {
 public:
  // "event: <name>\n" (left out when empty), one "data: " line per line of data, blank line.
  void push(std::string_view event_name, std::string_view data);
  // Sends text exactly as given.
  void push_raw(std::string_view text);
  // Ends the current stream once the frames before it are sent.
  void close();
  // True once `count` connections have been made in all and one is open.
  bool wait_connected(int count = 1,
                      std::chrono::milliseconds timeout = kPatience) const;
  // Connections made so far.
  int connections() const;

 private:
  friend class FakeHttpServer;
  SseStream(std::shared_ptr<detail::HttpState> http, std::shared_ptr<detail::SseState> state)
      : http_(std::move(http)), state_(std::move(state)) {}
  void enqueue(std::string text, bool end);
  std::shared_ptr<detail::HttpState> http_;
  std::shared_ptr<detail::SseState> state_;
};

// A loopback HTTP peer on 127.0.0.1 and a free port, serving a scripted route table on its
// own threads. Routes match method and path (as sent, without the query) exactly, or by
// prefix with on_prefix (exact routes first, then the longest prefix); scripting a route
// again replaces it. A sequence of replies is answered in order and its last reply repeats.
// Unscripted requests get 404 with a JSON error body (see set_default). Every request is
// logged, thread-safe.
class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& path, Handler handler);
  void on_prefix(const std::string& method, const std::string& prefix, Reply reply);
  void on_prefix(const std::string& method, const std::string& prefix, std::vector<Reply> replies);
  void on_prefix(const std::string& method, const std::string& prefix, Handler handler);

  // The answer to unscripted requests.
  void set_default(int status, std::string body);
  void set_default(Reply reply);

  // Scripts `path` (GET) as an event stream.
  SseStream sse(const std::string& path);

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(std::string_view method, std::string_view path) const;
  // True once at least `n` requests (to method and path) have arrived.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = kPatience) const;
  bool wait_for_requests(std::string_view method, std::string_view path, std::size_t n,
                         std::chrono::milliseconds timeout = kPatience) const;

 private:
  struct Server;
  void add_route(const std::string& method, const std::string& path, bool prefix,
                 std::vector<Reply> replies, Handler handler,
                 std::shared_ptr<detail::SseState> sse);
  std::shared_ptr<detail::HttpState> state_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// A gzip body (the cloud's uploads) unpacked; a test failure when it does not unpack whole.
std::string gunzip(const std::string& data);

}  // namespace kit
