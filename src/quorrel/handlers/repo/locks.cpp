// "repo"/"list-locks" and "repo"/"list-locks-multi": the cloud service's active locks.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/handlers/repo/common.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/workers.hpp"

namespace quorrel::handlers::repo {

namespace rec = support::record;
using nlohmann::json;
using support::Result;

// Answers which locks the cloud service reports as active, for one origin or for the opened
// projects of a group. The single query turns a failure into an error reply. The group query
// resolves its projects, lets workers fill one answer slot per project, then merges the slots in
// project order. There a failed project costs only its own locks: the reply keeps the rest and
// names the failed origins in `error`.
const rec::Spec& ListLocksRequest::record_spec() {
  using R = ListLocksRequest;
  static const rec::Spec spec{"ListLocksRequest",
                              {rec::field<&R::origin>("origin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& MultiLocksRequest::record_spec() {
  using R = MultiLocksRequest;
  static const rec::Spec spec{"MultiLocksRequest", {rec::field<&R::group_id>("groupId")}};
  return spec;
}

Result<json> list_locks(state::QuorrelState& state, const IpcMessage&, const ListLocksRequest& request) {
  auto api = state.api;
  const std::string origin = request.origin;
  auto locks = [&]() -> support::Result<std::vector<json>> {
    if (!api) return support::Error("Not authenticated");
    return api->list_active_locks(origin);
  }();
  if (!locks.ok()) return support::Error("Failed to list locks: " + locks.error().message(), locks.error());
  return json{{"locks", *locks}};
}

// Data that does not read as a request asks for every group.
Result<json> list_locks_multi(state::QuorrelState& state, const IpcMessage&, const MultiLocksRequest& request) {
  // Without a signed-in service the page gets an empty list and no `error`, unlike list_locks. The
  // null checks stand first because the calls after them dereference both pointers.
  if (!state.api || !state.repo || !state.api->is_authenticated()) return json{{"locks", json::array()}};
  const auto named = intent::opened_project_names_filtered(*state.api, *state.repo, request.group_id);
  if (named.empty()) return json{{"locks", json::array()}};
  const std::vector<std::pair<std::string, std::string>> projects(named.begin(), named.end());

  // Asked side by side: one after another, a few slow answers add up past the page's wait. The
  // queries wait on the cloud and touch no engine state.
  auto api = state.api;
  struct Answer {
    support::Result<std::vector<json>> locks = std::vector<json>{};
  };
  std::vector<Answer> answers(projects.size());
  // Each worker writes only the slot of its own index, in a vector already at full size, so the
  // slots need no lock. With 20 projects, at most 8 queries run at once.
  support::workers::run_all(projects.size(), MAX_LOCK_QUERIES, [&](std::size_t i) {
    answers[i].locks = api->list_active_locks(projects[i].first);
  });
  std::vector<json> locks;
  std::vector<std::string> failed;
  std::optional<support::Error> first_failure;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const auto& [origin, name] = projects[i];
    auto& got = answers[i].locks;
    if (!got.ok()) {
      spdlog::warn("list-locks-multi: {} failed: {}", origin, got.error().message());
      failed.push_back(origin);
      // Set once, so the failure kind comes from the first failed project in list order, not from
      // the query that failed first in time.
      if (!first_failure) first_failure = got.error();
      continue;
    }
    for (json& lock : *got) {
      // Other JSON kinds go out untagged: nlohmann's string-key access throws on arrays, strings
      // and numbers.
      if (lock.is_object()) {
        lock["projectOrigin"] = origin;
        lock["projectName"] = name;
      }
      locks.push_back(std::move(lock));
    }
  }
  json out{{"locks", std::move(locks)}};
  if (!failed.empty()) {
    std::string list;
    for (const auto& o : failed) list += (list.empty() ? "" : ", ") + o;
    out["error"] = fmt::format("Failed to list locks for: {}", list);
    add_failure_kind(out, *first_failure);
  }
  return out;
}

}  // namespace quorrel::handlers::repo
