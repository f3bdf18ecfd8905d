// HTTP client over libcurl: requests, streamed bodies, reply size cap and refusal errors.
#include "support/http_client.hpp"
#include "support/lowercase.hpp"
#include "support/number.hpp"
#include "support/turn.hpp"
#include "support/workers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace support::http {

namespace {
// The least whole-call limit of a multipart upload.
constexpr std::chrono::milliseconds kUploadLimit{120'000};

// Connections kept for the next calls once a call ends; past this many, the least recently
// used are closed at once, so a burst of parallel calls leaves no more behind.
constexpr std::size_t kKeptIdle = 4;

// A kept connection unused for this long is closed: the peer will have closed it by then, and
// it would linger half-closed, holding its descriptor. VELK_HTTP_IDLE_CLOSE_MS when it holds a
// positive whole number, else a minute.
std::chrono::milliseconds configured_idle_close() {
  const char* value = std::getenv("VELK_HTTP_IDLE_CLOSE_MS");
  const auto ms = value == nullptr ? std::nullopt : number::parse_unsigned<std::uint32_t>(value, number::Plus::refused);
  return std::chrono::milliseconds(ms && *ms > 0 ? std::int64_t{*ms} : 60'000);
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// "256 MiB", or the exact count when it is no whole number of MiB.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// A part read from its source while it is sent, and the first error the source gave.
struct SourceReader {
  const PartSource* source = nullptr;
  std::uint64_t at = 0;
  std::optional<Error> failed;
};

size_t on_source_read(char* buffer, size_t size, size_t count, void* arg) {
  auto* r = static_cast<SourceReader*>(arg);
  const std::uint64_t left = r->source->size - r->at;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{size} * count));
  if (want == 0) return 0;
  try {
    auto got = r->source->read(r->at, buffer, want);
    if (!got.ok()) {
      r->failed = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0 || *got > want) {
      r->failed = make_error("error reading a part of the body: it ended {} bytes early", left);
      return CURL_READFUNC_ABORT;
    }
    r->at += *got;
    return *got;
  } catch (const std::exception& e) {
    r->failed = make_error("error reading a part of the body: {}", e.what());
    return CURL_READFUNC_ABORT;
  }
}

// libcurl goes back to a part's start when it sends the body again (a redirect, a connection
// found closed); the source then reads it again from there.
int on_source_seek(void* arg, curl_off_t offset, int origin) {
  auto* r = static_cast<SourceReader*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->source->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r->at = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Per-transfer state reached from libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  Response response;
  std::size_t max_body = 0;
  bool head_delivered = false;
  bool head_seen = false;  // a final status line and its headers are in
  bool cancelled = false;
  bool too_large = false;

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (request->on_head && !request->on_head(response)) {
      cancelled = true;
      return false;
    }
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts the header block afresh.
    t->response.headers.clear();
    t->response.reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->response.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return n;
  }
  if (trim(line).empty()) {
    // The end of a header block: a streaming caller learns of a final reply at once rather
    // than when its body starts. Interim replies (100) and a proxy's answer to CONNECT
    // leave the reply's own status below 200.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->head_seen = true;
    if (t->request->on_data && status >= 200 && !t->deliver_head()) return 0;
    if (!t->request->on_data && status >= 200 && t->request->method != "HEAD") {
      // An announced length over the cap fails now; one under it is made room for once.
      curl_off_t length = -1;
      curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::uint64_t>(length) > t->max_body) {
        t->too_large = true;
        return 0;
      }
      if (length > 0) t->response.body.reserve(static_cast<std::size_t>(length));
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request->keep_going()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

size_t on_body_data(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (t->request->on_data) {
    if (!t->deliver_head()) return 0;
    if (!t->request->on_data(std::string_view(data, n))) {
      t->cancelled = true;
      return 0;
    }
    return n;
  }
  if (n > t->max_body - std::min(t->max_body, t->response.body.size())) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::equals_ignoring_ascii_case(k, name)) return v;
  }
  return std::nullopt;
}

std::string ResponseHead::status_text() const {
  std::string_view r = reason.empty() ? reason_phrase(status) : std::string_view(reason);
  if (r.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(r);
}

void set_json_body(Request& request, const nlohmann::json& body) {
  request.body = body.dump();
  auto it = std::find_if(request.headers.begin(), request.headers.end(),
                         [](const auto& h) { return text::equals_ignoring_ascii_case(h.first, "Content-Type"); });
  if (it == request.headers.end()) {
    request.headers.emplace_back("Content-Type", "application/json");
  } else {
    it->second = "application/json";
  }
}

bool is_valid_method(std::string_view method) {
  if (method.empty()) return false;
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(method.begin(), method.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || kTokenExtra.find(c) != std::string_view::npos;
  });
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

ErrorKind error_kind_of_status(long status) {
  switch (status) {
    case 401:
    case 403: return ErrorKind::unauthorized;
    case 404: return ErrorKind::not_found;
    case 409: return ErrorKind::conflict;
    case 408: return ErrorKind::timeout;
    case 400:
    case 422: return ErrorKind::invalid_input;
    case 429: return ErrorKind::unavailable;
    default: break;
  }
  return status >= 500 && status <= 599 ? ErrorKind::unavailable : ErrorKind::other;
}

Error refusal_error(long status, std::string message) {
  return Error(error_kind_of_status(status), std::move(message)).with_http_status(status);
}

std::size_t configured_max_reply_bytes() {
  const char* value = std::getenv(MAX_REPLY_BYTES_ENV);
  if (value == nullptr) return DEFAULT_MAX_REPLY_BYTES;
  const auto bytes = number::parse_unsigned<std::size_t>(value, number::Plus::refused);
  return bytes && *bytes > 0 ? *bytes : DEFAULT_MAX_REPLY_BYTES;
}

// Every call gets a fresh easy handle: libcurl 7.88 keeps a pointer to the last header of
// a finished transfer in the handle, and a later reply that opens with a folded header line
// reads it after it was freed. Connections, TLS sessions and name lookups are kept in share
// objects instead. This libcurl does not support one connection cache used by concurrent
// threads, so each call leases a share of its own for its whole transfer and gives it back
// after; sequential calls reuse the same share and so the same connection. Only a few shares
// are kept once their calls end, and a thread closes those left unused past the idle limit.
struct Client::Shared {
  using Clock = std::chrono::steady_clock;
  struct Idle {
    CURLSH* share;
    Clock::time_point since;
  };

  const std::size_t kept;
  const std::chrono::milliseconds idle_close;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Idle> idle;  // the most recently given back last
  bool stopping = false;
  workers::Started closer;  // started with the first share given back
  std::atomic<bool> missed{false};  // the last outcome: the peer could not be reached
  std::atomic<std::uint64_t> returns{0};

  struct Lease {
    Shared* owner = nullptr;
    CURLSH* share = nullptr;
    Lease(Shared* o, CURLSH* s) : owner(o), share(s) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (share != nullptr) owner->give_back(share);
    }
  };

  Lease lease() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURLSH* share = idle.back().share;
        idle.pop_back();
        return Lease(this, share);
      }
    }
    CURLSH* share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return Lease(this, share);
  }

  void give_back(CURLSH* share) {
    std::vector<CURLSH*> surplus;
    {
      std::lock_guard lock(mutex);
      idle.push_back({share, Clock::now()});
      while (idle.size() > kept) {
        surplus.push_back(idle.front().share);
        idle.erase(idle.begin());
      }
      if (!idle.empty() && !closer) {
        try {
          closer = workers::start("velk-http-idle", [this] { close_idle(); });
        } catch (const std::exception&) {
          // No thread to spare: the kept ones stay open until the next call ends.
        }
      }
    }
    changed.notify_all();
    // Cleaning a share up closes its connections.
    for (CURLSH* s : surplus) curl_share_cleanup(s);
  }

  void close_idle() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (idle.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto due = idle.front().since + idle_close;
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      std::vector<CURLSH*> expired;
      const auto now = Clock::now();
      while (!idle.empty() && idle.front().since + idle_close <= now) {
        expired.push_back(idle.front().share);
        idle.erase(idle.begin());
      }
      lock.unlock();
      for (CURLSH* s : expired) curl_share_cleanup(s);
      lock.lock();
    }
  }

  Shared(std::size_t kept_shares, std::chrono::milliseconds close_after)
      : kept(kept_shares), idle_close(close_after) {
    global_init();
  }
  ~Shared() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    closer.wait();
    for (const Idle& i : idle) curl_share_cleanup(i.share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>(kKeptIdle, configured_idle_close())) {}

Client::~Client() = default;

Result<Response> Client::send(const Request& request) const { return send(request, nullptr); }

std::uint64_t Client::returns() const { return shared_->returns.load(); }

namespace {
// The cloud time left to the request the calling thread serves.
thread_local std::optional<std::chrono::milliseconds> budget_left;
}  // namespace

RequestBudget::RequestBudget(std::chrono::milliseconds limit) : previous_(budget_left) {
  budget_left = previous_ ? std::min(*previous_, limit) : limit;
}

RequestBudget::~RequestBudget() {
  // What the inner scope spent is spent for the outer one too.
  if (previous_ && budget_left) {
    previous_ = std::min(*previous_, *budget_left);
  }
  budget_left = previous_;
}

bool Client::in_budget(const Request& request) const {
  return options_.within_request_budget && budget_left && !request.timeout && !request.on_data &&
         request.multipart.empty();
}

Result<Response> Client::send(const Request& request, SendFailure* failure) const {
  const bool counted = in_budget(request);
  if (counted && budget_left->count() <= 0) {
    // Refused here, before the network: it says nothing of whether the peer is there.
    if (failure != nullptr) *failure = {FailureKind::timeout, false};
    return make_error(ErrorKind::timeout,
                      "error sending request for url ({}): timed out: the request's time for the cloud ran out",
                      request.url);
  }
  const auto started = std::chrono::steady_clock::now();
  auto outcome = perform(request, failure);
  if (counted) {
    const auto spent = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A call that timed out used the time up, whatever libcurl's clock made of the last moment.
    const bool timed_out = !outcome.ok() && outcome.error().is(ErrorKind::timeout);
    *budget_left = timed_out ? std::chrono::milliseconds(0)
                             : std::max(std::chrono::milliseconds(0), *budget_left - spent);
  }
  // Only what says whether the peer is there: a refusal of our own making (a cancel, a cap)
  // tells nothing about the network.
  if (outcome.ok()) {
    if (shared_->missed.exchange(false)) shared_->returns.fetch_add(1);
  } else if (outcome.error().is(ErrorKind::timeout) || outcome.error().is(ErrorKind::unavailable)) {
    shared_->missed.store(true);
  }
  return outcome;
}

Result<Response> Client::perform(const Request& request, SendFailure* failure) const {
  if (!is_valid_method(request.method)) {
    return make_error(ErrorKind::invalid_input, "invalid HTTP method: \"{}\"", request.method);
  }

  // Declared before the handle so the share goes back only after the handle is gone.
  const Shared::Lease share = shared_->lease();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return make_error("error building HTTP request: out of memory");
  CURL* h = easy.get();

  Transfer t;
  t.handle = h;
  t.request = &request;
  t.max_body = options_.max_reply_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  if (share.share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share.share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes out as given: a "." or ".." segment (an id that encodes to itself) must
  // not be folded into its parent.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options_.connect_timeout).count()));
  const auto low_speed = request.low_speed_time.value_or(options_.low_speed_time);
  if (low_speed.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed.count()));
  }
  std::optional<std::chrono::milliseconds> deadline =
      request.timeout ? request.timeout : request.on_data ? std::nullopt : options_.timeout;
  // An upload may be large: the client's limit, meant for replies, does not cut it short.
  if (!request.timeout && !request.multipart.empty() && deadline) deadline = std::max(*deadline, kUploadLimit);
  // A request's calls share one budget of time spent waiting on the peer; uploads keep their
  // own limit.
  if (in_budget(request)) deadline = deadline ? std::min(*deadline, *budget_left) : *budget_left;
  if (deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline->count()));
  if (options_.keepalive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepalive.count()));
  }

  // Headers: the request's own win over the defaults of the same name.
  curl_slist* raw_list = nullptr;
  auto add_header = [&raw_list](const std::string& name, const std::string& value) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_list = curl_slist_append(raw_list, line.c_str());
  };
  for (const auto& [name, value] : options_.default_headers) {
    if (!find_header(request.headers, name)) add_header(name, value);
  }
  for (const auto& [name, value] : request.headers) add_header(name, value);
  // No "Expect: 100-continue" round trip for larger bodies.
  raw_list = curl_slist_append(raw_list, "Expect:");
  const bool has_content_type = find_header(request.headers, "Content-Type").has_value() ||
                                find_header(options_.default_headers, "Content-Type").has_value();
  if (!has_content_type && request.multipart.empty()) {
    // Keep libcurl from labelling a plain body as a form.
    raw_list = curl_slist_append(raw_list, "Content-Type:");
  }
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  std::vector<std::unique_ptr<SourceReader>> sources;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const std::string& method = request.method;
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.source) {
        if (part.source->size > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()) || !part.source->read) {
          return make_error("error building multipart body: part {} cannot be read", part.name);
        }
        auto& reader = sources.emplace_back(std::make_unique<SourceReader>());
        reader->source = &*part.source;
        curl_mime_data_cb(p, static_cast<curl_off_t>(part.source->size), on_source_read, on_source_seek, nullptr,
                          reader.get());
      } else if (!part.file_path.empty()) {
        if (curl_mime_filedata(p, part.file_path.c_str()) != CURLE_OK) {
          return make_error("error building multipart body: cannot read {}", part.file_path);
        }
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.keep_going) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const auto started = std::chrono::steady_clock::now();
  CURLcode rc;
  {
    // The wait for the peer needs no engine turn; the callbacks above touch no engine state.
    support::turn::Away away;
    rc = curl_easy_perform(h);
  }
  // A part's source refused what it read: nothing of it counts as sent.
  for (const auto& reader : sources) {
    if (reader->failed) return *reader->failed;
  }
  if (t.cancelled) return make_error("request to {} was cancelled", request.url);
  if (t.too_large) {
    if (failure != nullptr) *failure = {FailureKind::too_large, t.head_seen};
    return make_error("error reading reply from url ({}): the reply is larger than the cap of {} ({})",
                      request.url, size_text(t.max_body), MAX_REPLY_BYTES_ENV);
  }
  if (rc != CURLE_OK) {
    FailureKind how = FailureKind::other;
    ErrorKind kind = ErrorKind::other;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        how = FailureKind::timeout;
        kind = ErrorKind::timeout;
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SSL_CONNECT_ERROR:
        how = FailureKind::connect;
        kind = ErrorKind::unavailable;
        break;
      // The peer went away in the middle: the same to a caller as never reaching it.
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE: kind = ErrorKind::unavailable; break;
      default: break;
    }
    if (failure != nullptr) {
      failure->head_received = t.head_seen;
      failure->kind = how;
    }
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // libcurl's own clock can call time a moment before ours reaches the limit.
    constexpr auto kClockSlack = std::chrono::milliseconds(20);
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline &&
        std::chrono::steady_clock::now() - started + kClockSlack >= *deadline) {
      detail = fmt::format("timed out: no whole reply within {} ({})", duration_text(*deadline), detail);
    }
    return make_error(kind, "error sending request for url ({}): {}", request.url, detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  if (request.on_data && !t.deliver_head()) {
    return make_error("request to {} was cancelled", request.url);
  }
  return std::move(t.response);
}

}  // namespace support::http
