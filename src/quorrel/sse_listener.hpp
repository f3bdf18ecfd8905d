// Listener of the cloud's server-event stream, its event buffer and event routing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::repo {
class RepoService;
}

// Keeps the cloud service's server-event stream open while someone is signed in and turns
// its events into engine actions and into values for the front end and the extensions.
namespace quorrel::sse_listener {

using Clock = std::chrono::steady_clock;

// Uploads a project's diffs after the cloud service announced its cSHA.
using UploadDiffs = std::function<support::Status(const std::string& project_id)>;

struct ListenerOptions {
  // An open stream that delivers nothing for this long counts as dead.
  Clock::duration silence_limit = std::chrono::seconds(90);
  // How long one wait for a sign-in lasts before the state is checked again.
  Clock::duration signed_out_poll = std::chrono::seconds(5);
  std::chrono::seconds backoff_start{1};
  std::chrono::seconds backoff_cap{60};
  // Waits between attempts; false when a stop was requested. Default: a wait that ends early
  // when the machine wakes or a cloud call is answered again after calls that got no answer.
  std::function<bool(const std::stop_token&, Clock::duration)> sleep;
  // The monotonic clock of the silence limit and the reconnect gap.
  std::function<Clock::time_point()> now;
  // The clock that goes on while the machine sleeps (CLOCK_BOOTTIME); default: the system's.
  std::function<Clock::duration()> boot_now;
  // A wake: this much more time between two looks at the stream than the looks allow for
  // (the process was stopped), or the boot clock this much ahead of the monotonic one (the
  // machine slept). The stream is then opened anew at once: it may have died meanwhile.
  Clock::duration wake_gap = std::chrono::seconds(15);
  // Bytes that may wait for an event separator; a stream that exceeds it is dropped.
  std::size_t max_buffer_bytes = 16 * 1024 * 1024;
  // Runs the diff upload that a "csha:ready" event asks for.
  UploadDiffs upload;
};

// The JSON value of a "data: " line (a trailing "\r" is ignored), or none when the line is
// not one or its rest is not valid JSON.
std::optional<nlohmann::json> parse_sse_data(std::string_view line);

// Collects the raw bytes of one connection and hands out complete events. An event is
// decoded only once it is complete, so a character split across chunks stays intact.
class EventBuffer {
 public:
  explicit EventBuffer(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  void append(std::string_view chunk);
  // The next complete event as text (invalid UTF-8 replaced), without the empty line that
  // ends it ("\n\n", or "\n\r\n" when lines end in CRLF).
  std::optional<std::string> next_event();
  // True when the bytes left after next_event() ran dry exceed the limit: an event that
  // never ends, which the caller drops with the connection.
  bool over_limit() const { return bytes_.size() > max_bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }
  // Heap bytes the buffer holds, whether in use or not.
  std::size_t held_bytes() const { return bytes_.capacity(); }

 private:
  std::size_t max_bytes_;
  std::string bytes_;
  std::size_t scanned_ = 0;  // bytes known to hold no separator
};

// Handlers of one stream connection.
struct StreamHandlers {
  // Runs once the reply is known to be a success, before any chunk.
  std::function<void()> on_open;
  // Each chunk of the body; false ends the stream.
  std::function<bool(std::string_view)> on_chunk;
  // Asked while the stream is open and while it connects; false ends it.
  std::function<bool()> keep_going;
};

// How an opened stream ended: the transport error that cut it, or none when the body ended
// or a handler ended it.
struct StreamEnd {
  std::optional<support::Error> error;
};

// Opens the event stream with the held access token and reads it until it ends. An error
// means it never opened: "Not authenticated" without tokens, the transport error, or
// "SSE connection failed: {status}" for a reply other than 2xx.
support::Result<StreamEnd> connect_sse(services::api::ApiService& api,
                                       const StreamHandlers& handlers);

// Stores the announced cSHA for the project of the event's origin and starts its upload.
void handle_csha_ready(const services::repo::RepoService& repo, const nlohmann::json& message,
                       const UploadDiffs& upload);

// After a reconnect that followed a loss: puts every project's cSHA in doubt and starts, off the
// calling thread, the upload of each synced one, which asks the cloud for its cSHA first.
void recheck_commits(const services::repo::RepoService& repo, const UploadDiffs& upload);

// The namespace of an event type: the text before the first ":" when it is non-empty,
// something follows the ":", and it is made of letters and digits of any script, "-" and "_".
std::optional<std::string> sse_namespace(std::string_view type);

// Routes one parsed value: "csha:ready" is handled here, namespaced types go to the
// extension channel, the listed front-end types to the sync channel, the rest is dropped.
void route_event(const nlohmann::json& value, const services::repo::RepoService& repo,
                 const support::Broadcast<nlohmann::json>& sync_tx,
                 const support::Broadcast<nlohmann::json>& extension_tx, const UploadDiffs& upload);

// The listener's loop; returns only once a stop is requested. Run it with Runtime::spawn.
void start_sse_listener(std::shared_ptr<services::api::ApiService> api,
                        std::shared_ptr<services::repo::RepoService> repo,
                        support::Broadcast<nlohmann::json> extension_tx,
                        support::Broadcast<nlohmann::json> sync_tx, ListenerOptions options,
                        std::stop_token stop);

}  // namespace quorrel::sse_listener
