// The process's HTTP client over libcurl: requests, replies, multipart bodies, options.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

// The one HTTP client of the process: libcurl with a fresh handle per call and one shared
// connection cache per client, so that connections (and TLS sessions) stay open between
// calls of one client.
namespace support::http {

// Name/value pairs in order; names compare case-insensitively where looked up.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header with that name.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// A part's content read while it is sent: `size` bytes, `read(at, out, n)` putting up to `n`
// of them, from offset `at`, into `out` and returning how many (more than 0 while any are
// left). An error from it aborts the call, which then fails with that error: the peer never
// gets a whole body.
struct PartSource {
  std::uint64_t size = 0;
  std::function<Result<std::size_t>(std::uint64_t at, char* out, std::size_t n)> read;
};

// One part of a multipart/form-data body: in-memory data, a file on disk, or a source read
// as it is sent.
struct MultipartPart {
  std::string name;
  std::string data;
  std::string file_path;     // when set, the part's content is read from this file
  std::string filename;      // optional file name sent with the part
  std::string content_type;  // optional
  std::optional<PartSource> source;  // when set, the part's content
};

// What a reply looked like once its status line and headers arrived.
struct ResponseHead {
  long status = 0;
  std::string reason;  // "OK"; a standard phrase when the server sent none (HTTP/2)
  Headers headers;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  bool is_success() const { return status >= 200 && status <= 299; }
  // "200 OK"
  std::string status_text() const;
};

struct Response : ResponseHead {
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // added after (and overriding) the client's default headers
  std::optional<std::string> body;
  std::vector<MultipartPart> multipart;  // sent as multipart/form-data when not empty

  // Whole-request limit; the client's own limit when not set (see ClientOptions::timeout).
  std::optional<std::chrono::milliseconds> timeout;
  // Overrides the client's low-speed limit (no byte for this long aborts the transfer).
  std::optional<std::chrono::seconds> low_speed_time;

  // Streaming: when on_data is set the body is handed over chunk by chunk instead of being
  // kept in Response::body. on_head runs once, as soon as the final status line and headers
  // are in (so before the first chunk, however long the body takes to start). Returning
  // false from either aborts the transfer, which then ends with an error saying it was
  // cancelled.
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_data;
  // Asked while the transfer runs: as each chunk passes and about once a second while the
  // peer is silent. Returning false aborts the transfer like on_data does.
  std::function<bool()> keep_going;
};

// Sets the body to the compact JSON text and the content type to application/json.
void set_json_body(Request& request, const nlohmann::json& body);

// True for a method name made of HTTP token characters ("GET", "PATCH", "PROPFIND").
bool is_valid_method(std::string_view method);

// Standard reason phrase of a status code, "" when unknown.
std::string_view reason_phrase(long status);

// What a refusing status says went wrong: 401 and 403 unauthorized, 404 not found, 409
// conflict, 408 time-out, 400 and 422 invalid input, 429 and 5xx unavailable; `other` else.
ErrorKind error_kind_of_status(long status);

// The error of a reply outside 2xx: the text given, with the status and the kind it stands for.
Error refusal_error(long status, std::string message);

// How a send failed before a whole reply was in.
enum class FailureKind {
  other,
  connect,  // no connection could be made (refused, unresolvable host, TLS handshake)
  timeout,  // the request's time-out (or the connect time-out) passed
  too_large,  // the reply body passed the client's cap
};
struct SendFailure {
  FailureKind kind = FailureKind::other;
  bool head_received = false;  // the status line and headers had arrived
};

// The cap on a kept reply body: VELK_HTTP_MAX_REPLY_BYTES when it holds a positive whole
// number, else 256 MiB (room for large diffs and archives).
inline constexpr const char* MAX_REPLY_BYTES_ENV = "VELK_HTTP_MAX_REPLY_BYTES";
inline constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = std::size_t{256} << 20;
std::size_t configured_max_reply_bytes();

struct ClientOptions {
  Headers default_headers;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds low_speed_time{60};
  std::chrono::seconds keepalive{30};
  // Whole-request limit of calls that keep their reply and set no limit of their own; none
  // by default. Streamed calls (on_data) never get it: they keep their own idle rules.
  std::optional<std::chrono::milliseconds> timeout;
  // A kept reply body longer than this ends the call with an error that names the cap, so a
  // hostile or broken peer cannot fill memory. Streamed bodies are the caller's to bound.
  std::size_t max_reply_bytes = configured_max_reply_bytes();
  // Calls that keep their reply and set no limit of their own end by the end of the calling
  // thread's RequestBudget.
  bool within_request_budget = false;
};

// For its scope, the calling thread's calls through clients within the budget may wait on
// their peer for `limit` all together: one request's calls do not each get the whole limit.
// Time spent elsewhere (a model, git) does not count. A budget inside another gets at most
// what is left of it.
class RequestBudget {
 public:
  explicit RequestBudget(std::chrono::milliseconds limit);
  ~RequestBudget();
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

 private:
  std::optional<std::chrono::milliseconds> previous_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for the whole reply (or streams it, see Request). Within a
  // RequestBudget, a client that shares it (ClientOptions::within_request_budget) ends the
  // call by the budget's end; a budget already spent fails the call at once as a time-out.
  // Transport failures (connect, TLS, time-outs, protocol) are errors, of kind time-out for
  // a time-out and unavailable when the peer could not be reached or dropped the connection;
  // any HTTP status, 4xx and 5xx included, is a Response.
  Result<Response> send(const Request& request) const;
  // The same; on failure `failure` (when given) tells how it came about.
  Result<Response> send(const Request& request, SendFailure* failure) const;

  const ClientOptions& options() const { return options_; }

  // How many times a peer answered (any status) after calls that could not reach it or got
  // no whole reply in time: a waiter for the peer's return watches it change.
  std::uint64_t returns() const;

 private:
  Result<Response> perform(const Request& request, SendFailure* failure) const;
  bool in_budget(const Request& request) const;
  struct Shared;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace support::http
