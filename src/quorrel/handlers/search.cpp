// Searching one repository or every project of a group, a few origins at a time.
#include "quorrel/handlers/search.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/search_calls.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/turn.hpp"
#include "support/workers.hpp"

namespace quorrel::handlers::search {

using nlohmann::json;
using support::Result;
namespace record = support::record;

// Answers searches over one origin or over the opened projects of a group. The workspace action
// collects the origins and hands them to fan_out, which runs the searches side by side, shapes
// each outcome with build_group and returns the groups for sort_groups to order. The context
// action searches a single origin, passes the reply on unchanged and remembers the labels found in
// it. The searches of one fan_out share its counters and result list, which they touch only while
// holding its mutex.
const record::Spec& SearchWorkspaceRequest::record_spec() {
  using R = SearchWorkspaceRequest;
  static const record::Spec spec{"SearchWorkspaceRequest",
                                 {record::field<&R::query>("query"), record::field<&R::origin>("origin"),
                                  record::field<&R::group_id>("groupId"),
                                  record::field<&R::max_intents>("maxIntents"),
                                  record::field<&R::max_decisions>("maxDecisions")}};
  return spec;
}

const record::Spec& SearchContextRequest::record_spec() {
  using R = SearchContextRequest;
  static const record::Spec spec{"SearchContextRequest",
                                 {record::field<&R::origin>("origin"), record::field<&R::query>("query"),
                                  record::field<&R::active_files>("activeFiles", record::defaulted),
                                  record::field<&R::max_intents>("maxIntents"),
                                  record::field<&R::max_decisions>("maxDecisions"),
                                  record::field<&R::min_score>("minScore")}};
  return spec;
}

namespace {

// A reply that is no object, a missing key and a value of another type all give an empty array, so
// callers can loop over the result without further checks.
json array_member(const json& reply, const char* key) {
  if (!reply.is_object()) return json::array();
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return json::array();
  return *it;
}

double number_or_zero(const json& value) {
  return value.is_number() ? value.get<double>() : 0.0;
}

using support::json::text_member_or;

// `primary` when the key is present (a non-text value counts as empty), else `fallback`.
std::string id_member(const json& object, const char* primary, const char* fallback) {
  // Presence alone decides: with "_id" set to 5 and "id" set to "a", the result is empty, not "a".
  if (object.contains(primary)) return text_member_or(object, primary);
  return text_member_or(object, fallback);
}

}  // namespace

// A text outcome becomes a group with empty lists and an error, so a failed origin stays visible.
// A reply without hits in either list gives nullopt, and fan_out then leaves that origin out.
std::optional<json> build_group(const std::string& origin, const std::string& project_name,
                                const SearchOutcome& outcome) {
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    return json{{"origin", origin}, {"projectName", project_name}, {"intents", json::array()},
                {"decisions", json::array()}, {"bestScore", 0.0}, {"error", *error}};
  }
  const json& reply = std::get<json>(outcome);
  json intents = array_member(reply, "intents");
  json decisions = array_member(reply, "decisions");
  if (intents.empty() && decisions.empty()) return std::nullopt;
  // Starting at 0.0 means that hits with no numeric score, or with negative ones only, leave
  // bestScore at 0.0. Intent scores of 0.4 and 0.6 with a decision score of 0.7 give 0.7.
  double best = 0.0;
  for (const json* list : {&intents, &decisions}) {
    for (const auto& hit : *list) {
      if (!hit.is_object()) continue;
      auto score = hit.find("score");
      if (score != hit.end() && score->is_number()) best = std::max(best, score->get<double>());
    }
  }
  return json{{"origin", origin}, {"projectName", project_name}, {"intents", std::move(intents)},
              {"decisions", std::move(decisions)}, {"bestScore", best}};
}

// Groups scored 0.2, failed and 0.9 come out as 0.9, 0.2, failed. Equal scores keep their incoming
// order, which after fan_out is the order in which the searches finished.
void sort_groups(std::vector<json>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const json& a, const json& b) {
    const bool ea = a.is_object() && a.contains("error");
    const bool eb = b.is_object() && b.contains("error");
    if (ea != eb) return !ea;
    // Indexing a const json with a key it lacks is undefined behaviour, so contains is asked
    // first.
    const double sa = a.is_object() && a.contains("bestScore") ? number_or_zero(a["bestScore"]) : 0.0;
    const double sb = b.is_object() && b.contains("bestScore") ? number_or_zero(b["bestScore"]) : 0.0;
    return sa > sb;  // NaN compares false both ways: equal
  });
}

// The calling thread starts searches up to the limit, sleeps on cv, and starts the next when a
// finished search wakes it. It returns once none is running; the result can be shorter than
// origins.
std::vector<json> fan_out(const std::vector<std::pair<std::string, std::string>>& origins, const OriginSearch& search) {
  std::vector<json> groups;
  if (origins.empty()) return groups;
  // The searches wait on the cloud and touch no engine state: the turn is not needed.
  support::turn::Away away;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;
  std::size_t running = 0;
  std::unique_lock lock(mu);
  // Every search is counted in `running` until its last touch of this frame, so the frame
  // outlives them all.
  while (next < origins.size() || running > 0) {
    while (next < origins.size() && running < MAX_IN_FLIGHT) {
      const auto& pair = origins[next++];
      // Counted before the search can end, on whichever thread it runs. The task takes the count
      // back itself, so the fallback below must not decrement again.
      ++running;
      const auto one = [&, pair] {
        SearchOutcome outcome;
        try {
          // Runs without holding mu, so searches can overlap; the lock is taken only to store the
          // result.
          outcome = search(pair.first);
        } catch (const std::exception& e) {
          outcome = std::string(e.what());
        }
        auto group = build_group(pair.first, pair.second, outcome);
        std::lock_guard done(mu);
        if (group) groups.push_back(std::move(*group));
        --running;
        // Notified while mu is still held, so the waiting thread cannot see running at 0, return
        // and destroy cv before this call is over.
        cv.notify_all();
      };
      try {
        support::workers::run(one);
      } catch (const std::exception& e) {
        // No thread to be had: this search runs here instead of ending the process.
        spdlog::warn("Search: no thread for a search ({}); running it on the request's thread", e.what());
        // The task locks mu itself and std::mutex is not recursive, so keeping it here would block
        // this thread on itself. It is taken again because the loop and cv.wait need it.
        lock.unlock();
        one();
        lock.lock();
      }
    }
    // With six origins, four starts leave next and running at 4 and the thread sleeps. One finish
    // makes running 3, so the fifth starts. Once next is 6, only running == 0 lets it go on.
    cv.wait(lock, [&] { return running == 0 || (running < MAX_IN_FLIGHT && next < origins.size()); });
  }
  return groups;
}

namespace {

Result<json> workspace(state::QuorrelState& state, const IpcMessage&, const SearchWorkspaceRequest& r) {
  const auto& api_ = state.api;
  const std::string query = support::text::trimmed(r.query);
  if (query.empty()) return support::Error("query is required");

  std::vector<std::pair<std::string, std::string>> origins;
  // An empty origin counts as none given. A named one gets an empty project name, as no project
  // list is read for it.
  if (r.origin && !r.origin->empty()) {
    origins.emplace_back(*r.origin, "");
  } else {
    for (auto& [origin, name] : intent::opened_project_names_filtered(*state.api, *state.repo, r.group_id)) {
      origins.emplace_back(origin, name);
    }
  }
  spdlog::debug("Search workspace: {} origin(s), query={}", origins.size(), query);

  const auto max_intents = r.max_intents;
  const auto max_decisions = r.max_decisions;
  auto groups = fan_out(origins, [api = api_, query, max_intents, max_decisions](const std::string& origin) -> SearchOutcome {
    auto reply = services::api::search_context(*api, origin, query, {}, max_intents, max_decisions, std::nullopt);
    // Passed on as text, so one failing origin becomes an error group while the others keep their
    // hits and the reply still reports success.
    if (!reply.ok()) return reply.error().message();
    return std::move(reply).value();
  });
  sort_groups(groups);
  return json{{"groups", std::move(groups)}, {"success", true}};
}

// Unlike in workspace, a failed search fails the whole request, and the query is sent untrimmed.
Result<json> context(state::QuorrelState& state, const IpcMessage&, const SearchContextRequest& r) {
  const auto& api_ = state.api;
  const auto& labels_ = state.labels;
  spdlog::debug("Search context for origin={}, query={}", services::intents::intent_types::strip_url_credentials(r.origin),
                r.query);
  auto reply = services::api::search_context(*api_, r.origin, r.query, r.active_files, r.max_intents, r.max_decisions,
                                            r.min_score);
  if (!reply.ok()) return reply.error();
  const json& value = *reply;
  // Remembering labels is a side effect: with no label store, or a reply of another shape, the
  // reply is still returned as it came.
  if (labels_ && value.is_object()) {
    if (auto it = value.find("relevantIntents"); it != value.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_object()) continue;
        labels_->remember_intent(r.origin, id_member(item, "_id", "id"), text_member_or(item, "title"),
                                 text_member_or(item, "status"));
      }
    }
    if (auto it = value.find("relevantDecisions"); it != value.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_object()) continue;
        labels_->remember_decision(r.origin, id_member(item, "decisionId", "id"), text_member_or(item, "summary"),
                                   text_member_or(item, "type"), {});
      }
    }
  }
  return value;
}

}  // namespace

void bind_actions(state::Binder& binder) {
  binder.bind<SearchWorkspaceRequest>("search", "workspace", workspace);
  binder.bind<SearchContextRequest>("search", "context", context);
}

}  // namespace quorrel::handlers::search
