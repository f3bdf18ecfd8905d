// Writing or dropping an intent's captured decisions when it is completed or abandoned.
#include "quorrel/services/intents/completion/decisions.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/decisions/conflict_store.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/git/repo_mutex.hpp"

namespace quorrel::services::intents::completion {

using nlohmann::json;
using cloud::cloud_call;
using services::decisions::distiller::ProposedDecision;
namespace eph = services::decisions::ephemeral_store;

namespace {

// Writes the body; a failure queues it as sent. True when written.
bool write_or_queue(const DecisionPipelineServices& s, const std::string& intent_id, const json& body,
                    std::string& error) {
  auto written = cloud_call(*s.api, "POST", "/decisions/sync", body);
  if (written.ok()) return true;
  // The cloud's message goes to the caller even when queuing then succeeds, because the caller
  // logs it and may return it as the outcome's error.
  error = written.error().message();
  if (s.pending) {
    auto queued = s.pending->enqueue(services::api::PendingItem{services::api::PendingKind::DecisionsSync, intent_id, body});
    // A failed enqueue is appended to the cloud error rather than replacing it, so the one string
    // tells both what stopped the write and what stopped the queuing.
    if (!queued.ok()) error += "; " + queued.error().chain();
  }
  return false;
}

// Builds the body for both pipelines. Completion passes no deletion time; abandoning passes the
// current time, which marks the decisions as soft-deleted. The identity is applied last, onto the
// finished payload, so a body that ends up in the queue already carries it.
json sync_body(const std::string& origin, const std::string& intent_id, const std::vector<ProposedDecision>& list,
               const OutboundIdentity& identity, std::optional<services::decisions::TimePoint> deleted_at) {
  json body = services::decisions::distiller::build_distilled_sync_payload(origin, intent_id, list, deleted_at);
  identity.apply(body);
  return body;
}

}  // namespace

// Splits by membership in the id set, keeping the incoming order in both halves. Repeated ids
// count once and ids that match no proposal are ignored: proposals a, b, c with ids b, b, x give
// {b} and {a, c}.
std::pair<std::vector<ProposedDecision>, std::vector<ProposedDecision>> split_conflicting_proposals(
    std::vector<ProposedDecision> proposed, const std::vector<std::string>& ids) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<ProposedDecision> named;
  std::vector<ProposedDecision> rest;
  // Both arms are lvalues of the same type, so the conditional yields a reference and the push
  // lands in the real vector, not in a copy.
  for (auto& p : proposed) (wanted.count(p.decision_id) ? named : rest).push_back(std::move(p));
  return {std::move(named), std::move(rest)};
}

// Drains the captured decisions, gates them by changed files, distills them, checks for conflicts,
// then writes. A failure before the write puts the gated decisions back and reports
// TransientFailure with the stage's name, so a retry finds them again. A failed write does not:
// from there the queued body carries the decisions.
PipelineOutcome run_v2_pipeline(const DecisionPipelineServices& s, const std::string& origin,
                                const std::string& intent_id, const std::vector<std::string>& changed_files,
                                const services::decisions::distiller::IntentSummary& summary, const OutboundIdentity& identity) {
  using Kind = PipelineOutcome::Kind;
  PipelineOutcome out;
  // Held until return, across the distiller and cloud calls, because the decisions are out of the
  // store for that whole time and a second run for the origin would find them missing.
  auto guard = s.repo_mutex->acquire(origin);
  // Read before the drain: what is put back below belongs to this sign-in only.
  const std::uint64_t owner = s.ephemeral->generation();
  auto bucket = s.ephemeral->drain_for_intent(intent_id);
  // Orphans belong to the origin, not to an intent, so an intent with no bucket of its own can
  // still have decisions to process.
  auto orphans = s.ephemeral->take_orphans(origin);
  if (!bucket && orphans.empty()) return out;

  std::vector<eph::EphemeralDecision> candidates;
  const std::size_t own = bucket ? bucket->decisions.size() : 0;
  const std::size_t orphan_count = orphans.size();
  if (bucket) candidates = bucket->decisions;
  candidates.insert(candidates.end(), orphans.begin(), orphans.end());
  // A default-constructed time means no activity was recorded; that case, and a run made up of
  // orphans alone, uses the current time.
  auto activity = bucket && bucket->last_activity != eph::Clock::time_point{} ? bucket->last_activity
                                                                              : eph::Clock::now();
  // Own decisions and orphans pass the same gate. With 3 own and 2 orphans, 4 may be kept and 1
  // parked, and the parked one may be an own decision, which then becomes an orphan of the origin.
  auto [kept, parked] = eph::partition_by_scope(std::move(candidates), changed_files);
  spdlog::info("v2-pipeline: intent={} scope-gate: {} own + {} orphans → {} kept, {} parked ({} changed files)",
               intent_id, own, orphan_count, kept.size(), parked.size(), changed_files.size());
  // Done before any step that can fail, so the later error paths need to restore only the kept
  // decisions.
  s.ephemeral->hold_orphans(origin, std::move(parked));
  // From here an early return with nothing to write counts as Synced with a count of zero.
  out.kind = Kind::Synced;
  if (kept.empty()) return out;

  // Copies the kept decisions instead of moving them, since each failure path below hands them
  // back to the store.
  eph::Bucket gated{intent_id, origin, kept, activity};
  auto proposed = s.distiller->distill(gated, summary, changed_files);
  if (!proposed.ok()) {
    (void)s.ephemeral->append_for_owner(owner, intent_id, origin, kept);
    spdlog::warn("v2-pipeline: distillation failed for intent={}: {} — re-populated {} ephemerals for retry", intent_id,
                 proposed.error().message(), kept.size());
    out.kind = Kind::TransientFailure;
    out.stage = "distiller";
    out.error = proposed.error().message();
    return out;
  }
  spdlog::info("v2-pipeline: intent={} drained {} ephemerals → {} proposed decisions", intent_id, kept.size(),
               proposed->size());
  // An empty result is a success: the drained decisions are used up and are not put back.
  if (proposed->empty()) return out;

  auto conflicts = s.detector->detect(origin, *proposed, intent_id);
  if (!conflicts.ok()) {
    (void)s.ephemeral->append_for_owner(owner, intent_id, origin, kept);
    spdlog::warn("v2-pipeline: /check-conflicts failed for intent={}: {} — re-populated {} ephemerals for retry",
                 intent_id, conflicts.error().message(), kept.size());
    out.kind = Kind::TransientFailure;
    out.stage = "conflict-detector";
    out.error = conflicts.error().message();
    return out;
  }

  if (conflicts->empty()) {
    const json body = sync_body(origin, intent_id, *proposed, identity, std::nullopt);
    // Set before the write, so a Queued outcome also tells how many decisions are waiting.
    out.count = proposed->size();
    if (write_or_queue(s, intent_id, body, out.error)) {
      spdlog::info("v2-pipeline: intent={} synced {} distilled decisions", intent_id, out.count);
    } else {
      spdlog::warn("v2-pipeline: decisions/sync failed for intent={}: {} — queued {} distilled decisions for "
                   "sync_timer drain",
                   intent_id, out.error, out.count);
      out.kind = Kind::Queued;
    }
    return out;
  }

  std::vector<std::string> ids;
  bool unnamed = false;
  for (const auto& c : *conflicts) {
    // A conflict without a proposal id cannot be matched to a decision, so one such entry holds
    // back the whole batch: with 5 proposals and conflicts naming p2 and nothing, all 5 are held
    // and none is written.
    if (c.proposed_decision_id.empty()) unnamed = true;
    ids.push_back(c.proposed_decision_id);
  }
  std::vector<ProposedDecision> held;
  std::vector<ProposedDecision> clean;
  if (unnamed) {
    held = *proposed;
  } else {
    std::tie(held, clean) = split_conflicting_proposals(*proposed, ids);
  }
  // Parked before anything is written, so that a store that cannot take them leaves the whole
  // bucket for the next attempt. A new result replaces what an earlier attempt parked.
  if (s.conflicts) {
    auto parked = s.conflicts->record(origin, intent_id, services::decisions::conflict_detector::to_json(*conflicts),
                                      services::decisions::distiller::to_json(held));
    if (!parked.ok()) {
      (void)s.ephemeral->append_for_owner(owner, intent_id, origin, kept);
      spdlog::warn("v2-pipeline: intent={} conflicting decisions could not be parked: {} — re-populated {} "
                   "ephemerals for retry",
                   intent_id, parked.error().message(), kept.size());
      out.kind = Kind::TransientFailure;
      out.stage = "conflict-store";
      out.error = fmt::format("The conflicting decisions could not be kept: {}", parked.error().message());
      return out;
    }
  }
  // Counts written decisions only: of 5 proposals with 2 held, it is 3 after a successful write
  // and 0 after a failed one.
  std::size_t synced = 0;
  if (!clean.empty()) {
    std::string error;
    if (write_or_queue(s, intent_id, sync_body(origin, intent_id, clean, identity, std::nullopt), error)) {
      synced = clean.size();
    } else {
      spdlog::warn("v2-pipeline: intent={} non-conflicting decisions/sync failed: {} — queued {} for replay", intent_id,
                   error, clean.size());
    }
  }
  spdlog::info("v2-pipeline: intent={} {} conflict(s) — parked {} decision(s), synced {} non-conflicting; completion "
               "proceeds (no block)",
               intent_id, conflicts->size(), held.size(), synced);
  out.kind = Kind::Conflicts;
  out.count = synced;
  // Moved out last, because the log line above still reads the size.
  out.conflicts = std::move(*conflicts);
  return out;
}

// Shorter than the completion path: no orphans are taken, no scope gate runs and no conflicts are
// checked, since the decisions are stored as already deleted. Only a distiller failure restores
// the bucket and reports TransientFailure; a failed write reports Queued.
PipelineOutcome run_abandon_pipeline(const DecisionPipelineServices& s, const std::string& origin,
                                     const std::string& intent_id, const services::decisions::distiller::IntentSummary& summary,
                                     const OutboundIdentity& identity) {
  using Kind = PipelineOutcome::Kind;
  PipelineOutcome out;
  auto guard = s.repo_mutex->acquire(origin);
  auto bucket = s.ephemeral->drain_for_intent(intent_id);
  if (!bucket) return out;
  // The empty list stands for the changed files, which play no part in abandoning.
  auto proposed = s.distiller->distill(*bucket, summary, {});
  if (!proposed.ok()) {
    (void)s.ephemeral->append_for_owner(bucket->owner, intent_id, origin, bucket->decisions);
    spdlog::warn("abandon-distill: distillation failed for intent={}: {} — re-populated {} ephemerals; abandon blocked",
                 intent_id, proposed.error().message(), bucket->decisions.size());
    out.kind = Kind::TransientFailure;
    out.stage = "distiller";
    out.error = proposed.error().message();
    return out;
  }
  spdlog::info("abandon-distill: intent={} drained {} ephemerals → {} proposed decisions (no conflict check)",
               intent_id, bucket->decisions.size(), proposed->size());
  out.kind = Kind::Synced;
  if (proposed->empty()) return out;
  out.count = proposed->size();
  const json body = sync_body(origin, intent_id, *proposed, identity, services::decisions::TimePoint::clock::now());
  if (write_or_queue(s, intent_id, body, out.error)) {
    spdlog::info("abandon-distill: intent={} synced {} soft-deleted decisions", intent_id, out.count);
  } else {
    spdlog::warn("abandon-distill: decisions/sync failed for intent={}: {} — queued {} soft-deleted decisions; abandon "
                 "proceeds",
                 intent_id, out.error, out.count);
    out.kind = Kind::Queued;
  }
  return out;
}

}  // namespace quorrel::services::intents::completion
