// Uploading inferred stories as intents, decisions and their links.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/inference/pipeline.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/decisions/service.hpp"
#include "quorrel/services/decisions/sync.hpp"
#include "quorrel/services/decisions/types.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quorrel::services::inference::pipeline {

using nlohmann::json;
using services::decisions::DecisionPoint;
using services::evolution::bucketing::parse_decision_id;
using services::git::git2_repository::Git2Repository;
using services::inference::types::InferredDecision;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// Largest number of stories or decisions sent in one request; 250 stories go out as 100, 100 and
// 50.
constexpr std::size_t kChunk = 100;

// Accepts unsigned JSON integers only: a missing key, a negative number, a float, a string or a
// reply that is not an object all give 0.
std::uint64_t number_or_zero(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

using support::json::text_member_or;

// Returns an empty array when the reply has no "results" list, so callers can loop over the
// outcome without checking it.
json results_of(const json& reply) {
  if (reply.is_object()) {
    if (auto it = reply.find("results"); it != reply.end() && it->is_array()) return *it;
  }
  return json::array();
}

// Matches without regard to ASCII case, so "Refactor" becomes "refactor", while any other text,
// including an empty one, becomes "feature".
std::string template_type_of(const std::string& text) {
  std::string lower = support::text::to_lower_ascii(text);
  if (lower == "refactor" || lower == "exploration") return lower;
  return "feature";
}

// The id is made here, before anything is uploaded, so evolution edges can refer to the new
// decision straight away. An empty context is not assigned.
DecisionPoint convert_decision(const InferredDecision& d, TimePoint at) {
  DecisionPoint p;
  p.id = support::ids::uuid_v4();
  p.timestamp = at;
  p.type = services::decisions::parse_decision_type(d.type);
  p.summary = d.summary;
  p.alternatives = d.alternatives;
  p.rationale = d.rationale;
  p.related_files = d.related_files;
  if (!d.context.empty()) p.context = d.context;
  p.source = services::decisions::DecisionSource::InferHistory;
  return p;
}

// Facts worked out per story before the upload. The contexts vector runs parallel to the stories,
// so the same index reads both.
struct StoryContext {
  std::vector<std::string> files;
  std::string commit;
  TimePoint authored_at;
};

// Edges whose later decision already exists and so has no new record to carry them. They are
// collected per existing decision id and sent as separate requests at the end.
struct DeferredEdgeSets {
  std::vector<std::string> supersedes, contradicts, reinforces, specializes;
  std::vector<std::string>* list(const std::string& type) {
    if (type == "supersedes") return &supersedes;
    if (type == "contradicts") return &contradicts;
    if (type == "reinforces") return &reinforces;
    if (type == "specializes") return &specializes;
    return nullptr;
  }
};

// Picks the record's list for an edge type, or null for an unknown type. It takes the same four
// names as DeferredEdgeSets::list, and a type added to one must be added to the other, or its
// edges are kept or dropped depending on whether the later decision is new.
std::vector<std::string>* record_list(DecisionPoint& p, const std::string& type) {
  if (type == "supersedes") return &p.supersedes;
  if (type == "contradicts") return &p.contradicts;
  if (type == "reinforces") return &p.reinforces;
  if (type == "specializes") return &p.specializes;
  return nullptr;
}

using DecisionKey = std::pair<std::size_t, std::size_t>;

}  // namespace

// Works in a fixed order: stories are saved first to obtain intent ids, then decisions are checked
// for duplicates, edges are resolved to final ids, and the records are stored and uploaded.
// Failing to open the repository, a missing remote or a failed save-history request ends the run
// with an error; later request failures are only logged. Chunks saved before such an error are not
// undone here.
Result<PersistResult> persist_stories(const std::string& repo_path, const std::vector<Story>& stories,
                                      const std::vector<EvolutionEdge>& edges,
                                      const std::optional<std::string>& last_inferred_sha, const ApiPtr& api,
                                      const DecisionsPtr& decision_service) {
  auto repo = Git2Repository::open(repo_path);
  if (!repo.ok()) return repo.error();
  auto remote = repo->get_remotes();
  if (!remote) return support::make_error("No remote origin found for {}", repo_path);
  const std::string origin = services::intents::intent_types::normalize_origin(*remote);
  // Optional by design: if the lookup fails, the decisions are recorded with no initial commit.
  std::optional<std::string> initial_commit;
  if (auto initial = repo->get_initial_commit(); initial.ok()) initial_commit = *initial;
  // Taken once, so all stories without a readable commit date share the same time.
  const TimePoint fallback = std::chrono::system_clock::now();

  // Caches the author date per commit, since stories may share commits. A failed lookup is stored
  // as an empty value, so it is not repeated, and the later pass over the same hashes finds an
  // entry for each.
  std::unordered_map<std::string, std::optional<TimePoint>> dates;
  for (const auto& story : stories) {
    for (const auto& sha : story.commit_shas) {
      if (dates.count(sha)) continue;
      std::optional<TimePoint> when;
      if (auto info = repo->get_commit_info(sha); info.ok()) {
        if (auto it = info->find("author_date"); it != info->end()) {
          if (auto t = support::time::parse_rfc3339(it->second); t.ok()) when = *t;
        }
      }
      dates[sha] = when;
    }
  }
  spdlog::info("Persist: searching for intent matches ({} stories)...", stories.size());

  std::vector<StoryContext> contexts;
  for (const auto& story : stories) {
    StoryContext ctx;
    // The set removes files named by several decisions and leaves the list sorted.
    std::set<std::string> files;
    for (const auto& d : story.decisions) files.insert(d.related_files.begin(), d.related_files.end());
    ctx.files.assign(files.begin(), files.end());
    std::optional<TimePoint> latest;
    for (const auto& sha : story.commit_shas) {
      auto when = dates[sha];
      // The latest dated commit represents the story; on equal dates the one listed later wins,
      // because of the >=.
      if (when && (!latest || *when >= *latest)) {
        latest = when;
        ctx.commit = sha;
      }
    }
    // With no dated commit, the first listed hash is used together with the fallback time. A story
    // without commits keeps an empty hash.
    if (!latest && !story.commit_shas.empty()) ctx.commit = story.commit_shas.front();
    ctx.authored_at = latest.value_or(fallback);
    contexts.push_back(std::move(ctx));
  }

  PersistResult result;
  // Links a position in the full story list, not in a chunk, to the intent id the API returned.
  struct SaveResult {
    std::size_t story;
    std::string intent_id;
  };
  std::vector<SaveResult> saved;
  const std::size_t n = stories.size();
  for (std::size_t s = 0; s < n; s += kChunk) {
    const std::size_t end = std::min(n, s + kChunk);
    json items = json::array();
    for (std::size_t i = s; i < end; ++i) {
      items.push_back(json{{"title", stories[i].title},
                           {"summary", stories[i].summary},
                           {"files", contexts[i].files},
                           {"templateType", template_type_of(stories[i].template_type)},
                           {"commitSha", contexts[i].commit},
                           {"authoredAt", services::decisions::format_utc(contexts[i].authored_at, false)}});
    }
    spdlog::info("Persist: save-history {}-{} of {} stories", s + 1, end, n);
    json body = {{"origin", origin}, {"stories", std::move(items)}};
    // Sent only with the final chunk. An earlier failure returns first, so the marker never goes
    // out while a preceding chunk is unsaved.
    if (end == n && last_inferred_sha) body["lastInferredSha"] = *last_inferred_sha;
    auto reply = api->make_authenticated_request("POST", "/intents/save-history", body);
    if (!reply.ok()) {
      return support::Error(
          fmt::format("Save-history failed: {}. Cannot persist without ingest.", reply.error().message()),
          reply.error());
    }
    const json results = results_of(*reply);
    spdlog::info("Save history: {} stories → {} created, {} skipped", results.size(),
                 number_or_zero(*reply, "created"), number_or_zero(*reply, "skipped"));
    for (const auto& r : results) {
      // A result that names no story of this chunk cannot be matched to one.
      if (!r.is_object() || !r.contains("storyIndex") || !r["storyIndex"].is_number_unsigned()) {
        spdlog::warn("Save-history: result without a valid storyIndex skipped: {}", r.dump());
        continue;
      }
      // The reply counts from the start of its chunk, so the chunk offset is added: storyIndex 7
      // in the chunk starting at 100 is story 107.
      const std::size_t index = s + r["storyIndex"].get<std::size_t>();
      const std::string intent_id = text_member_or(r, "intentId", "");
      // A result without an action counts as created.
      const std::string action = text_member_or(r, "action", "created");
      if (action == "skipped") {
        ++result.skipped;
        // Guards the title lookup, as the index comes from the reply. An index past the end is
        // still stored below, but matches no story later.
        if (index < n) {
          spdlog::info("Save-history: story '{}' already exists as {} (skipped)", stories[index].title, intent_id);
        }
      } else {
        ++result.created;
      }
      // Skipped stories are kept as well, so their decisions are still processed under the intent
      // that already exists.
      saved.push_back({index, intent_id});
    }
  }
  spdlog::info("Persist: save-history complete. {} created, {} skipped. Processing blocks + decisions...",
               result.created, result.skipped);

  for (std::size_t i = 0; i < n; ++i) {
    // The first result for a story wins. A story with none gets a warning and takes no part in the
    // decision steps below.
    auto it = std::find_if(saved.begin(), saved.end(), [i](const SaveResult& r) { return r.story == i; });
    if (it == saved.end()) {
      spdlog::warn("No intent result for story {}: '{}'", i, stories[i].title);
      continue;
    }
    result.story_intents.emplace_back(i, it->intent_id);
  }

  // Leads from a batch item back to its story and decision. Entries and batch items grow together,
  // so batch_index equals the position in both vectors.
  struct DecisionEntry {
    std::string intent_id;
    std::size_t batch_index;
    std::size_t story;
    std::size_t decision;
  };
  std::vector<json> batch_items;
  std::vector<DecisionEntry> entries;
  for (const auto& [story, intent_id] : result.story_intents) {
    for (std::size_t d = 0; d < stories[story].decisions.size(); ++d) {
      const auto& decision = stories[story].decisions[d];
      // This index runs on across chunks, so reply indexes are compared with it directly, with no
      // offset added as for stories.
      batch_items.push_back(json{{"index", batch_items.size()},
                                 {"intentId", intent_id},
                                 {"summary", decision.summary},
                                 {"rationale", decision.rationale},
                                 {"relatedFiles", decision.related_files}});
      entries.push_back({intent_id, entries.size(), story, d});
    }
  }
  spdlog::info("Persist: batch decision dedup for {} decisions across {} stories", batch_items.size(),
               result.story_intents.size());

  // `skip` holds the batch indexes not to be created; `existing` holds the id of the decision that
  // takes their place, where the reply gave one.
  std::set<std::size_t> skip;
  std::map<std::size_t, std::string> existing;
  for (std::size_t s = 0; s < batch_items.size(); s += kChunk) {
    const std::size_t end = std::min(batch_items.size(), s + kChunk);
    json body = {{"origin", origin},
                 {"decisions", json(std::vector<json>(batch_items.begin() + static_cast<std::ptrdiff_t>(s),
                                                      batch_items.begin() + static_cast<std::ptrdiff_t>(end)))}};
    auto reply = api->make_authenticated_request("POST", "/decisions/batch-dedup", body);
    if (!reply.ok()) {
      spdlog::warn("Batch decision dedup failed: {} — creating all decisions in batch", reply.error().message());
      // Nothing from this chunk enters `skip`, so a failed check leads to all its decisions being
      // created rather than lost.
      continue;
    }
    spdlog::info("Batch dedup decisions: {} skipped (reinforces), {} to create", number_or_zero(*reply, "skipped"),
                 number_or_zero(*reply, "toCreate"));
    for (const auto& r : results_of(*reply)) {
      if (text_member_or(r, "action", "") != "skip") continue;
      const std::size_t index = number_or_zero(r, "index");
      skip.insert(index);
      const std::string existing_id = text_member_or(r, "existingId", "");
      if (!existing_id.empty()) existing[index] = existing_id;
      // Looked up for the log line only; the skip itself is already noted.
      auto e = std::find_if(entries.begin(), entries.end(), [&](const DecisionEntry& x) { return x.batch_index == index; });
      if (e != entries.end()) {
        spdlog::info("Dedup: decision '{}' reinforces existing {} — skipped",
                     stories[e->story].decisions[e->decision].summary, existing_id);
      }
    }
  }

  // `ids` maps each story and decision pair to its final id, whether new or existing, and edges
  // are resolved through it. `new_positions` stores indexes rather than pointers because
  // new_decisions may reallocate while it grows.
  std::map<DecisionKey, std::string> ids;
  std::map<DecisionKey, std::size_t> new_positions;
  std::vector<std::pair<std::string, DecisionPoint>> new_decisions;
  for (const auto& e : entries) {
    const DecisionKey key{e.story, e.decision};
    if (skip.count(e.batch_index)) {
      // Without an existing id the pair stays out of `ids`, so edges that touch this decision are
      // dropped below.
      if (auto it = existing.find(e.batch_index); it != existing.end()) ids[key] = it->second;
      continue;
    }
    auto record = convert_decision(stories[e.story].decisions[e.decision], contexts[e.story].authored_at);
    ids[key] = record.id;
    // The position must be read before the append, while the size still equals the index the
    // record will get.
    new_positions[key] = new_decisions.size();
    new_decisions.emplace_back(e.intent_id, std::move(record));
  }

  std::map<std::string, DeferredEdgeSets> deferred;
  // Edges have to be attached before the recording loop, which moves the records out of
  // new_decisions. Each edge is stored on its later decision and names the earlier one by id.
  if (!edges.empty()) {
    std::size_t attached = 0, dropped = 0;
    for (const auto& edge : edges) {
      auto earlier = parse_decision_id(edge.earlier);
      auto later = parse_decision_id(edge.later);
      auto earlier_id = earlier ? ids.find(*earlier) : ids.end();
      if (!later || earlier_id == ids.end()) {
        ++dropped;
        continue;
      }
      std::vector<std::string>* list = nullptr;
      // A new later decision carries the edge in its own record, so no extra request is needed.
      if (auto pos = new_positions.find(*later); pos != new_positions.end()) {
        list = record_list(new_decisions[pos->second].second, edge.type);
      } else if (auto later_id = ids.find(*later); later_id != ids.end()) {
        DeferredEdgeSets probe;
        // The probe tests the type before deferred[...] is touched, since that access would create
        // an entry and cause a request with empty lists. Equal ids mean both ends were matched to
        // one existing decision, and a decision gets no edge to itself.
        if (later_id->second != earlier_id->second && probe.list(edge.type)) {
          list = deferred[later_id->second].list(edge.type);
        }
      }
      if (!list) {
        ++dropped;
        continue;
      }
      // Different earlier decisions can resolve to the same existing id, so a repeated target is
      // left out and counted neither as attached nor as dropped.
      if (std::find(list->begin(), list->end(), earlier_id->second) == list->end()) {
        list->push_back(earlier_id->second);
        ++attached;
      }
    }
    spdlog::info("Persist: {} evolution edges attached ({} deferred to existing decisions), {} dropped", attached,
                 deferred.size(), dropped);
  }

  for (auto& [intent_id, record] : new_decisions) {
    decision_service->record_decision(intent_id, origin, repo_path, initial_commit, std::move(record));
    ++result.decisions;
  }

  services::decisions::DecisionSyncService sync(api);
  // Several stories may share one intent, for example when they were skipped as duplicates of it;
  // the set makes sure its journal is uploaded once.
  std::set<std::string> handled;
  for (const auto& [story, intent_id] : result.story_intents) {
    if (!handled.insert(intent_id).second) continue;
    auto journal = decision_service->get_session(intent_id);
    if (!journal) continue;
    // Takes the decisions from the intent's journal rather than from new_decisions, whose records
    // have been moved away.
    auto items = services::decisions::DecisionSyncService::prepare_decisions(journal->decisions);
    if (items.empty()) continue;
    auto accepted = sync.upload_decisions(origin, intent_id, items);
    if (!accepted.ok()) {
      // A failed or refused upload is logged and the loop goes on; only an accepted one marks the
      // session as synced.
      spdlog::warn("Failed to push decisions for intent {}: {}", intent_id, accepted.error().message());
    } else if (*accepted) {
      spdlog::info("Uploaded {} decisions for intent {}", items.size(), intent_id);
      (void)decision_service->mark_session_synced(intent_id);
    } else {
      spdlog::warn("API rejected decisions for intent {}", intent_id);
    }
  }

  // Runs after the uploads, because the earlier ids in these lists may belong to decisions created
  // in this run.
  for (const auto& [decision_id, sets] : deferred) {
    json body = {{"supersedes", sets.supersedes},
                 {"contradicts", sets.contradicts},
                 {"reinforces", sets.reinforces},
                 {"specializes", sets.specializes},
                 {"origin", origin}};
    // The id goes into the request path, so it must first pass as a path segment. If it does not,
    // no request is made and its error takes the place of the reply, ending in the same warning.
    auto segment = support::text::path_segment(decision_id, "decision");
    auto reply = segment.ok() ? api->make_authenticated_request("PATCH", "/decisions/" + *segment + "/edges", body)
                              : support::Result<json>(segment.error());
    if (!reply.ok()) {
      spdlog::warn("Failed to attach edges to decision {}: {}", decision_id, reply.error().message());
    } else if (!(reply->is_object() && reply->contains("success") && (*reply)["success"] == json(true))) {
      spdlog::debug("Edge attach was a no-op for decision {} (already present)", decision_id);
    }
  }
  spdlog::info("Persist complete: {} new intents, {} skipped as duplicates, {} decisions", result.created,
               result.skipped, result.decisions);
  return result;
}

}  // namespace quorrel::services::inference::pipeline
