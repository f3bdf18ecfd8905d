// Cloud event stream listener: event framing, reconnect with backoff, routing of events.
#include "quorrel/sse_listener.hpp"

#include <locale.h>
#include <time.h>
#include <spdlog/spdlog.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/utf8.hpp"

namespace quorrel::sse_listener {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// The types that reach the front end through the sync channel.
constexpr std::array<std::string_view, 11> kFrontEndTypes = {
    "lock.acquired",     "lock.released",    "intent.created",   "intent.updated",
    "intent.deleted",    "feature.created",  "feature.updated",  "feature.deleted",
    "decision.recorded", "decision.updated", "decision.deleted",
};

bool is_front_end_type(std::string_view type) {
  return std::find(kFrontEndTypes.begin(), kFrontEndTypes.end(), type) != kFrontEndTypes.end();
}

// Seconds as the log lines show them: "90", or "0.3" for an injected limit.
double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration boot_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Tells a wake from the two clocks, between one look and the next.
class WakeWatch {
 public:
  explicit WakeWatch(const ListenerOptions& options) : options_(options) { look(); }
  // Starts counting from now: what happened before (handling an event) was no sleep.
  void look() {
    mono_ = options_.now();
    boot_ = options_.boot_now();
  }
  // True when the machine slept, or the process stood still, since the last look.
  bool woke() {
    const auto mono = options_.now();
    const auto boot = options_.boot_now();
    const auto mono_gap = mono - mono_;
    const auto boot_gap = boot - boot_;
    mono_ = mono;
    boot_ = boot;
    const bool slept = mono_gap >= options_.wake_gap || boot_gap - mono_gap >= options_.wake_gap;
    if (!slept) quiet_ += mono_gap;
    return slept;
  }
  // The time awake since the last activity: a wake is never the stream's silence, whichever
  // look it falls between.
  Clock::duration quiet() const { return quiet_; }
  void heard() { quiet_ = {}; }

 private:
  const ListenerOptions& options_;
  Clock::time_point mono_;
  Clock::duration boot_{};
  Clock::duration quiet_{};
};

// The back-off wait, looked at once a second: a wake, or a cloud call answered again after
// calls that got none (since `returns` was read, before the failed attempt), ends it early, so
// the stream is back soon after the network.
bool wait_for_retry(const services::api::ApiService& api, const ListenerOptions& options,
                    const std::stop_token& stop, Clock::duration wait, std::uint64_t returns) {
  WakeWatch watch(options);
  const auto until = options.now() + wait;
  for (;;) {
    const auto now = options.now();
    if (now >= until) return true;
    if (!runtime::sleep_for(stop, std::min<Clock::duration>(std::chrono::seconds(1), until - now))) return false;
    if (api.client().returns() != returns) {
      spdlog::info("SSE: The cloud answers again — reconnecting now");
      return true;
    }
    if (watch.woke()) {
      spdlog::info("SSE: Woke up — reconnecting now");
      return true;
    }
  }
}

}  // namespace

std::optional<json> parse_sse_data(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kPrefix = "data: ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  auto value = support::json::parse(line.substr(kPrefix.size()));
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// ---- receive buffer ------------------------------------------------------------------------

namespace {
constexpr std::size_t kKeptRoom = 64 * 1024;
}  // namespace

void EventBuffer::append(std::string_view chunk) { bytes_.append(chunk); }

std::optional<std::string> EventBuffer::next_event() {
  // An event ends at an empty line: a line feed followed by "\n" or by "\r\n".
  std::size_t pos = scanned_;
  while ((pos = bytes_.find('\n', pos)) != std::string::npos) {
    std::size_t separator = 0;
    if (pos + 1 < bytes_.size() && bytes_[pos + 1] == '\n') {
      separator = 2;
    } else if (pos + 2 < bytes_.size() && bytes_[pos + 1] == '\r' && bytes_[pos + 2] == '\n') {
      separator = 3;
    } else if (pos + 1 == bytes_.size() || (pos + 2 == bytes_.size() && bytes_[pos + 1] == '\r')) {
      // The rest may complete a separator: the search resumes here.
      scanned_ = pos;
      return std::nullopt;
    }
    if (separator != 0) {
      std::string event = support::utf8::lossy(std::string_view(bytes_).substr(0, pos));
      bytes_.erase(0, pos + separator);
      // The stream stays open for the whole sign-in: room a large event needed goes back.
      if (bytes_.capacity() > kKeptRoom && bytes_.size() < bytes_.capacity() / 4) {
        std::string(bytes_).swap(bytes_);
      }
      scanned_ = 0;
      return event;
    }
    ++pos;
  }
  // No line feed here can begin a separator any more. Only what comes next is searched: a
  // large event arrives in many small chunks.
  scanned_ = bytes_.size();
  return std::nullopt;
}

// ---- connection ----------------------------------------------------------------------------

Result<StreamEnd> connect_sse(services::api::ApiService& api, const StreamHandlers& handlers) {
  const auto tokens = api.get_tokens();
  if (!tokens) return Error("Not authenticated");

  support::http::Request request =
      services::api::api_request(api.base_url(), "GET", "/sse/events", tokens->access.token);
  spdlog::info("SSE: Connecting to {}", request.url);
  request.headers.emplace_back("Accept", "text/event-stream");
  request.headers.emplace_back("Cache-Control", "no-cache");
  // The listener's own silence limit replaces the client's low-speed limit.
  request.low_speed_time = std::chrono::seconds(0);

  std::optional<support::http::ResponseHead> refused;
  bool opened = false;
  request.on_head = [&](const support::http::ResponseHead& head) {
    if (!head.is_success()) {
      refused = head;
      return false;
    }
    opened = true;
    spdlog::info("SSE: Connected successfully");
    if (handlers.on_open) handlers.on_open();
    return true;
  };
  request.on_data = [&](std::string_view chunk) {
    return handlers.on_chunk ? handlers.on_chunk(chunk) : true;
  };
  request.keep_going = handlers.keep_going;

  auto sent = api.client().send(request);
  if (refused) {
    return support::http::refusal_error(refused->status, "SSE connection failed: " + refused->status_text());
  }
  if (!opened) {
    if (!sent.ok()) return sent.error();
    return support::http::refusal_error(sent->status, "SSE connection failed: " + sent->status_text());
  }
  StreamEnd end;
  if (!sent.ok()) end.error = sent.error();
  return end;
}

// ---- events --------------------------------------------------------------------------------

void handle_csha_ready(const services::repo::RepoService& repo, const json& message,
                       const UploadDiffs& upload) {
  std::string origin;
  if (auto it = message.find("origin"); it != message.end() && it->is_string()) {
    origin = it->get<std::string>();
  }
  const auto csha = message.find("cSHA");
  std::optional<std::string> sha;
  if (csha != message.end() && csha->is_object()) {
    if (auto it = csha->find("sha"); it != csha->end() && it->is_string()) {
      sha = it->get<std::string>();
    }
  }
  if (!sha) {
    spdlog::warn("SSE: csha:ready event missing sha field: {}",
                 csha != message.end() ? csha->dump() : std::string("null"));
    return;
  }
  spdlog::info("SSE: Received csha:ready for {} → {}", origin, *sha);

  // Without an origin the event names no repository, not the projects that have no remote.
  auto project = origin.empty() ? std::nullopt : repo.get_project_by_origin(origin);
  if (!project) {
    spdlog::info("SSE: No active project for origin {} — ignoring csha:ready", origin);
    return;
  }
  if (auto stored = repo.store_csha(project->id, *sha); !stored.ok()) {
    spdlog::warn("SSE: Failed to store cSHA for project {}: {}", project->id,
                 stored.error().message());
    return;
  }
  support::Status uploaded =
      upload ? upload(project->id) : support::Status(Error("Diff service not available"));
  if (!uploaded.ok()) {
    spdlog::warn("SSE: Failed to upload diffs after csha:ready: {}", uploaded.error().message());
    return;
  }
  spdlog::info("SSE: Diff upload triggered for project {} after csha:ready", project->id);
}

namespace {

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // glibc's C.UTF-8 carries the Unicode letter and digit classes.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace

std::optional<std::string> sse_namespace(std::string_view type) {
  const auto colon = type.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == type.size()) {
    return std::nullopt;
  }
  const std::string_view ns = type.substr(0, colon);
  for (std::size_t i = 0; i < ns.size();) {
    if (ns[i] == '-' || ns[i] == '_') {
      ++i;
      continue;
    }
    const std::size_t length = support::utf8::sequence_length(ns, i);
    if (length == 0 || !is_alphanumeric(support::utf8::decode_at(ns, i, length))) return std::nullopt;
    i += length;
  }
  return std::string(ns);
}

void route_event(const json& value, const services::repo::RepoService& repo,
                 const support::Broadcast<json>& sync_tx,
                 const support::Broadcast<json>& extension_tx, const UploadDiffs& upload) {
  if (!value.is_object()) return;
  const auto message = value.find("message");
  if (message == value.end() || !message->is_object()) return;
  std::string type;
  if (auto it = message->find("type"); it != message->end() && it->is_string()) {
    type = it->get<std::string>();
  }

  if (type == "csha:ready") {
    handle_csha_ready(repo, *message, upload);
    return;
  }
  const auto ns = sse_namespace(type);
  if (ns && *ns != "sse") {
    if (extension_tx.send(*message) == 0) {
      spdlog::warn("SSE: Failed to broadcast {} event: {} (no receivers?)", type, "no subscriber");
    }
    return;
  }
  if (!is_front_end_type(type)) return;
  spdlog::info("SSE: Received {} event, forwarding to UI", type);
  sync_tx.send(*message);
}

// ---- the loop ------------------------------------------------------------------------------

void recheck_commits(const services::repo::RepoService& repo, const UploadDiffs& upload) {
  // A "csha:ready" sent while the stream was down is lost: every synced project asks for its
  // cSHA again with its next upload, which starts now, off the stream's thread.
  for (const auto& id : repo.doubt_commits()) {
    if (!upload) break;
    try {
      repo.run_in_background("csha_recheck", [upload, id] {
        if (auto sent = upload(id); !sent.ok()) {
          spdlog::warn("SSE: Upload after the reconnect failed for project {}: {}", id, sent.error().message());
        }
      });
    } catch (const std::system_error& e) {
      spdlog::warn("SSE: No thread for the upload of project {} after the reconnect: {}", id, e.what());
    }
  }
}

namespace {

// Why the listener itself ended a stream.
enum class Ending { none, stopped, sign_in_changed, silence, overflow, wake, cloud_back };

}  // namespace

void start_sse_listener(std::shared_ptr<services::api::ApiService> api,
                        std::shared_ptr<services::repo::RepoService> repo,
                        support::Broadcast<json> extension_tx, support::Broadcast<json> sync_tx,
                        ListenerOptions options, std::stop_token stop) {
  if (!options.now) options.now = [] { return Clock::now(); };
  if (!options.boot_now) options.boot_now = boot_clock;
  // The cloud's returns counted before the last attempt.
  std::uint64_t returns_seen = api->client().returns();
  if (!options.sleep) {
    options.sleep = [api, &options, &returns_seen](const std::stop_token& s, Clock::duration wait) {
      return wait_for_retry(*api, options, s, wait, returns_seen);
    };
  }
  const std::uint64_t backoff_start = std::max<std::uint64_t>(options.backoff_start.count(), 1);
  const std::uint64_t backoff_cap =
      std::max<std::uint64_t>(options.backoff_cap.count(), backoff_start);

  std::uint64_t backoff = backoff_start;
  std::uint32_t unauthorized = 0;
  std::optional<Clock::time_point> lost_at;

  while (!stop.stop_requested()) {
    // Read together: a connection opened for this sign-in ends only when the sign-in changes.
    // Named, not a structured binding: the lambdas below capture it, which clang before 16
    // refuses for a binding.
    const auto sign_in = api->sign_in_state();
    const std::uint64_t generation = sign_in.generation;
    const auto work = services::api::WorkSession::here(api);
    if (!sign_in.signed_in) {
      api->wait_for_sign_in_change(generation, stop, options.signed_out_poll);
      continue;
    }

    if (unauthorized > 0) {
      spdlog::info("SSE: Refreshing token before reconnect (401 count: {})", unauthorized);
      if (auto refreshed = api->refresh_token(); !refreshed.ok()) {
        spdlog::warn("SSE: Token refresh failed: {} (will retry on next cycle)",
                     refreshed.error().message());
      } else {
        spdlog::info("SSE: Token refreshed successfully");
        if (auto saved = api->save_auth(); !saved.ok()) {
          spdlog::warn("SSE: Failed to save refreshed tokens: {}", saved.error().message());
        }
      }
      if (stop.stop_requested()) return;
    }

    Ending ending = Ending::none;
    EventBuffer buffer(options.max_buffer_bytes);
    // Silence counts from here while connecting and from the end of the last handling after.
    WakeWatch wake(options);
    bool opened = false;

    StreamHandlers handlers;
    handlers.on_open = [&] {
      // A wake from here on is one this connection may not have survived.
      wake.look();
      opened = true;
      backoff = backoff_start;
      spdlog::info("SSE: Connected, listening for events");
      unauthorized = 0;
      if (lost_at) {
        const double gap = seconds_of(options.now() - *lost_at);
        spdlog::info("[metric] sse:reconnect:gap_seconds value={:.3f}", gap);
        lost_at.reset();
        recheck_commits(*repo, options.upload);
        sync_tx.send(json{{"type", "intent.resync"}, {"origin", ""}});
        extension_tx.send(json{{"type", "sse:resync"}});
      }
      wake.heard();
    };
    handlers.on_chunk = [&](std::string_view chunk) {
      // Bytes that waited in the socket while the machine slept say nothing of the stream now.
      const bool woke = wake.woke();
      bool handled = false;
      buffer.append(chunk);
      while (auto event = buffer.next_event()) {
        // Each value is handled to the end before the next line is read.
        const std::string_view text = *event;
        support::lines::Reader lines(text);
        while (const auto line = lines.next()) {
          if (auto value = parse_sse_data(*line)) {
            // An event of the session this connection was opened for acts only in it.
            if (!work.current()) {
              ending = Ending::sign_in_changed;
              return false;
            }
            const services::api::WorkSession::Scope bound(work);
            route_event(*value, *repo, sync_tx, extension_tx, options.upload);
            handled = true;
          }
        }
        if (stop.stop_requested()) {
          ending = Ending::stopped;
          return false;
        }
      }
      if (buffer.over_limit()) {
        spdlog::warn("SSE: Event larger than {} bytes without a separator — reconnecting",
                     buffer.max_bytes());
        ending = Ending::overflow;
        return false;
      }
      if (woke) {
        ending = Ending::wake;
        return false;
      }
      wake.heard();
      // The time spent handling (an upload) was no sleep.
      if (handled) wake.look();
      return true;
    };
    handlers.keep_going = [&] {
      if (stop.stop_requested()) {
        ending = Ending::stopped;
        return false;
      }
      if (api->sign_in_generation() != generation) {
        ending = Ending::sign_in_changed;
        return false;
      }
      if (wake.woke()) {
        ending = Ending::wake;
        return false;
      }
      // An attempt still waiting for its answer when the cloud answers other calls again is
      // stuck on a connection that died with the network: a new one gets through now.
      if (!opened && api->client().returns() != returns_seen) {
        ending = Ending::cloud_back;
        return false;
      }
      if (wake.quiet() >= options.silence_limit) {
        ending = Ending::silence;
        return false;
      }
      return true;
    };

    returns_seen = api->client().returns();
    auto connected = connect_sse(*api, handlers);
    if (stop.stop_requested()) return;

    if (!connected.ok()) {
      Error error = connected.error();
      if (ending == Ending::silence) {
        error = support::make_error("no reply within {}s", seconds_of(options.silence_limit));
      } else if (ending == Ending::wake) {
        error = Error("woke up while connecting");
      } else if (ending == Ending::cloud_back) {
        error = Error("the cloud answers other calls again; trying anew");
      } else if (ending == Ending::sign_in_changed) {
        error = Error("the sign-in changed while connecting");
      }
      spdlog::warn("SSE: Connection failed: {}", error.message());
      // A 401 only: a 403 is no expired token, and other texts may hold "401" anywhere (a port).
      if (error.http_status() == 401) ++unauthorized;
      if (!lost_at) lost_at = options.now();
    } else {
      switch (ending) {
        case Ending::silence:
          spdlog::warn("SSE: No data within {}s (heartbeat missed) — reconnecting",
                       seconds_of(options.silence_limit));
          break;
        case Ending::sign_in_changed:
          spdlog::info("SSE: Sign-in changed, closing the stream");
          break;
        case Ending::wake:
          spdlog::info("SSE: Woke up — the stream may have died meanwhile; reconnecting now");
          break;
        case Ending::none:
          if (connected->error) spdlog::warn("SSE: Stream error: {}", connected->error->message());
          break;
        case Ending::overflow:
        case Ending::stopped:
        case Ending::cloud_back:
          break;
      }
      spdlog::info("SSE: Connection closed, notifying extensions");
      extension_tx.send(json{{"type", "sse:disconnected"}});
      lost_at = options.now();
    }

    // After a wake, or with the cloud back, the stream is tried again at once, with the
    // back-off from its start.
    if (ending == Ending::wake || ending == Ending::cloud_back) {
      backoff = backoff_start;
      continue;
    }
    if (!options.sleep(stop, std::chrono::seconds(backoff))) return;
    backoff = std::min(backoff * 2, backoff_cap);
  }
}

}  // namespace quorrel::sse_listener
