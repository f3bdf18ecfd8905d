// Building the resolution context of an overlap with a peer's live edit.
#include "quorrel/services/pre_edit_check/resolution.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/decisions/calls.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/fs.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"

namespace quorrel::services::pre_edit_check::resolution {

using nlohmann::json;
namespace rec = support::record;

namespace {

// Collects what is needed to settle an edit that overlaps a peer's uncommitted one.
// resolution_context looks up the project by origin, has assemble_peer_file rebuild the peer's
// file from its uploaded diff, cuts the requested ranges out of it, and adds the file's decisions,
// the peer's intents and the guardrail text. materialize_peer_file goes through the same rebuild
// but hands back the file with its sha and label. Both need the project's root and initial commit
// first. Where the peer's diff or intents are missing, the reply carries an empty part and a note
// saying so.
constexpr const char* kNoPeerDiff =
    "No live peer diff was found for this file at the current baseline (the peer may have committed, reverted, "
    "or re-anchored since detection); peerSnippet is empty.";
// Used both when the peer has no intents and when the request for them failed, hence the open
// wording.
constexpr const char* kNoPeerIntent =
    "No active intent was found for this peer (it may not have one, or the uid could not be resolved); "
    "peerIntents is empty. Use the file-scoped decisions as region context.";

// Unknown parts stay empty or unset, and assemble_peer_file stops on an empty root or a missing
// initial commit.
struct ProjectView {
  std::string root;
  std::optional<std::string> initial_commit;
  std::optional<std::string> csha;
};

// Without a service or a matching project the whole view is empty. If only the initial commit
// cannot be read, root and csha are still filled, so a reply can name its baseline even though the
// peer's file cannot be rebuilt.
ProjectView project_view(const repo::RepoService* repo, const std::string& origin) {
  ProjectView view;
  if (repo == nullptr) return view;
  auto project = repo->get_project_by_origin_sync(origin);
  if (!project) return view;
  view.root = project->root.string();
  if (auto initial = repo->initial_commit(project->id); initial.ok()) view.initial_commit = std::move(initial).value();
  view.csha = project->csha;
  return view;
}

}  // namespace

const rec::Spec& ResolutionContextRequest::record_spec() {
  using R = ResolutionContextRequest;
  // The order is also that of the array form. Leaving out ranges gives an empty list, and with it
  // an empty peerSnippet.
  static const rec::Spec spec{"ResolutionContextRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::repo_path>("repoPath"),
                               rec::field<&R::peer_uid>("peerUid"), rec::field<&R::file_path>("filePath"),
                               rec::field<&R::ranges>("ranges", rec::defaulted),
                               rec::field<&R::intent_id>("intentId")}};
  return spec;
}

// Four covers the fields up to filePath; ranges and intentId are the optional tail.
support::Result<ResolutionContextRequest> read_request(const json& data) {
  // The optional tail may be left off; it takes its defaults.
  return rec::read_leading<ResolutionContextRequest>(data, 4);
}

// Both variants have the same five keys and share the confidence and the rule on committed work.
// The Completion wording asks for one recorded decision per overlap, while the ResolutionContext
// wording deals with a single peer.
json guardrail(GuardrailVariant variant) {
  const bool ctx = variant == GuardrailVariant::ResolutionContext;
  // Each inner list is a pair that starts with a string, which is what makes the JSON library
  // build an object here and not an array.
  return {
      {"triggerConfidence", 0.85},
      {"rule_committed",
       "Never overwrite a peer's committed work \u2014 yield or merge. Only override an uncommitted live diff, and "
       "only with a recorded rationale."},
      {"reversibility",
       ctx ? "Your resolution is an ordinary git edit (revert/diff is the undo). Stay in your own working tree; "
             "build no bespoke undo store."
           : "Your resolution is an ordinary git edit (revert/diff is the undo). Stay in your own working tree; "
             "build no bespoke undo."},
      {"mustRecord",
       ctx ? "Before completing, call record_decision(type=fork|tradeoff, summary, rationale, supersedes=<the peer "
             "decision you overrode, if any>, resolvedCollision={peerUid, peerLabel, ranges, baselineSha})."
           : "For each overlap, call record_decision(type=fork|tradeoff, summary, rationale, "
             "resolvedCollision={peerUid, filePath, ranges, peerLabel?, peerIntentId?, baselineSha?}) before "
             "re-completing."},
      {"thorvel",
       ctx ? "Choose or synthesize ONE coherent result. Never blindly interleave both diffs \u2014 co-located edits "
             "are not mechanically mergeable."
           : "Choose or synthesize ONE coherent result. Never blindly interleave both diffs."},
  };
}

std::vector<std::string> split_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  // "a\r\nb\n" gives "a" and "b". The lines are stored as strings of their own, so the result may
  // outlive text.
  support::lines::Reader reader(text);
  while (const auto line = reader.next()) lines.emplace_back(*line);
  return lines;
}

std::vector<RangeSnippet> slice_ranges(const std::vector<std::string>& lines,
                                       const std::vector<std::vector<std::int32_t>>& ranges) {
  std::vector<RangeSnippet> out;
  // The cap keeps end within 32 bits for the cast below, and the 64-bit loop counter can step past
  // that limit without overflow.
  const std::int64_t count = static_cast<std::int64_t>(std::min<std::size_t>(lines.size(), 0x7FFFFFFF));
  for (const auto& r : ranges) {
    // front() and back() need at least one value. Skipping an empty range means the result can be
    // shorter than ranges, so the two cannot be paired by index.
    if (r.empty()) continue;
    std::int64_t start = std::max<std::int64_t>(r.front(), 1);
    std::int64_t end = std::min<std::int64_t>(count, r.back());
    RangeSnippet s;
    s.start = static_cast<std::int32_t>(start);
    s.end = static_cast<std::int32_t>(end);
    if (count > 0 && start <= end) {
      for (std::int64_t i = start; i <= end; ++i) s.lines.push_back(lines[static_cast<std::size_t>(i - 1)]);
    }
    out.push_back(std::move(s));
  }
  return out;
}

support::Result<std::vector<json>> ResolutionContextService::fetch_peer_intents(const std::string& origin,
                                                                                const std::string& peer_uid) const {
  // Both values are encoded because an origin may contain characters such as & or #, which would
  // otherwise cut the query short.
  const std::string path = "/intents/for-peer?origin=" + support::text::percent_encode_query_value(origin) +
                           "&peerUid=" + support::text::percent_encode_query_value(peer_uid);
  auto reply = api_->make_authenticated_request("GET", path);
  if (!reply.ok()) return reply.error();
  std::vector<json> intents;
  // A successful reply of another shape counts as no intents; only a failed request is returned as
  // an error.
  if (reply->is_object()) {
    if (auto it = reply->find("intents"); it != reply->end() && it->is_array()) {
      intents.assign(it->begin(), it->end());
    }
  }
  spdlog::info("Peer {} has {} active intent(s) on {}", peer_uid, intents.size(), origin);
  return intents;
}

std::optional<AssembledPeerFile> ResolutionContextService::assemble_peer_file(
    const std::string& root, const std::optional<std::string>& initial_commit,
    const ResolutionContextRequest& request, const std::string& client_id) const {
  // Both local preconditions are checked before the download, so no request is made whose result
  // could not be used. The initial commit is needed by diff_with_peer at the end.
  if (!initial_commit || initial_commit->empty()) {
    spdlog::warn("resolution-context: no initial_commit for origin {} \u2014 cannot decrypt peer diff",
                 request.repo_origin);
    return std::nullopt;
  }
  if (root.empty()) {
    spdlog::warn("resolution-context: no project workspace for origin {}", request.repo_origin);
    return std::nullopt;
  }
  auto workstate = diff_->download_workstate(request.repo_origin, request.file_path, client_id);
  if (!workstate.ok()) {
    spdlog::warn("resolution-context: download_workstate failed: {}", workstate.error().message());
    return std::nullopt;
  }
  // The download can succeed without holding a file, which also gives no result, here without a
  // log entry.
  if (!workstate->file) return std::nullopt;
  // The peer's sha and diff key live with its change record of the file.
  const auto& changes = workstate->file->changes;
  // Changes are keyed by peer uid. The entry points into workstate, which therefore has to stay
  // alive until the return below.
  auto entry = changes.find(request.peer_uid);
  if (entry == changes.end()) {
    spdlog::info("resolution-context: peer {} has no live change on {}", request.peer_uid, request.file_path);
    return std::nullopt;
  }
  std::optional<std::string> label;
  // The label is optional: with no user list or no matching user it stays unset, the rebuild goes
  // on, and callers show the uid instead. A user's name is preferred to the email.
  if (workstate->users) {
    for (const auto& user : *workstate->users) {
      if (user.id != request.peer_uid) continue;
      label = user.name ? *user.name : user.email;
      break;
    }
  }
  auto peer = diff_->diff_with_peer(root, request.peer_uid, request.file_path, request.repo_origin,
                                    entry->second.s3key, entry->second.sha, *initial_commit);
  if (!peer.ok()) {
    spdlog::warn("resolution-context: diff_with_peer failed: {}", peer.error().message());
    return std::nullopt;
  }
  // peer_file is the path of the rebuilt file, not its text, and the sha is the one from the
  // peer's change record.
  return AssembledPeerFile{peer->peer_file, entry->second.sha, std::move(label)};
}

std::optional<MaterializedPeerFile> ResolutionContextService::materialize_peer_file(
    const std::string& origin, const std::string& file_path, const std::string& peer_uid,
    const std::string& client_id) const {
  const ProjectView project = project_view(repo_.get(), origin);
  // Ranges and intent id keep their defaults, as assemble_peer_file reads only the origin, uid and
  // path from the request.
  ResolutionContextRequest request;
  request.repo_origin = origin;
  request.repo_path = project.root;
  request.peer_uid = peer_uid;
  request.file_path = file_path;
  auto assembled = assemble_peer_file(project.root, project.initial_commit, request, client_id);
  if (!assembled) return std::nullopt;
  return MaterializedPeerFile{assembled->peer_file, assembled->sha, assembled->label.value_or(peer_uid),
                              project.root, project.csha};
}

json ResolutionContextService::resolution_context(const ResolutionContextRequest& request,
                                                  const std::string& client_id) const {
  // The root used for the rebuild comes from the project found by origin, not from the request's
  // repoPath.
  const ProjectView project = project_view(repo_.get(), request.repo_origin);
  auto assembled = assemble_peer_file(project.root, project.initial_commit, request, client_id);

  json snippets = json::array();
  if (assembled) {
    auto text = support::fs::read_file(assembled->peer_file);
    // peerDiffAvailable reports the rebuild, not this read: if reading fails, it stays true, the
    // snippets are empty and the cause is logged.
    if (text.ok()) {
      for (const auto& s : slice_ranges(split_text_lines(*text), request.ranges)) {
        snippets.push_back({{"range", {s.start, s.end}}, {"lines", s.lines}});
      }
    } else {
      spdlog::warn("resolution-context: failed to read peer file {}: {}", assembled->peer_file,
                   text.error().message());
    }
  }

  json peer = {{"uid", request.peer_uid}};
  // A label is present in each reply, with the uid as fallback, whereas sha appears only once the
  // peer's file was rebuilt.
  peer["label"] = assembled && assembled->label ? *assembled->label : request.peer_uid;
  if (assembled) peer["sha"] = assembled->sha;

  json decisions = json::array();
  {
    const auto reply = decisions::calls::decisions_by_file(*api_, request.repo_origin, request.file_path);
    // A failed request or a reply without a decisions array leaves the empty array in place.
    if (reply.ok()) {
      if (auto it = reply->find("decisions"); it != reply->end() && it->is_array()) decisions = *it;
    }
  }

  auto intents = fetch_peer_intents(request.repo_origin, request.peer_uid);
  // A failed request and an empty list are treated alike from here on: both give an empty
  // peerIntents and the same note.
  const bool has_intents = intents.ok() && !intents->empty();

  json out = {{"peer", std::move(peer)},
              {"filePath", request.file_path},
              {"ranges", request.ranges},
              {"peerDiffAvailable", assembled.has_value()},
              {"peerSnippet", std::move(snippets)},
              {"decisions", std::move(decisions)},
              {"peerIntents", has_intents ? json(*intents) : json::array()},
              {"guardrail", guardrail(GuardrailVariant::ResolutionContext)}};
  // An unknown baseline is left out of the reply instead of being sent as an empty string.
  if (project.csha && !project.csha->empty()) out["baselineSha"] = *project.csha;
  std::string note;
  if (!assembled) note = kNoPeerDiff;
  // With both parts missing, the two notes are joined by a space; with both present, the note key
  // is left out.
  if (!has_intents) note += note.empty() ? kNoPeerIntent : std::string(" ") + kNoPeerIntent;
  if (!note.empty()) out["note"] = note;
  return out;
}

}  // namespace quorrel::services::pre_edit_check::resolution
