// Arbiter: judging edit overlaps with a model and applying safe merges under the root.
#include "quorrel/services/arbiter/service.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/arbiter/apply.hpp"
#include "quorrel/services/arbiter/judge.hpp"
#include "quorrel/services/decisions/calls.hpp"
#include "quorrel/services/intents/completion_lock.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/fs.hpp"
#include "support/workers.hpp"

namespace quorrel::services::arbiter {

using nlohmann::json;
using types::ApplyOutcome;
using types::Classification;
using types::OverlapInput;
using types::OverlapVerdict;
namespace fs = std::filesystem;

namespace {

// Ends up as the verdict's reason when judge_with_text gets no peer file to compare with, so the
// model is never asked.
constexpr const char* kNotMaterialized =
    "peer's live diff could not be materialized (committed/reverted/re-anchored) \u2014 surfacing";
constexpr const char* kOutsideWorktree = "file path leaves the worktree \u2014 refused";
// Used at two points in apply_all: when two overlaps of one file were judged against different
// texts, and when the file on disk no longer equals the judged text just before the write.
constexpr const char* kChangedSinceJudged = "file changed after the judgement \u2014 not applied";

// A failed read looks the same as an empty file here. That is acceptable for the peer's text,
// which is only shown to the judge; the working file goes through read_confined instead, because a
// failure there must block the write.
std::string read_or_empty(const fs::path& path) {
  auto text = support::fs::read_file(path);
  return text.ok() ? std::move(text).value() : std::string();
}

// Builds a verdict without the model. Conflict with low confidence is the pair that can never
// qualify for auto-apply, and the peer's uid doubles as its label because no label has been looked
// up at this point.
OverlapVerdict unjudged(const OverlapInput& overlap, const char* reason) {
  OverlapVerdict v;
  v.peer_uid = overlap.peer_uid;
  v.file_path = overlap.file_path;
  v.ranges = overlap.ranges;
  v.peer_label = overlap.peer_uid;
  v.classification = Classification::conflict;
  v.confidence = types::Confidence::low;
  v.reason = reason;
  return v;
}

// Purely lexical, so both paths must already be canonical. With base /w, /w/a/b gives "a/b" and
// passes; /w itself gives "." and fails; /w2/a gives "../w2/a" and fails although the strings
// share a prefix. An empty result means no relative path exists, which also counts as outside.
bool within(const fs::path& base, const fs::path& path) {
  const fs::path rel = path.lexically_relative(base);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

const char* classification_words(Classification c) {
  switch (c) {
    case Classification::compatible: return "compatible";
    case Classification::auto_resolvable: return "auto-resolvable";
    case Classification::conflict: return "conflict";
  }
  // Reached only if the value is none of the enumerators; the most cautious word is used then.
  return "conflict";
}

std::string conflict_text(const std::string& fp) {
  return fmt::format("Conflict in {} \u2014 needs manual resolution or coordination.", fp);
}
std::string draft_text(const std::string& fp, const std::string& label) {
  return fmt::format("Draft merge proposed for {} (lines {}) \u2014 confirm before applying.", fp, label);
}

}  // namespace

// Paths are compared as plain strings, so "a.c" and "./a.c" stay two entries. The linear search
// keeps the order without a second container. The result is the file set that apply_resolutions
// locks.
std::vector<std::string> dedup_files(const std::vector<OverlapInput>& overlaps) {
  std::vector<std::string> out;
  for (const auto& o : overlaps) {
    if (std::find(out.begin(), out.end(), o.file_path) == out.end()) out.push_back(o.file_path);
  }
  return out;
}

namespace {

// The resolved root and the file's path under it: what reads and writes open beneath the
// root without following links, so a folder swapped for a link after the check leads nowhere.
std::pair<fs::path, fs::path> split_beneath(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  // The file must come from confined_file, already canonical, because it is compared lexically
  // with the canonical root; an unresolved path could give a wrong relative path.
  fs::path rel = file.lexically_relative(base);
  return {std::move(base), std::move(rel)};
}

support::Result<std::string> read_confined(const fs::path& root, const fs::path& file) {
  const auto [base, rel] = split_beneath(root, file);
  return support::fs::read_beneath(base, rel);
}

}  // namespace

// Works in two stages: the text of the path is checked first, then the place it resolves to on
// disk. Neither is enough alone, since a harmless-looking relative path can still run through a
// link that leaves the root.
std::optional<fs::path> confined_file(const fs::path& root, const std::string& file_path) {
  if (root.empty() || file_path.empty()) return std::nullopt;
  const fs::path rel(file_path);
  // Joining a path that has its own root directory onto the root would discard the root, so such
  // paths are refused before the join. The separate root checks cover platforms where a path can
  // have a root name or root directory without being absolute.
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  // Any ".." component is refused, even where the result would stay inside: "a/../b" is rejected.
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  // weakly_canonical accepts a tail that does not exist, so a missing file still yields a path
  // here and fails later on reading. The resolved target is what gets returned, so later reads and
  // writes name the real file and not a link to it.
  const fs::path target = fs::weakly_canonical(root / rel, ec);
  if (ec) return std::nullopt;
  if (!within(base, target)) return std::nullopt;
  return target;
}

// Collects the three texts the judge compares (baseline, mine, peer's), asks for a verdict and
// hands back the exact text of mine it used. apply_all needs that text to verify, splice and
// detect later changes.
ArbiterService::Judged ArbiterService::judge_with_text(const std::string& origin, const OverlapInput& overlap,
                                                       const std::string& client_id) const {
  auto peer = resolution_.materialize_peer_file(origin, overlap.file_path, overlap.peer_uid, client_id);
  if (!peer) return Judged{unjudged(overlap, kNotMaterialized), std::nullopt};

  const std::string peer_text = read_or_empty(peer->peer_file);
  // Stays empty when there is no baseline commit, the repository does not open or the file cannot
  // be read from that commit; the judge is still asked, with an empty base.
  std::string base;
  if (peer->baseline_sha && !peer->baseline_sha->empty()) {
    if (auto repo = git::git2_repository::Git2Repository::open(peer->repo_root); repo.ok()) {
      if (auto text = repo->get_file_from_commit(*peer->baseline_sha, overlap.file_path); text.ok()) {
        base = std::move(text).value();
      }
    }
  }
  // Kept optional to tell an unreadable file from an empty one. The judge sees "" in both cases,
  // but apply_all refuses to write when there is no value.
  std::optional<std::string> mine;
  if (auto file = confined_file(peer->repo_root, overlap.file_path)) {
    if (auto text = read_confined(peer->repo_root, *file); text.ok()) mine = std::move(text).value();
  }

  const auto parsed = judge::judge_overlap(peer->repo_root, overlap.file_path, base, mine.value_or(""), peer_text,
                                           peer->peer_label, overlap.ranges);
  OverlapVerdict v;
  v.peer_uid = overlap.peer_uid;
  v.file_path = overlap.file_path;
  v.ranges = overlap.ranges;
  v.peer_label = peer->peer_label;
  v.classification = parsed.classification;
  v.confidence = parsed.confidence;
  v.merged_regions = parsed.merged_regions;
  v.reason = parsed.reason;
  v.risk = types::Risk{parsed.risk_perf, parsed.risk_security};
  v.peer_diff_available = true;
  // All conditions must hold: auto_resolvable or compatible, high confidence and neither risk
  // flag. The same verdict with only the performance flag set gives false. This is the judge's
  // view alone; apply_all can still withdraw it after verification or a failed write.
  v.would_auto_apply = parsed.classification != Classification::conflict &&
                       parsed.confidence == types::Confidence::high && !parsed.risk_perf && !parsed.risk_security;
  // mine is moved out only now, after judge_overlap has read it.
  return Judged{std::move(v), std::move(mine)};
}

OverlapVerdict ArbiterService::judge_one(const std::string& origin, const OverlapInput& overlap,
                                         const std::string& client_id) const {
  return judge_with_text(origin, overlap, client_id).verdict;
}

// Judges each overlap and writes nothing, hence suggest_only is always true. The logged count
// precedes any adversarial verification, so it can be higher than the number apply_resolutions
// would really write.
types::ResolveResponse ArbiterService::resolve(const types::ResolveRequest& request,
                                               const std::string& client_id) const {
  types::ResolveResponse response;
  std::size_t auto_count = 0;
  for (const auto& overlap : request.overlaps) {
    response.verdicts.push_back(judge_one(request.repo_origin, overlap, client_id));
    if (response.verdicts.back().would_auto_apply) ++auto_count;
  }
  spdlog::info("arbiter:resolve origin={} overlaps={} \u2192 would_auto_apply={}", request.repo_origin,
               request.overlaps.size(), auto_count);
  response.suggest_only = true;
  return response;
}

// The path for callers that must not write: verdicts get a tier but no verification pass. Tier 0
// means nothing to merge, 2 a draft that can be offered, 3 a conflict for manual resolution.
std::vector<ApplyOutcome> ArbiterService::surface_all(const std::vector<OverlapInput>& overlaps,
                                                      const std::string& origin, const std::string& client_id) const {
  std::vector<ApplyOutcome> out;
  for (const auto& overlap : overlaps) {
    ApplyOutcome o;
    o.verdict = judge_one(origin, overlap, client_id);
    if (o.verdict.classification == Classification::compatible && o.verdict.merged_regions.empty()) {
      o.tier = 0;
    } else {
      o.tier = apply::draftable_regions(o.verdict.merged_regions, overlap.ranges) ? 2 : 3;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Runs in two phases. The first judges and verifies each overlap and either settles its outcome or
// queues its regions under the file; the second handles each queued file as a unit, with one
// splice, one re-read and one write. Tier 1, applied, is given only in the second phase, after the
// write succeeded.
std::vector<ApplyOutcome> ArbiterService::apply_all(const std::string& origin, const std::string& root,
                                                    const std::string& intent_id,
                                                    const std::optional<std::string>& baseline,
                                                    const std::vector<OverlapInput>& overlaps,
                                                    const std::string& client_id) const {
  struct Pending {
    // Position in both overlaps and outcomes, which run in parallel, so the second phase can find
    // its way back to the originating overlap.
    std::size_t index;
    std::vector<types::MergedRegion> regions;
    std::string label;
  };
  struct FileWork {
    fs::path path;
    std::string judged_text;
    std::vector<Pending> pending;
  };
  // Sized up front so that outcome i belongs to overlap i, whatever order the files are written
  // in.
  std::vector<ApplyOutcome> outcomes(overlaps.size());
  // The map iterates in sorted path order; this list keeps the order in which files first got a
  // region to apply.
  std::vector<std::string> file_order;
  std::map<std::string, FileWork> files;

  for (std::size_t i = 0; i < overlaps.size(); ++i) {
    const OverlapInput& overlap = overlaps[i];
    const std::string& fp = overlap.file_path;
    ApplyOutcome& o = outcomes[i];
    const auto file = confined_file(root, fp);
    // Checked before judging, so a refused path costs no model call and none of its content is
    // read.
    if (!file) {
      o.verdict = unjudged(overlap, kOutsideWorktree);
      o.tier = 3;
      o.announcement = conflict_text(fp);
      o.verify_issue = kOutsideWorktree;
      continue;
    }
    Judged judged = judge_with_text(origin, overlap, client_id);
    o.verdict = std::move(judged.verdict);
    const std::string peer = o.verdict.peer_label;
    if (o.verdict.classification == Classification::compatible && o.verdict.merged_regions.empty()) {
      o.tier = 0;
      o.announcement = fmt::format(
          "Compatible \u2014 your change and {}'s coexist in {} with no functional overlap; nothing to apply.", peer,
          fp);
      continue;
    }
    const auto regions = apply::draftable_regions(o.verdict.merged_regions, overlap.ranges);
    // Without draftable regions there is nothing to propose, so the overlap drops to tier 3 and
    // the judge's own reason is passed on as the issue.
    if (!regions) {
      o.verdict.would_auto_apply = false;
      o.tier = 3;
      o.announcement = conflict_text(fp);
      o.verify_issue = o.verdict.reason;
      continue;
    }
    const std::string label = regions_label(*regions);
    if (!judged.mine) {
      // Nothing we could not read is ever overwritten.
      o.verdict.would_auto_apply = false;
      o.tier = 2;
      o.announcement = draft_text(fp, label);
      o.verify_issue = "working file could not be read \u2014 not applied";
      continue;
    }
    // Verification also runs for merges that will only be drafts, so that the draft can carry the
    // concern. It stops at the first region that is not clean, and that region's issue is the one
    // reported.
    std::optional<verify::VerifyVerdict> flagged;
    for (const auto& r : *regions) {
      auto v = verify::verify_merge(root, fp, *judged.mine, r.merged_code, r.start_line, r.end_line);
      if (!v.clean) {
        flagged = std::move(v);
        break;
      }
    }
    if (!o.verdict.would_auto_apply) {
      o.tier = 2;
      o.announcement = draft_text(fp, label);
      if (flagged) o.verify_issue = flagged->issue.value_or("adversarial verify flagged a concern");
      continue;
    }
    // The judge would have allowed this merge, but a single flagged region is enough to turn the
    // whole overlap into a draft.
    if (flagged) {
      o.verdict.would_auto_apply = false;
      o.tier = 2;
      o.announcement = fmt::format(
          "Draft merge for {} (lines {}) \u2014 adversarial verify flagged a concern; review before applying.", fp,
          label);
      o.verify_issue = flagged->issue.value_or("adversarial verify flagged a regression");
      continue;
    }
    // The first overlap to get this far fixes the text for its file. Judging takes time and the
    // file may change between two overlaps; a later one judged against other text is kept out,
    // because its line numbers may point at different lines.
    auto [it, first] = files.try_emplace(fp);
    if (first) {
      file_order.push_back(fp);
      it->second.path = *file;
      it->second.judged_text = *judged.mine;
    } else if (it->second.judged_text != *judged.mine) {
      o.verdict.would_auto_apply = false;
      o.tier = 2;
      o.announcement = draft_text(fp, label);
      o.verify_issue = kChangedSinceJudged;
      continue;
    }
    it->second.pending.push_back(Pending{i, *regions, label});
  }

  // Every region of one file goes in with one splice against the text that was judged.
  for (const auto& fp : file_order) {
    FileWork& work = files[fp];
    std::vector<types::MergedRegion> all;
    for (const auto& p : work.pending) all.insert(all.end(), p.regions.begin(), p.regions.end());
    const auto spliced = apply::splice_regions(work.judged_text, all);
    // Gives every overlap queued for the file the same outcome, since the file is written whole or
    // not at all. The changed-file case below has its own loop because its announcement needs each
    // overlap's label.
    auto downgrade = [&](std::uint8_t tier, std::optional<std::string> announcement,
                         std::optional<std::string> issue) {
      for (const auto& p : work.pending) {
        ApplyOutcome& o = outcomes[p.index];
        o.verdict.would_auto_apply = false;
        o.tier = tier;
        o.announcement = announcement;
        o.verify_issue = issue;
      }
    };
    if (!spliced) {
      downgrade(3, fmt::format("Conflict in {} \u2014 overlapping merge regions could not be applied safely.", fp),
                std::nullopt);
      continue;
    }
    // The write replaces the whole file with text built from judged_text, so an edit saved during
    // the model calls would be lost. Reading again here detects it and leaves the merge as a
    // draft.
    auto now = read_confined(root, work.path);
    if (!now.ok() || *now != work.judged_text) {
      for (const auto& p : work.pending) {
        ApplyOutcome& o = outcomes[p.index];
        o.verdict.would_auto_apply = false;
        o.tier = 2;
        o.announcement = draft_text(fp, p.label);
        o.verify_issue = kChangedSinceJudged;
      }
      continue;
    }
    std::error_code ec;
    const auto perms = fs::symlink_status(work.path, ec).permissions();
    // The file's current permission bits are passed to the write, so a script with mode 0755 is
    // written with 0755; 0644 is used only if the status cannot be read.
    const mode_t mode = ec ? 0644 : static_cast<mode_t>(perms & fs::perms::mask);
    const auto [base, rel] = split_beneath(root, work.path);
    if (auto written = support::fs::write_beneath(base, rel, *spliced, mode); !written.ok()) {
      // No announcement is set on this path; the error text travels in verify_issue.
      downgrade(2, std::nullopt, "write failed: " + written.error().message());
      continue;
    }
    for (const auto& p : work.pending) {
      ApplyOutcome& o = outcomes[p.index];
      o.tier = 1;
      o.applied = true;
      o.verify_issue = std::nullopt;
      o.announcement = fmt::format(
          "Velk auto-resolved an overlap in {} (lines {}) against {}: merged region(s) applied and recorded. Review "
          "the change; revert is an ordinary git op.",
          fp, p.label, o.verdict.peer_label);
      // Called only after the file is on disk, once per overlap, so peers are not told about a
      // merge that failed.
      record_and_announce(origin, intent_id, overlaps[p.index], o.verdict, p.label, *o.announcement, baseline);
    }
  }
  return outcomes;
}

void ArbiterService::record_and_announce(const std::string& origin, const std::string& intent_id,
                                         const OverlapInput& overlap, const OverlapVerdict& verdict,
                                         const std::string& label, const std::string& announcement,
                                         const std::optional<std::string>& baseline) const {
  // The broadcast goes out first and does not depend on an intent; only the decision record below
  // needs one.
  channel_.send(json{{"type", "orchestration:arbiter-auto-applied"},
                     {"repoOrigin", origin},
                     {"intentId", intent_id},
                     {"filePath", overlap.file_path},
                     {"ranges", overlap.ranges},
                     {"peerUid", overlap.peer_uid},
                     {"peerLabel", verdict.peer_label},
                     {"announcement", announcement}});
  if (intent_id.empty()) return;
  decisions::calls::RecordDecisionRequest decision;
  decision.repo_origin = origin;
  decision.intent_id = intent_id;
  decision.type = "fork";
  decision.summary =
      fmt::format("Velk auto-resolved overlap in {} L{} vs {}", overlap.file_path, label, verdict.peer_label);
  decision.rationale = fmt::format(
      "Arbiter v2 auto-applied a {} merge (high confidence, no risk flag) that passed the "
      "adversarial verify pass; written to the agent worktree.",
      classification_words(verdict.classification));
  decision.related_files = {overlap.file_path};
  decision.source = "agent";
  decision.resolved_collision = json{{"peerUid", overlap.peer_uid},
                                     {"peerLabel", verdict.peer_label},
                                     {"filePath", overlap.file_path},
                                     {"ranges", overlap.ranges},
                                     {"baselineSha", baseline ? json(*baseline) : json(nullptr)}};
  const auto recorded = decisions::calls::record_decision(*api_, *repo_, *workspaces_, decision);
  // A failed record is logged and not passed on, because the merge is already written and its
  // outcome stays applied.
  if (!recorded.ok()) {
    spdlog::warn("arbiter: failed to record auto-resolution decision for {}: {}", overlap.file_path,
                 recorded.error().message());
  }
}

// Writes only in an agent's worktree and only while holding the completion lock; in the other
// cases it falls back to surface_all.
types::ApplyResponse ArbiterService::apply_resolutions(const types::ResolveRequest& request,
                                                       const std::string& client_id) const {
  const std::string& origin = request.repo_origin;
  const std::string intent_id = request.intent_id.value_or("");
  auto project = repo_->get_project_by_origin_sync(origin);
  types::ApplyResponse response;
  // An unknown project is treated like a human checkout: verdicts are returned and no file is
  // touched.
  if (!project || !project->agent_id) {
    response.outcomes = surface_all(request.overlaps, origin, client_id);
    response.suggest_only = true;
    spdlog::info("arbiter:apply origin={} \u2192 human checkout, suggest-only ({} overlaps surfaced)", origin,
                 response.outcomes.size());
    return response;
  }
  const std::string root = project->root.string();
  const std::string agent_id = *project->agent_id;
  const std::string client_key = project->agent_client_id.value_or(client_id);
  std::optional<std::string> baseline = project->csha;
  // An empty hash is turned into no baseline, so the lock and the decision record do not receive
  // an empty string as a commit.
  if (baseline && baseline->empty()) baseline.reset();

  // Taken for all files of the request before any judging, so judgement, write and publication all
  // happen under one lock.
  auto lock = intents::completion_lock::CompletionLockGuard::acquire_with(api_, origin, intent_id,
                                                                 dedup_files(request.overlaps), baseline);
  if (auto* busy = std::get_if<intents::completion_lock::CompletionLockBusy>(&lock)) {
    std::string files;
    // Each path is written as a JSON string, quoted and escaped, so a comma or line break inside a
    // name cannot blur the list in the log.
    for (const auto& f : busy->conflicting_files) files += (files.empty() ? "" : ", ") + json(f).dump();
    spdlog::warn("arbiter:apply file-set locked by {} on [{}] \u2014 surfacing", busy->held_by, files);
    response.outcomes = surface_all(request.overlaps, origin, client_id);
    response.lock_held_by = busy->held_by;
    // False even though nothing was written: this is an agent worktree, and lock_held_by tells the
    // caller why the verdicts were only surfaced.
    response.suggest_only = false;
    return response;
  }
  auto& guard = std::get<intents::completion_lock::CompletionLockGuard>(lock);

  response.outcomes = apply_all(origin, root, intent_id, baseline, request.overlaps, client_id);
  std::size_t applied = 0;
  for (const auto& o : response.outcomes) applied += o.applied ? 1 : 0;
  if (applied > 0) {
    // Publishing is needed only if a file changed. The worker captures its values by copy, and its
    // exceptions are swallowed inside it; the outer handler covers the case where the thread
    // cannot be started. Neither failure alters the outcomes.
    try {
      // On a thread of its own, away from the request's run-time state; the merge waits for it.
      support::workers::start("agent-publish", [repo = repo_, client_key, agent_id, root] {
        try {
          repo->maybe_publish_agent_diff(client_key, agent_id, root);
        } catch (...) {
          // The publication is best effort; the merge itself is already written.
        }
      }).wait();
    } catch (const std::system_error& e) {
      spdlog::warn("arbiter:apply could not start the diff publication: {}", e.what());
    }
  }
  // Released only after the publication has finished, so the lock also covers the published diff.
  guard.release();
  spdlog::info("arbiter:apply origin={} overlaps={} applied={}", origin, response.outcomes.size(), applied);
  response.suggest_only = false;
  return response;
}

}  // namespace quorrel::services::arbiter
