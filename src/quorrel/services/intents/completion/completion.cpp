// Closing an intent: completion with its fallback update and replay, commits of listed paths,
// and the lookup of a commit's claim.

#include "quorrel/services/intents/completion/completion.hpp"

#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/services/intents/completion/blocks.hpp"
#include "quorrel/services/intents/completion/gate.hpp"
#include "quorrel/services/pre_edit_check/resolution.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <variant>

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/intents/completion_lock.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/worktree_binding.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/json.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"

namespace quorrel::services::intents::completion {

using nlohmann::json;
using support::Result;
namespace rec = support::record;
using support::text::percent_encode_query_value;

// Closes an intent and ties commits to intents. IntentCompletion::complete settles the status and
// the intent id, takes the completion lock and fetches the intent. For an abandoned intent it then
// deletes the decisions and sends one PATCH. For other statuses it runs the decision pipeline (not
// for superseded), collects the code blocks, stops on unresolved collisions and hands two bodies
// to patch_at_completion, which falls back from the full one to the status alone and queues the
// full one. What could not be sent is gathered in the reply as deferred stages. The free functions
// commit listed paths, list a commit's files and look up which intent claims a commit.
const rec::Spec& CompleteIntentRequest::record_spec() {
  using R = CompleteIntentRequest;
  // Built on the first call, which C++ makes thread-safe for a local static, and kept until the
  // program ends, so the returned reference stays valid. Each entry ties a member to its JSON
  // name; a member left out here is unknown to the spec.
  static const rec::Spec spec{
      "CompleteIntentRequest",
      {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::status>("status"),
       rec::field<&R::commit_sha>("commitSha"), rec::field<&R::superseded_by>("supersededBy"),
       rec::field<&R::intent_id>("intentId"), rec::field<&R::human_approved>("humanApproved", rec::defaulted),
       rec::field<&R::quv>("quv")}};
  return spec;
}

using cloud::cloud_call;
using cloud::compose_outbound_identity;
using cloud::intent_route;
using cloud::loggable_origin;
using cloud::OutboundIdentity;
using cloud::resolve_slot_key;
using cloud::routed_cloud_call;

namespace {

support::Error failure(std::string error) { return support::Error(std::move(error)); }

// A refused completion: the reply carries `facts` beside the text.
support::Error refusal(std::string error, json facts) {
  // The facts sit behind a shared pointer to const, so whoever receives the error can read them
  // but not change them.
  return support::Error(std::move(error)).with_details(std::make_shared<const json>(std::move(facts)));
}

using support::json::text_member_or;

// Judges the path's text alone, without touching the disk. Empty and rooted paths fail, and so
// does a ".." component anywhere, even where it would cancel out: "a/../b" is refused. Components
// are compared whole, so a file named "a..b" passes.
bool path_stays_inside(const std::string& path) {
  if (path.empty()) return false;
  const std::filesystem::path p(path);
  // The leading "/" and the root name are tested on their own because on Windows "/x" and "C:x"
  // are not absolute paths, yet both leave the root they are joined to.
  if (p.is_absolute() || path.front() == '/' || p.has_root_name()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

// An empty request means "committed"; a known status comes back unchanged. The match is exact, so
// "Done" gives none, which complete reports as an unknown status before it touches anything.
std::optional<std::string> effective_completion_status(const std::string& requested) {
  static const std::set<std::string> known = {"abandoned", "committed", "done", "pushed", "superseded"};
  if (requested.empty()) return std::string("committed");
  if (known.count(requested)) return requested;
  return std::nullopt;
}

// Gives a copy of the first intent in list order whose commit matches the sha, or null. Either
// side may be abbreviated: "abc1234" matches a stored "abc1234f09" and the other way round. Case
// and surrounding blanks do not count.
json find_commit_claim(const json& intents, const std::string& sha) {
  if (!intents.is_array()) return nullptr;
  const std::string wanted = support::text::to_lower_ascii(support::text::trim(sha));
  // At least seven characters are needed, here and for the stored value below: a shorter prefix
  // could match unrelated commits, and an empty one would match every commit.
  if (wanted.size() <= 6) return nullptr;
  for (const auto& intent : intents) {
    if (!intent.is_object()) continue;
    const std::string status = text_member_or(intent, "status");
    // Only intents completed with a commit can claim it; active, abandoned and superseded ones are
    // passed over even when they carry a matching sha.
    if (status != "done" && status != "pushed" && status != "committed") continue;
    auto it = intent.find("commitSha");
    if (it == intent.end() || !it->is_string() || it->get<std::string>().size() <= 6) continue;
    const std::string have = support::text::to_lower_ascii(support::text::trim(it->get<std::string>()));
    // A stored value made of seven or more blanks passes the length test above but trims to
    // nothing, and an empty prefix would match any wanted sha.
    if (have.empty()) continue;
    // rfind with position 0 can match only at the start, which makes it a prefix test; the two
    // halves cover a short request and a short stored sha.
    if (have.rfind(wanted, 0) == 0 || wanted.rfind(have, 0) == 0) return intent;
  }
  return nullptr;
}

// Checks the whole list before the repository is opened, so one refused path means that nothing is
// committed. Repeated paths are dropped and the given order is kept.
Result<std::string> commit_listed_paths(const std::string& root, const std::vector<std::string>& paths,
                                        const std::string& message) {
  std::vector<std::string> clean;
  for (const auto& given : paths) {
    const std::string& path = given;
    if (!path_stays_inside(path)) return support::make_error("Path outside the repository: {}", given);
    if (std::find(clean.begin(), clean.end(), path) == clean.end()) clean.push_back(path);
  }
  // Reached only for an empty list, since a path that fails the test has already returned an
  // error.
  if (clean.empty()) return support::Error("No files were staged");

  auto opened = services::git::git2_repository::Git2Repository::open(root);
  if (!opened.ok()) return opened.error();
  return opened->commit_paths(clean, message);
}

// The distinct paths of the commit's changed ranges, in sorted order; a file with three ranges is
// listed once. A repository or commit that cannot be read gives an empty list, so callers cannot
// tell a failure from a commit without changes.
std::vector<std::string> commit_changed_files(const std::string& root, const std::string& commit_sha) {
  std::set<std::string> files;
  auto repo = services::git::git2_repository::Git2Repository::open(root);
  if (!repo.ok()) return {};
  auto ranges = repo->get_commit_changed_ranges(commit_sha);
  if (!ranges.ok()) return {};
  for (const auto& range : *ranges) files.insert(std::get<0>(range));
  return {files.begin(), files.end()};
}

// ---- commit and its claim ----------------------------------------------------------------

Result<json> commit_files(const CommitServices& s, const std::string& origin, const std::string& session,
                  const std::vector<std::string>& files, const std::string& message) {
  // The active intent is looked up only to be logged and returned; a session without one can
  // commit all the same, and the reply then carries null.
  std::optional<std::string> active;
  if (auto slot = resolve_slot_key(*s.repo, *s.workspaces, origin)) {
    active = s.intents->get_active_id(*slot, session);
  }
  auto project = s.repo->get_project_by_origin_sync(origin);
  if (!project) return failure("Project not found");
  const std::string root = services::repo::path_text(project->root);
  // A trial opening, so that an unreadable repository gets its own message; commit_listed_paths
  // opens it again for the commit itself.
  if (auto opened = services::git::git2_repository::Git2Repository::open(root); !opened.ok()) {
    return failure(fmt::format("Could not open repo: {}", opened.error().message()));
  }
  auto sha = commit_listed_paths(root, files, message);
  if (!sha.ok()) return failure(fmt::format("Commit failed: {}", sha.error().message()));
  spdlog::info("Created commit {} for intent {}", *sha, active.value_or("<none>"));
  json data = {{"success", true},
               {"commitSha", *sha},
               {"filesCommitted", files.size()},
               {"activeIntentId", active ? json(*active) : json(nullptr)}};
  // Duplicates are committed once.
  std::set<std::string> distinct;
  // The count is taken from the distinct paths and replaces the one set above: for a, a, b the
  // list has three entries but filesCommitted becomes 2.
  for (const auto& f : files) distinct.insert(f);
  data["filesCommitted"] = distinct.size();
  return data;
}


// Walks the origin's intents page by page and stops at the first claim. A request that fails on
// any page is returned as an error, not as "claimed": false, since the claim could stand on a page
// that was not read.
Result<json> commit_claim(api::ApiService& api, const std::string& origin, const std::string& sha) {
  constexpr std::size_t kPage = 200;
  // Bounds the walk at 50 requests of 200 intents, so at most 10,000 intents are searched before
  // the commit counts as unclaimed.
  constexpr std::size_t kMaxPages = 50;
  for (std::size_t page = 0; page < kMaxPages; ++page) {
    std::string path = fmt::format("/intents?origin={}&lang=en&limit={}", percent_encode_query_value(origin), kPage);
    // The first page goes without an offset; page 2, counted from 0, asks for offset=400.
    if (page > 0) path += fmt::format("&offset={}", page * kPage);
    auto reply = cloud_call(api, "GET", path);
    if (!reply.ok()) return reply.error();
    json intents = json::array();
    // A reply without an intents array counts as an empty page, which also ends the walk below.
    if (reply->is_object()) {
      if (auto it = reply->find("intents"); it != reply->end() && it->is_array()) intents = *it;
    }
    json claim = find_commit_claim(intents, sha);
    if (!claim.is_null()) {
      // "_id" is preferred to "id"; with neither present the claim is still reported, with a null
      // intentId.
      json id = nullptr;
      if (claim.contains("_id")) {
        id = claim["_id"];
      } else if (claim.contains("id")) {
        id = claim["id"];
      }
      return json{{"claimed", true},
                          {"intentId", id},
                          {"title", claim.value("title", json(nullptr))},
                          {"status", claim.value("status", json(nullptr))}};
    }
    // A page that is not full is the last one. With exactly 200 intents in total, one more request
    // is made and comes back empty.
    if (intents.size() < kPage) break;
  }
  return json{{"claimed", false}};
}

// ---- complete ----------------------------------------------------------------------------

IntentCompletion::IntentCompletion(CompletionServices services) : s_(std::move(services)) {}

// Gives null both when the request fails and when the reply has no "intent" member. complete uses
// the result only for texts such as the title and the previous status, so a failed fetch does not
// stop the completion.
json IntentCompletion::fetch_intent(const std::string& intent_id, const std::string& origin) {
  auto reply = routed_cloud_call(*s_.api, "GET",
                          intent_route("/intents/", intent_id, "?lang=en&origin=" + percent_encode_query_value(origin)));
  if (!reply.ok()) {
    spdlog::warn(
        "complete_intent: intent_fetch GET failed (continuing with empty intent context) intent={} origin={} "
        "error={}",
        intent_id, loggable_origin(origin), reply.error().message());
    return nullptr;
  }
  if (reply->is_object()) {
    if (auto it = reply->find("intent"); it != reply->end()) return *it;
  }
  return nullptr;
}

// A failure is passed on as an error and never as an empty list: collect_completion_blocks then
// leaves its blocks unset, and the PATCH goes out without a "blocks" member.
Result<json> IntentCompletion::existing_blocks(const std::string& intent_id, const std::string& origin) {
  auto reply =
      routed_cloud_call(*s_.api, "GET",
                 intent_route("/intents/", intent_id, "/code-blocks?origin=" + percent_encode_query_value(origin)));
  if (!reply.ok()) {
    spdlog::warn("Could not fetch existing blocks for intent {}: {}", intent_id, reply.error().message());
    return reply.error();
  }
  // A reply that arrived but holds no readable list is treated like a failed request, for the same
  // reason.
  auto blocks = services::api::stored_block_list(*reply);
  if (!blocks) return failure("The intent's stored code blocks could not be read");
  return std::move(*blocks);
}

// Announces that a stage was put off; without an orchestration channel it does nothing. The
// debounce key joins intent and stage, so events of different stages of one intent are keyed
// apart.
void IntentCompletion::send_deferred(const std::string& intent_id, const std::string& origin,
                                     const std::string& stage, const std::string& error,
                                     std::optional<std::size_t> queued) {
  if (!s_.orchestration) return;
  json event{{"type", "orchestration:api-sync-deferred"},
             {"intentId", intent_id},
             {"repoOrigin", origin},
             {"stage", stage},
             {"error", error}};
  if (queued) event["queuedCount"] = *queued;
  s_.orchestration->send_debounced(fmt::format("api-sync-deferred:{}:{}", intent_id, stage), std::move(event));
}

// Tries the full body first, then the status alone, so that trouble with the blocks need not hold
// back the status. After a failed full PATCH the full body is queued whether or not the status
// landed, because the blocks are still owed. The outcome tells the three cases apart: Landed,
// StatusOnly and NotLanded.
IntentPatchOutcome IntentCompletion::patch_at_completion(const std::string& intent_id, const std::string& origin,
                                                              const json& full_body, const json& status_body) {
  const auto path = intent_route("/intents/", intent_id);
  auto clock = std::chrono::steady_clock::now();
  auto full = routed_cloud_call(*s_.api, "PATCH", path, full_body);
  spdlog::info("complete_intent timing: phase=api_patch elapsed={}ms ok={}",
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock).count(),
               full.ok());
  IntentPatchOutcome out;
  if (full.ok()) {
    // Once the update has landed, no session should go on treating this intent as its current one.
    s_.intents->clear_pointers_to(intent_id);
    out.kind = PatchOutcomeKind::Landed;
    out.reply = *full;
    return out;
  }
  out.full_error = full.error().message();
  // The user signed out while the PATCH waited: nothing more of it is sent, queued or told to
  // whoever is signed in now.
  if (!s_.api->working_sign_in_current()) {
    // Returns before the fallback, the queue and the event, and leaves the session pointers alone;
    // complete turns sign_in_ended into a plain failure.
    out.kind = PatchOutcomeKind::NotLanded;
    out.sign_in_ended = true;
    return out;
  }
  // Restarted so that the fallback's time does not include the first attempt.
  clock = std::chrono::steady_clock::now();
  auto status_only = routed_cloud_call(*s_.api, "PATCH", path, status_body);
  spdlog::info("complete_intent timing: phase=api_patch_status_only_fallback elapsed={}ms ok={}",
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock).count(),
               status_only.ok());
  // Needed for the log only. The body is const, and operator[] on a const object must not be used
  // with a missing key, so the member is tested first; it is missing when the stored blocks were
  // unreadable.
  const std::size_t blocks = full_body.contains("blocks") ? full_body["blocks"].size() : 0;
  if (status_only.ok()) {
    spdlog::warn(
        "complete_intent: full PATCH failed but status-only fallback succeeded; queuing full PATCH for blocks "
        "replay intent={} blocks={} original_error={}",
        intent_id, blocks, out.full_error);
    out.kind = PatchOutcomeKind::StatusOnly;
  } else {
    out.status_only_error = status_only.error().message();
    spdlog::warn(
        "complete_intent: both full PATCH and status-only fallback failed; queuing full PATCH intent={} "
        "full_error={} status_only_error={}",
        intent_id, out.full_error, out.status_only_error);
    out.kind = PatchOutcomeKind::NotLanded;
  }
  // The queued item is the full body, status included, so its replay can also bring the status
  // when the fallback failed.
  if (s_.pending) {
    auto queued =
        s_.pending->enqueue(services::api::PendingItem{services::api::PendingKind::IntentPatch, intent_id, full_body});
    // Whoever reads the reply must not count on a retry that would not survive a restart.
    if (!queued.ok()) out.full_error += "; " + queued.error().chain();
  }
  // The stage says what is still owed: "blocks-patch" when the status has landed, "intent-patch"
  // when nothing has. complete uses the same two names in deferredStages.
  send_deferred(intent_id, origin, out.kind == PatchOutcomeKind::StatusOnly ? "blocks-patch" : "intent-patch",
                out.full_error);
  // The pointers go even when neither PATCH landed. This differs from the abandoned case in
  // complete, where a failed PATCH leaves the intent current.
  s_.intents->clear_pointers_to(intent_id);
  return out;
}

// Describes work left in the worktree bound to the intent; none when there is no binding, when the
// worktree cannot be inspected or when nothing is left in it.
std::optional<json> IntentCompletion::unlanded_notice(const services::git::worktree_binding::WorktreeBindingStore& bindings,
                                                           const std::string& origin, const std::string& intent_id) {
  auto binding = bindings.get(origin, intent_id);
  if (!binding) return std::nullopt;
  auto inspected = services::git::worktree_binding::inspect_worktree(*binding);
  if (!inspected) return std::nullopt;
  const auto [count, unlanded] = *inspected;
  // Either sign is enough: no uncommitted files but unlanded commits gives a notice, and so do
  // three uncommitted files with every commit landed.
  if (count == 0 && !unlanded) return std::nullopt;
  return json{{"root", binding->root},
              {"branch", binding->branch},
              {"uncommittedFiles", count},
              {"hasUnlandedCommits", unlanded}};
}

// Checks that need no cloud come first, then sign-in, then the lock. Every return before the PATCH
// leaves the session pointers as they are, so the intent stays current and the call can be
// repeated. After the PATCH stage only an ended sign-in is an error; other troubles become fields
// of a successful reply.
Result<json> IntentCompletion::complete(const CompleteIntentRequest& r, const std::string& session) {
  spdlog::info("Handling intent:complete request");
  const std::string& origin = r.repo_origin;

  const auto effective = effective_completion_status(r.status);
  if (!effective) return failure(fmt::format("Unknown completion status: {}", r.status));
  const bool abandoning = *effective == "abandoned";

  std::string intent_id;
  // An empty id counts as absent, and the session's active intent is used instead.
  if (r.intent_id && !r.intent_id->empty()) {
    intent_id = *r.intent_id;
  } else {
    auto slot = resolve_slot_key(*s_.repo, *s_.workspaces, origin);
    std::optional<std::string> active;
    if (slot) active = s_.intents->get_active_id(*slot, session);
    if (!active) {
      return failure("No active intent to complete. Use check_active_intent first.");
    }
    intent_id = *active;
  }

  if (!s_.api->is_authenticated()) {
    return failure("Not authenticated. Sign in to Velk Code and retry.");
  }

  // The result is held until the method returns, so a guard inside it spans the fetch, the
  // pipeline, the block collection and the PATCH. Only the busy alternative stops the completion.
  auto acquired = services::intents::completion_lock::CompletionLockGuard::acquire_with(s_.api, origin, intent_id, {}, std::nullopt);
  if (auto* busy = std::get_if<services::intents::completion_lock::CompletionLockBusy>(&acquired)) {
    return refusal(fmt::format("Another session is completing this intent (holder {}). It stays active; retry "
                               "shortly.",
                               busy->held_by),
                   json{{"intentId", intent_id}, {"status", "active"}, {"reason", "completion_locked"}});
  }

  const auto started = std::chrono::steady_clock::now();
  const json fetched = fetch_intent(intent_id, origin);
  spdlog::info("complete_intent timing: phase=intent_fetch elapsed={}ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  const std::string title = text_member_or(fetched, "title");
  const std::string previous = text_member_or(fetched, "status");
  // Composed once and applied to each body sent or queued below, so all of them carry the same
  // identity.
  const OutboundIdentity identity = compose_outbound_identity(*s_.repo, *s_.workspaces, origin);
  const json commit_sha = r.commit_sha ? json(*r.commit_sha) : json(nullptr);

  const services::decisions::distiller::IntentSummary summary{intent_id, title, text_member_or(fetched, "description"),
                                                   text_member_or(fetched, "templateType")};
  // Turns a pipeline's transient failure into an event, when there is a channel, and a refusal
  // that reports the intent as still active. It is used before any PATCH, so no status has changed
  // by then.
  auto transient = [&](const PipelineOutcome& o) {
    if (s_.orchestration) {
      s_.orchestration->send_debounced(fmt::format("transient-failure:{}:{}", intent_id, o.stage),
                                       json{{"type", "orchestration:transient-failure"},
                                            {"intentId", intent_id},
                                            {"repoOrigin", origin},
                                            {"failedStage", o.stage},
                                            {"error", o.error}});
    }
    json facts = {{"intentId", intent_id}, {"intentTitle", title},      {"previousStatus", previous},
                  {"status", "active"},    {"reason", "transient-failure"}, {"failedStage", o.stage},
                  {"conflicts", json::array()}};
    if (abandoning) facts["committedDecisions"] = json::array();
    return refusal(o.error, std::move(facts));
  };
  auto decisions_queued = [&](const PipelineOutcome& o, const char* stage) {
    send_deferred(intent_id, origin, stage, o.error, o.count);
  };
  // The pipelines need all four parts; with one missing they are skipped, the outcome keeps its
  // default values and the completion goes on without decisions.
  const bool with_pipeline = s_.decisions.repo_mutex && s_.decisions.ephemeral && s_.decisions.distiller &&
                             s_.decisions.detector;

  // Abandoning ends inside this branch: no blocks are collected, no collisions are checked, and
  // the PATCH has neither a status-only fallback nor a queue.
  if (abandoning) {
    PipelineOutcome deleted;
    // Runs before the PATCH, so a transient failure here leaves the intent active. A queued
    // deletion does not hold the PATCH back; it is announced and listed in the reply.
    if (with_pipeline) deleted = run_abandon_pipeline(s_.decisions, origin, intent_id, summary, identity);
    if (deleted.kind == PipelineOutcome::Kind::TransientFailure) return transient(deleted);
    if (deleted.kind == PipelineOutcome::Kind::Queued) decisions_queued(deleted, "abandon-decisions-sync");
    json body = {{"status", "abandoned"}};
    identity.apply(body);
    if (r.human_approved) body["humanApproved"] = true;
    auto patched = routed_cloud_call(*s_.api, "PATCH", intent_route("/intents/", intent_id), body);
    if (!patched.ok()) {
      // The intent stays current: nothing landed.
      return failure(fmt::format("API PATCH abandoned failed: {}", patched.error().message()));
    }
    // Placed after the check of the PATCH, so a failed one keeps the intent current for another
    // try.
    s_.intents->clear_pointers_to(intent_id);
    spdlog::info("Intent {} abandoned: {} deleted decisions {}", intent_id, deleted.count,
                 deleted.kind == PipelineOutcome::Kind::Queued ? "queued for deferred sync" : "written");
    json reply = {{"success", true},          {"intentId", intent_id},  {"intentTitle", title},
                  {"previousStatus", previous}, {"newStatus", "abandoned"}, {"commitSha", commit_sha}};
    if (deleted.kind == PipelineOutcome::Kind::Queued) {
      reply["apiSyncDeferred"] = true;
      reply["deferredStages"] = json::array({"abandon-decisions-sync"});
      reply["deferredDecisionCount"] = deleted.count;
      reply["deferredError"] = deleted.error;
    }
    return reply;
  }

  // Keeps its default values for a superseded intent or without the pipeline's parts; the tests on
  // its kind and count further down read it in those cases too.
  PipelineOutcome decided;
  if (*effective != "superseded" && with_pipeline) {
    std::vector<std::string> changed;
    // Without a commit or a loaded project the pipeline still runs, with an empty list of changed
    // files.
    if (r.commit_sha) {
      if (auto project = s_.repo->get_project_by_origin_sync(origin)) {
        changed = commit_changed_files(services::repo::path_text(project->root), *r.commit_sha);
      }
    }
    const auto clock = std::chrono::steady_clock::now();
    decided = run_v2_pipeline(s_.decisions, origin, intent_id, changed, summary, identity);
    spdlog::info("complete_intent timing: phase=v2_pipeline elapsed={}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock).count());
    // Only a transient failure ends the completion here; each other outcome goes on to the blocks
    // and the PATCH.
    switch (decided.kind) {
      case PipelineOutcome::Kind::TransientFailure: return transient(decided);
      case PipelineOutcome::Kind::Queued:
        spdlog::info("v2-pipeline: intent={} queued {} distilled decisions for deferred sync — proceeding to "
                     "intents/PATCH",
                     intent_id, decided.count);
        decisions_queued(decided, "decisions-sync");
        break;
      case PipelineOutcome::Kind::Synced:
        spdlog::info("v2-pipeline: intent={} synced {} distilled decisions, no conflicts — proceeding to intents/PATCH",
                     intent_id, decided.count);
        break;
      // Conflicts are sent out at once but do not block the completion; the reply repeats them as
      // deferredConflicts.
      case PipelineOutcome::Kind::Conflicts: {
        const json conflicts = services::decisions::conflict_detector::to_json(decided.conflicts);
        if (s_.orchestration) {
          s_.orchestration->send_now(json{{"type", "orchestration:conflicts-detected"},
                                          {"intentId", intent_id},
                                          {"repoOrigin", origin},
                                          {"conflicts", conflicts}});
        }
        break;
      }
      case PipelineOutcome::Kind::NoDecisions: break;
    }
  }

  // Stored blocks that cannot be read or placed are never replaced with nothing.
  auto collected = collect_completion_blocks(*s_.repo, intent_id, origin, r.commit_sha, *effective,
                                             [&] { return existing_blocks(intent_id, origin); });
  // Collecting gave the turn up: the user may have signed out meanwhile.
  if (!s_.api->working_sign_in_current()) return failure(services::api::sign_in_changed_error().message());
  // Unset and empty differ: unset means that the stored blocks could not be read, an empty array
  // that there is nothing to keep.
  std::optional<json> blocks = std::move(collected.blocks);
  const std::size_t without_code = collected.without_code;
  // Counted now because the array is moved into the queued body further down, while its size is
  // still needed for the log and the reply after that.
  const std::size_t waiting_blocks = collected.unmerged ? collected.unmerged->size() : 0;
  if (*effective != "superseded") {
    // The gate before the update: while overlaps remain unresolved no PATCH is sent and the intent
    // stays active. Superseded intents do not pass through it.
    json remaining = unresolved_completion_collisions(*s_.repo, *s_.api, intent_id, origin);
    if (!remaining.empty()) {
      spdlog::warn("Intent {} completion blocked: {} live-HAI overlap(s) require resolution", intent_id,
                   remaining.size());
      // Returned as an ordinary result and not as an error, so a caller has to look at "success"
      // to see that the intent was not completed.
      return json{{"success", false},
                          {"intentId", intent_id},
                          {"status", "active"},
                          {"reason", "resolution_required"},
                          {"collisions", std::move(remaining)},
                          {"guardrail", services::pre_edit_check::resolution::guardrail(
                                            services::pre_edit_check::resolution::GuardrailVariant::Completion)},
                          {"message", kResolutionRequiredMessage}};
    }
  }
  const std::size_t block_count = blocks ? blocks->size() : 0;
  spdlog::info("Intent {} complete: {} blocks for PATCH (status={})", intent_id, block_count, *effective);

  // The common base of both updates. A field meant for the fallback as well has to be set before
  // full_body is copied from it; what is added after the copy travels only in the full PATCH.
  json status_body = {{"status", *effective}};
  identity.apply(status_body);
  if (r.commit_sha) status_body["commitSha"] = *r.commit_sha;
  if (r.superseded_by) status_body["supersededBy"] = *r.superseded_by;
  if (r.human_approved) status_body["humanApproved"] = true;
  json full_body = status_body;
  // A superseded intent gets an empty array here, whereas unreadable stored blocks leave the
  // member out altogether.
  if (blocks) full_body["blocks"] = *blocks;
  bool judge = false;
  // The judge is asked for only in the "on-completion" mode and for the three statuses that stand
  // for finished work. The request is in the full body alone, so the status-only fallback does not
  // carry it.
  if (s_.api->get_feature_extend_mode().first == "on-completion" &&
      (*effective == "committed" || *effective == "pushed" || *effective == "done")) {
    full_body["runFeatureJudge"] = true;
    judge = true;
  }

  const IntentPatchOutcome outcome = patch_at_completion(intent_id, origin, full_body, status_body);
  if (outcome.sign_in_ended) return failure(outcome.full_error);
  spdlog::info("complete_intent timing: TOTAL elapsed={}ms status={} blocks={}",
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
               *effective, block_count);
  // The cloud's reply is filled in only when the full PATCH landed. value() throws on anything but
  // an object, hence the is_object test; a missing featureWorthy becomes null and does not equal
  // true.
  if (outcome.kind == PatchOutcomeKind::Landed && judge && outcome.reply.is_object() &&
      outcome.reply.value("featureWorthy", json(nullptr)) == json(true)) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A stamp that fails is only logged: the intent is already completed by then.
    if (auto stamped = s_.api->set_feature_extend_pending(origin, now); stamped.ok()) {
      spdlog::info("complete_intent: intent {} is feature-worthy — pending on-completion extend for {}", intent_id,
                   loggable_origin(origin));
    } else {
      spdlog::warn("complete_intent: failed to stamp pending feature-extend for {}: {}", loggable_origin(origin),
                   stamped.error().message());
    }
  }

  // blocksCount is the number of blocks put into the full body, also when only the status landed
  // and the blocks are still waiting.
  json reply = {{"success", true},          {"intentId", intent_id},   {"intentTitle", title},
                {"previousStatus", previous}, {"newStatus", *effective}, {"commitSha", commit_sha},
                {"blocksCount", block_count}};
  if (decided.count > 0) reply["committedDecisionCount"] = decided.count;
  if (decided.kind == PipelineOutcome::Kind::Conflicts) {
    reply["deferredConflicts"] = services::decisions::conflict_detector::to_json(decided.conflicts);
  }
  // Collects the names of what was put off, in the order decisions, PATCH, block merge. All three
  // can occur in one completion.
  json stages = json::array();
  if (decided.kind == PipelineOutcome::Kind::Queued) {
    reply["deferredDecisionCount"] = decided.count;
    reply["apiSyncDeferred"] = true;
    reply["deferredError"] = decided.error;
    stages.push_back("decisions-sync");
  }
  if (outcome.kind != PatchOutcomeKind::Landed) {
    reply["apiSyncDeferred"] = true;
    stages.push_back(outcome.kind == PatchOutcomeKind::StatusOnly ? "blocks-patch" : "intent-patch");
    // Replaces an error set for queued decisions, so the PATCH error is the one shown when both
    // were deferred; deferredStages still names both.
    reply["deferredError"] = outcome.full_error;
    reply["statusUpdateLanded"] = outcome.kind == PatchOutcomeKind::StatusOnly;
    if (outcome.kind == PatchOutcomeKind::NotLanded) reply["queued"] = true;
  }
  if (collected.unmerged) {
    // The commit's blocks wait for the stored ones, so that neither replaces the other.
    json waiting = {{"blocks", std::move(*collected.unmerged)}};
    // The waiting blocks are queued as an item of their own, apart from the PATCH, and so need the
    // identity in their own body.
    identity.apply(waiting);
    std::string error = collected.unread;
    if (s_.pending) {
      auto queued = s_.pending->enqueue(
          services::api::PendingItem{services::api::PendingKind::BlocksMerge, intent_id, std::move(waiting)});
      // A failure to queue is appended to the reason the stored blocks were unreadable, so the
      // log, the event and possibly the reply tell both.
      if (!queued.ok()) error += "; " + queued.error().chain();
    } else {
      error += "; nothing keeps them for a retry";
    }
    spdlog::warn("complete_intent: stored blocks unreadable; {} new block(s) of intent={} wait to be merged: {}",
                 waiting_blocks, intent_id, error);
    send_deferred(intent_id, origin, "blocks-merge", error);
    reply["apiSyncDeferred"] = true;
    reply["deferredBlockCount"] = waiting_blocks;
    // Gives way to an error already set by the decisions or the PATCH; the merge error still
    // reaches the event and the log.
    if (!reply.contains("deferredError")) reply["deferredError"] = error;
    stages.push_back("blocks-merge");
  }
  // Left out of the reply when nothing was deferred, so its presence alone signals unfinished
  // work.
  if (!stages.empty()) reply["deferredStages"] = stages;
  if (*effective != "superseded") {
    // Asked after the update and for the whole origin, not for this intent alone. Unlike the gate
    // above, what it finds is only reported and sent out; the completion stands.
    json live = query_completion_collisions(*s_.repo, *s_.api, origin);
    if (!live.empty()) {
      reply["collisions"] = live;
      if (s_.orchestration) {
        s_.orchestration->send_now(json{{"type", "orchestration:collisions-detected"},
                                        {"intentId", intent_id},
                                        {"repoOrigin", origin},
                                        {"collisions", live}});
      }
    }
  }
  // These blocks kept their range and hash but went without snippet and code, which the caller
  // learns only from this warning.
  if (without_code > 0) {
    reply["warning"] = fmt::format("{} code block(s) were sent without their code: it could not be encrypted",
                                   without_code);
  }
  // The last look is at the bound worktree, and only when bindings are kept; work left there adds
  // a notice without changing the success of the reply.
  if (s_.bindings) {
    if (auto notice = unlanded_notice(*s_.bindings, origin, intent_id)) reply["unlandedWork"] = *notice;
  }
  return reply;
}

}  // namespace quorrel::services::intents::completion
