// Delivery of bridge messages to editors and to the extensions of a domain.
#include "bridge/delivery.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "bridge/enrich.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/stream_buffer.hpp"
#include "extension/request_tracker.hpp"
#include "extension/router.hpp"
#include "extension/stream_manager.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "tovik/ipc_server.hpp"

namespace bridge::delivery {

using nlohmann::json;
using process_manager::ProcessManager;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;
using support::json::member;
using support::json::text_member;
using support::console::err_line;

// Each id once, in first-seen order: one delivery to an extension already reaches every
// connection of it.
std::vector<std::string> unique_ids(const std::vector<std::string>& ids) {
  // Carries a message to editors over the socket, and to extensions over the socket, a child's
  // standard input or a request stream. For extensions the socket is tried first; the router's
  // list then decides which streams and child processes are used. send_message_to_extensions_only
  // also records requests in the tracker and enriches the message before sending, while
  // route_to_extensions enriches only when it falls back to child processes. Both report failure
  // when nobody took the message. Ids are reduced to one each before socket sends, so ["b", "a",
  // "b"] is served as "b", then "a".
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// Writes text and a line feed to a child's standard input. A child that has gone must not
// take this process down with SIGPIPE.
Status write_line_to_pipe(int fd, const std::string& text) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  // A write to a pipe without a reader raises SIGPIPE in the writing thread, so blocking it for
  // this thread is enough; other threads keep their masks.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const std::string line = text + "\n";
  std::size_t off = 0;
  int err = 0;
  // A pipe may take only part of the line. Of 10 bytes with 6 accepted, off becomes 6 and the next
  // turn writes the remaining 4.
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same piece is tried
      // again.
      if (errno == EINTR) continue;
      // Kept aside because the signal calls below may change errno.
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (err == EPIPE) {
    const timespec zero{0, 0};
    // The blocked SIGPIPE is still pending and would strike as soon as the old mask returns, so it
    // is consumed first. The zero timeout keeps this from waiting if none is pending.
    sigtimedwait(&block, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return Error(std::strerror(err));
  return {};
}

Status route_to_tovik_clients(const json& message, ProcessManager& pm) {
  auto server = pm.ipc_server.lock();
  if (!*server) return {};

  std::vector<std::string> targets;
  // A usable targets list wins over quv. Entries that are not strings are skipped, and a list left
  // empty by that falls back to quv.
  if (const json* t = member(message, "targets"); t != nullptr && t->is_array()) {
    for (const auto& e : *t)
      if (e.is_string()) targets.push_back(e.get<std::string>());
  }
  if (targets.empty()) {
    const std::string quv = text_member(message, "quv").value_or("");
    if (quv == "*") {
      targets = (*server)->get_all_client_ids();
    } else if (!quv.empty() && quv != "0") {
      targets.push_back(quv);
    }
  }
  for (const auto& target : targets) {
    // Each editor gets a copy carrying its own id: targets ["3", "8"] produce two texts, with quv
    // "3" and quv "8".
    json copy = message;
    if (copy.is_object()) copy["quv"] = target;
    std::string text;
    try {
      text = copy.dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize message for Tovik: {}", e.what());
    }
    // The first failure ends the call, so targets later in the list are not tried.
    if (auto st = (*server)->route_to_tovik_quv(target, text); !st)
      return make_error("Failed to route to Tovik (quv={}): {}", target, st.error().message());
  }
  return {};
}

namespace {

Status write_to_request_stream(const std::string& extension_id, const json& message, ProcessManager& pm) {
  auto manager = pm.stream_manager.lock();
  if (!*manager) return Error("Stream manager not initialized");
  // Asked for before every write, so callers need not know whether the extension has streams yet.
  VELK_TRY((*manager)->allocate_streams(extension_id));
  auto pair = (*manager)->get_streams(extension_id);
  if (!pair) return Error("Failed to get streams after allocation");
  // Taken while the stream manager's lock is still held. Code that needs both must keep this
  // order, or two threads could block each other.
  std::lock_guard lock(pair->request->mutex);
  if (auto id = pair->request->buffer.write(message); !id)
    return make_error("Failed to write to stream: {}", id.error().message());
  return {};
}

}  // namespace

Status route_via_stream(const std::string& extension_id, std::string_view text,
                        ProcessManager& pm) {
  auto parsed = support::json::parse(text);
  if (!parsed.ok()) return make_error("Failed to parse message as JSON: {}", parsed.error().message());
  return write_to_request_stream(extension_id, parsed.value(), pm);
}

Status send_message_to_extensions_only(std::string_view text, ProcessManager& pm) {
  auto parsed = support::json::parse(text);
  if (!parsed.ok()) return make_error("Failed to parse message JSON: {}", parsed.error().message());
  return send_message_to_extensions_only(parsed.value(), text, pm);
}

// Works in stages: find the listed extensions and track the request, enrich a copy, try the
// socket, then use streams or pipes. Each stage can end the call early.
Status send_message_to_extensions_only(const json& message, std::string_view text, ProcessManager& pm) {
  // A message without a text domain is looked up under "*".
  const std::string domain = text_member(message, "domain").value_or("*");

  std::vector<std::string> extensions;
  {
    auto router = pm.router.lock();
    if (!router->has_value()) return Error("Router not initialized");
    extensions = (*router)->get_extensions_for_domain(domain).value_or(std::vector<std::string>{});
    const std::optional<std::string> msg_id = text_member(message, "_msgId");
    // Only a message with flow "req" and a text _msgId is tracked, once per listed extension. This
    // comes before any sending, so a quick reply cannot arrive ahead of its entry. The tracker
    // lock is taken inside the router lock.
    if (msg_id && text_member(message, "flow") == "req" && !extensions.empty()) {
      auto tracker = pm.request_tracker.lock();
      for (const auto& ext : extensions) tracker->register_request(*msg_id, ext);
    }
  }

  // Only an object can be enriched; anything else goes on as it came.
  std::optional<json> enriched_value;
  Result<std::string> enriched = std::string(text);
  if (message.is_object()) {
    // Enrichment changes the value in place, so it works on a copy and the caller's message stays
    // as it was.
    enriched_value = message;
    VELK_TRY(enrich::enrich_message_value(*enriched_value, pm));
    try {
      enriched = enriched_value->dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize enriched message: {}", e.what());
    }
  }

  bool delivered = false;
  std::optional<Error> last_failure;
  {
    auto server = pm.ipc_server.lock();
    if (*server) {
      const auto ids = unique_ids((*server)->get_extension_ids_for_domain(domain));
      // Starts false when no socket extension serves the domain, so the code goes on to the
      // router's list instead of returning success for nothing.
      bool all_ok = !ids.empty();
      for (const auto& id : ids) {
        if (auto st = (*server)->route_to_extension(id, *enriched); st) {
          delivered = true;
        } else {
          err_line("Failed to route to socket extension {}: {}", id, st.error().message());
          last_failure = st.error();
          all_ok = false;
        }
      }
      // Returns only if every socket extension took the message; a single failure leads on to the
      // paths below.
      if (all_ok) return {};
    }
  }

  // Measured in bytes after enrichment: 65535 still goes directly, 65536 goes through the streams.
  if (enriched->size() > STREAM_THRESHOLD) {
    for (const auto& ext : extensions) {
      VELK_TRY(write_to_request_stream(ext, enriched_value ? *enriched_value : message, pm));
      delivered = true;
    }
    const json msg_id = text_member(message, "_msgId") ? json(*text_member(message, "_msgId"))
                                                         : json(nullptr);
    // The ordered type keeps the keys as inserted. The note carries no content, only that a
    // message waits in the stream; _msgId is null if the message had none.
    nlohmann::ordered_json note;
    note["_msgId"] = msg_id;
    note["_streamNotification"] = true;
    note["domain"] = domain;
    std::string note_text;
    try {
      note_text = note.dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize notification: {}", e.what());
    }
    // The notes go out after the stream writes, so a child that reacts at once finds its message
    // there.
    auto processes = pm.processes.lock();
    std::set<std::string> served;
    for (const auto& p : *processes) {
      if (std::find(extensions.begin(), extensions.end(), p.id) == extensions.end()) continue;
      if (p.stdin_fd < 0 || !served.insert(p.id).second) continue;
      if (auto st = write_line_to_pipe(p.stdin_fd, note_text); !st)
        return make_error("Failed to write notification to {}: {}", p.id, st.error().message());
      delivered = true;
    }
  } else {
    auto processes = pm.processes.lock();
    std::set<std::string> served;
    for (const auto& p : *processes) {
      if (std::find(extensions.begin(), extensions.end(), p.id) == extensions.end()) continue;
      // One process per id is served, and one without an open pipe does not use up the id.
      if (p.stdin_fd < 0 || !served.insert(p.id).second) continue;
      if (auto st = write_line_to_pipe(p.stdin_fd, *enriched); !st)
        return make_error("Failed to write to process {}: {}", p.id, st.error().message());
      delivered = true;
    }
  }

  // A message that reached nobody is a failure, not a success with nothing delivered.
  if (!delivered) {
    // A send that was tried and failed explains more than the general text about missing
    // subscribers.
    if (last_failure) return *last_failure;
    return make_error("No extensions subscribe to domain '{}'", domain);
  }
  return {};
}

Status route_to_extensions(const std::string& domain, const std::string& text,
                           ProcessManager& pm) {
  std::optional<Error> last_failure;
  {
    auto server = pm.ipc_server.lock();
    if (*server) {
      bool any_ok = false;
      // Socket extensions get the text exactly as it came in; only the fallback below enriches it.
      for (const auto& id : unique_ids((*server)->get_extension_ids_for_domain(domain))) {
        if (auto st = (*server)->route_to_extension(id, text); st) {
          any_ok = true;
        } else {
          err_line("Failed to route to socket extension {}: {}", id, st.error().message());
          last_failure = st.error();
        }
      }
      // One socket extension that took the message is enough here, unlike in
      // send_message_to_extensions_only, where all of them must.
      if (any_ok) return {};
    }
  }
  std::vector<std::string> listed;
  {
    auto router = pm.router.lock();
    if (!router->has_value()) return Error("Router not initialized");
    listed = (*router)->get_extensions_for_domain(domain).value_or(std::vector<std::string>{});
  }
  if (listed.empty()) return make_error("No extensions subscribe to domain '{}'", domain);
  // Done after the router lock is released and only once somebody is listed to receive the result.
  auto again = enrich::enrich_message(text, pm);
  if (!again) return again.error();

  bool delivered = false;
  {
    auto processes = pm.processes.lock();
    for (const auto& p : *processes) {
      // No record of served ids is kept, so several processes with the same listed id each get the
      // line.
      if (std::find(listed.begin(), listed.end(), p.id) == listed.end() || p.stdin_fd < 0)
        continue;
      if (auto st = write_line_to_pipe(p.stdin_fd, *again); !st)
        return make_error("Failed to write to extension {}: {}", p.id, st.error().message());
      delivered = true;
    }
  }
  // Listed but reached by no connection: the requester would otherwise wait for nothing.
  if (!delivered) {
    if (last_failure) return *last_failure;
    return make_error("No extensions subscribe to domain '{}'", domain);
  }
  return {};
}

}  // namespace bridge::delivery
