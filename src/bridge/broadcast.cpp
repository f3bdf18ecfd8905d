// Messages to every interested client that are not replies to that client.
#include "bridge/broadcast.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/delivery.hpp"
#include "bridge/process_manager.hpp"
#include "extension/router.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/state.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "tovik/ipc_server.hpp"

namespace bridge::broadcast {

using nlohmann::json;
using process_manager::ProcessManager;
using support::Status;
using support::json::member;
using delivery::unique_ids;
using delivery::write_line_to_pipe;
using support::console::err_line;

namespace {

// Builds JSON envelopes and pushes them to socket extensions, to managed child processes through
// their standard input, and to editors. Most broadcasts go through deliver, which serves these
// groups in that order; broadcast_to_tovik serves editors alone and broadcast_extension_ready
// leaves editors out. Delivery is best effort: a receiver that reports a failure does not stop the
// others, and the returned status is success even then. The bridge's locks are taken one after
// another, not nested, so the sign-in snapshot is complete before any sending starts.
bool is_true(const json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

}  // namespace

// The engine mutex is held until the return, so a configured source runs under it.
json auth_snapshot(ProcessManager& pm) {
  const ProcessManager::AuthSource& source = pm.auth_source;
  // The signed-out answer, which also stands when there is no engine. All three keys are present
  // whatever happens below.
  json snap = {{"authenticated", false}, {"tokens", nullptr}, {"user", nullptr}};
  auto engine = pm.quorrel_state.lock();
  if (*engine && source) {
    json got = source(**engine);
    // An answer that is not an object leaves the signed-out defaults. From {"authenticated": 1,
    // "user": {"id": 7}} the user is kept, but authenticated is false because only a JSON true
    // counts, and tokens stays null.
    if (got.is_object()) {
      snap["authenticated"] = is_true(member(got, "authenticated"));
      if (const json* u = member(got, "user")) snap["user"] = *u;
      if (const json* t = member(got, "tokens")) snap["tokens"] = *t;
    }
  } else if (*engine && (*engine)->api) {
    // The cloud client's own sign-in, unless the bridge was given another source.
    snap["authenticated"] = (*engine)->api->is_authenticated();
    // A missing user or token set becomes JSON null, so receivers find the key either way.
    snap["user"] = (*engine)->get_user().value_or(json(nullptr));
    snap["tokens"] = (*engine)->get_tokens().value_or(json(nullptr));
  }
  return snap;
}

namespace {

// Socket extensions of the domain, then managed processes the router lists, then editors.
void deliver(ProcessManager& pm, const std::string& domain, const std::string& label,
             json envelope) {
  // Extensions share one text addressed to "*", so it is serialized once; the editors further down
  // each need their own.
  envelope["quv"] = "*";
  const std::string text = envelope.dump();
  {
    auto server = pm.ipc_server.lock();
    if (*server) {
      for (const auto& id : unique_ids((*server)->get_extension_ids_for_domain(domain))) {
        if (auto st = (*server)->route_to_extension(id, text); !st)
          err_line("Failed to broadcast {} to socket extension {}: {}", label, id,
                   st.error().message());
      }
    }
  }
  // The ids are copied out so that the router lock is free again before any pipe is written.
  std::vector<std::string> listed;
  {
    auto router = pm.router.lock();
    if (router->has_value())
      listed = (*router)->get_extensions_for_domain(domain).value_or(std::vector<std::string>{});
  }
  if (!listed.empty()) {
    auto processes = pm.processes.lock();
    std::set<std::string> served;
    for (const auto& p : *processes) {
      if (std::find(listed.begin(), listed.end(), p.id) == listed.end()) continue;
      // The descriptor is tested before the id is recorded, so a process without an open pipe does
      // not use up its id. With two processes "a" on descriptors -1 and 7, the first is passed
      // over and the second gets the message; a third "a" would get nothing.
      if (p.stdin_fd < 0 || !served.insert(p.id).second) continue;
      if (auto st = write_line_to_pipe(p.stdin_fd, text); !st)
        err_line("Failed to broadcast {} to extension {}: {}", label, p.id, st.error().message());
    }
  }
  auto server = pm.ipc_server.lock();
  if (*server) {
    for (const auto& id : (*server)->get_all_client_ids()) {
      // Each editor sees its own id in quv, which is why the envelope is serialized again on every
      // turn.
      envelope["quv"] = id;
      if (auto st = (*server)->route_to_tovik_quv(id, envelope.dump()); !st)
        err_line("Failed to broadcast {} to Tovik client {}: {}", label, id, st.error().message());
    }
  }
}

}  // namespace

Status broadcast_auth_info(ProcessManager& pm) {
  // During shutdown nothing is sent and the call still succeeds.
  if (pm.shutting_down.load()) return {};
  json data = auth_snapshot(pm);
  deliver(pm, "auth", "auth",
          {{"action", "info"}, {"data", std::move(data)}, {"domain", "auth"}, {"flow", "brdc"}});
  return {};
}

Status broadcast_to_tovik(ProcessManager& pm, const std::string& domain, const std::string& action,
                          const json& data) {
  auto server = pm.ipc_server.lock();
  if (!*server) return {};
  // The null _msgId ties the message to no request.
  json envelope = {{"_msgId", nullptr}, {"action", action}, {"data", data}, {"domain", domain}};
  // The server lock is held through the whole loop, so the client list and the sends belong to the
  // same server.
  for (const auto& id : (*server)->get_all_client_ids()) {
    envelope["quv"] = id;
    if (auto st = (*server)->route_to_tovik_quv(id, envelope.dump()); !st)
      err_line("Failed to broadcast {}:{} to {}: {}", domain, action, id, st.error().message());
  }
  return {};
}

Status broadcast_head_changed(ProcessManager& pm, const std::string& origin,
                              const std::string& old_sha, const std::string& new_sha,
                              const std::string& workspace_root, const std::string& reason) {
  // The second text only names the message in error lines; receivers are chosen by the domain
  // "repo".
  deliver(pm, "repo", "head-changed",
          {{"action", "head-changed"},
           {"data",
            {{"newSha", new_sha},
             {"oldSha", old_sha},
             {"origin", origin},
             {"reason", reason},
             {"workspaceRoot", workspace_root}}},
           {"domain", "repo"},
           {"flow", "brdc"}});
  return {};
}

Status announce_watch_limit(ProcessManager& pm, const AppHandle& app, const json& data) {
  if (pm.shutting_down.load()) return {};
  // The front end is told first, and emit_quietly absorbs its exceptions so that the broadcast
  // still follows.
  app.emit_quietly("quorrel:watch:limit", data);
  deliver(pm, "repo", "watch-limit",
          {{"action", "watch-limit"}, {"data", data}, {"domain", "repo"}, {"flow", "brdc"}});
  return {};
}

// Does not use deliver: every managed process with an open pipe is told, whether or not the router
// lists it for the domain.
Status broadcast_extension_ready(ProcessManager& pm) {
  if (pm.shutting_down.load()) return {};
  const json envelope = {{"action", "ready"},
                         {"data", auth_snapshot(pm)},
                         {"domain", "extension"},
                         {"flow", "brdc"},
                         {"quv", "*"}};
  const std::string text = envelope.dump();
  {
    auto server = pm.ipc_server.lock();
    if (*server) {
      for (const auto& id : unique_ids((*server)->get_extension_ids_for_domain("extension")))
        (void)(*server)->route_to_extension(id, text);
    }
  }
  auto processes = pm.processes.lock();
  for (const auto& p : *processes) {
    if (p.stdin_fd < 0) continue;
    if (auto st = write_line_to_pipe(p.stdin_fd, text); !st)
      err_line("Failed to broadcast extension:ready to {}: {}", p.id, st.error().message());
  }
  return {};
}

Status broadcast_language_change(ProcessManager& pm, const std::string& language,
                                 const std::string& source_quv) {
  if (pm.shutting_down.load()) return {};
  // No receiver is left out, so the client named in sourceQuv gets the message as well.
  deliver(pm, "user", "language-changed",
          {{"action", "language-changed"},
           {"data", {{"language", language}, {"sourceQuv", source_quv}}},
           {"domain", "user"},
           {"flow", "brdc"}});
  return {};
}

}  // namespace bridge::broadcast
