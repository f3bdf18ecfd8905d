// Commit graph collection from the repository, graph hash and delta, per-origin graph state.
#include "quorrel/services/repo/graph.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <git2.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::repo::graph {

namespace fs = std::filesystem;
namespace rec = support::record;
namespace h = git::git2_repository::handles;
using git::git2_repository::last_git_error;
using support::Error;

// The spec ties each JSON key to a member. It is a function-local static, so it is built once, on
// the first call, and the returned reference stays valid for later callers. These nodes are also
// stored inside the saved graph state, so renaming a key here affects files already on disk as
// well as what is sent.
const rec::Spec& CommitNode::record_spec() {
  static const rec::Spec spec{"CommitNode",
                              {rec::field<&CommitNode::sha>("sha"), rec::field<&CommitNode::t>("t"),
                               rec::field<&CommitNode::p>("p")}};
  return spec;
}

// Shared by the payloads and the saved state, like the commit node's spec, so a key changed here
// changes both.
const rec::Spec& BranchHead::record_spec() {
  static const rec::Spec spec{
      "BranchHead", {rec::field<&BranchHead::name>("name"), rec::field<&BranchHead::sha>("sha")}};
  return spec;
}

const rec::Spec& RepoGraphPayload::record_spec() {
  using R = RepoGraphPayload;
  static const rec::Spec spec{"RepoGraphPayload",
                              {rec::field<&R::origin>("origin"), rec::field<&R::head>("head"),
                               rec::field<&R::heads>("heads"), rec::field<&R::nodes>("nodes"),
                               rec::field<&R::truncated>("truncated", rec::null_when_none),
                               rec::field<&R::since>("since", rec::null_when_none),
                               rec::field<&R::client_id>("client_id")}};
  return spec;
}

// Serves both directions: save_graph_state writes the file through this spec and load_graph_state
// parses it back. A changed key has to keep older state files in mind.
const rec::Spec& GraphState::record_spec() {
  using R = GraphState;
  static const rec::Spec spec{"GraphState",
                              {rec::field<&R::origin>("origin"), rec::field<&R::hash>("hash"),
                               rec::field<&R::timestamp>("timestamp"),
                               rec::field<&R::nodes>("nodes"), rec::field<&R::heads>("heads")}};
  return spec;
}

const rec::Spec& GraphDelta::record_spec() {
  using R = GraphDelta;
  static const rec::Spec spec{"GraphDelta",
                              {rec::field<&R::added_nodes>("added_nodes"),
                               rec::field<&R::removed_nodes>("removed_nodes"),
                               rec::field<&R::added_heads>("added_heads"),
                               rec::field<&R::changed_heads>("changed_heads"),
                               rec::field<&R::removed_heads>("removed_heads")}};
  return spec;
}

const rec::Spec& FullGraph::record_spec() {
  using R = FullGraph;
  static const rec::Spec spec{
      "FullGraph", {rec::field<&R::nodes>("nodes"), rec::field<&R::heads>("heads")}};
  return spec;
}

const rec::Spec& GraphDeltaPayload::record_spec() {
  using R = GraphDeltaPayload;
  static const rec::Spec spec{"GraphDeltaPayload",
                              {rec::field<&R::origin>("origin"),
                               rec::field<&R::lastKnownHash>("lastKnownHash"),
                               rec::field<&R::head>("head"), rec::field<&R::branch>("branch"),
                               rec::field<&R::delta>("delta"),
                               rec::field<&R::fullGraph>("fullGraph"),
                               rec::field<&R::truncated>("truncated"),
                               rec::field<&R::since>("since"), rec::field<&R::async>("async")}};
  return spec;
}

// The ordered JSON type keeps keys in the order they were inserted instead of sorting them by
// name.
nlohmann::ordered_json graph_delta_payload_json(const GraphDeltaPayload& payload) {
  return rec::write(payload);
}

namespace {

// The buffer has one byte more than the hex digits, for the terminator git_oid_tostr writes; the
// returned string leaves that byte out.
std::string oid_hex(const git_oid* oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return std::string(buf, GIT_OID_HEXSZ);
}

// Walks all references and keeps the local and remote-tracking branches that point straight at an
// object. Unlike for_each_branch, it filters by prefix itself, and it returns the heads in the
// iterator's order, unsorted. compute_graph_hash sorts for itself, so that order does not reach
// the hash.
Result<std::vector<BranchHead>> collect_heads(git_repository* repo) {
  git_reference_iterator* it_raw = nullptr;
  if (git_reference_iterator_new(&it_raw, repo) != 0) return last_git_error();
  std::unique_ptr<git_reference_iterator, decltype(&git_reference_iterator_free)> it(
      it_raw, &git_reference_iterator_free);
  std::vector<BranchHead> heads;
  while (true) {
    git_reference* ref_raw = nullptr;
    const int rc = git_reference_next(&ref_raw, it.get());
    // The end of the iteration is reported as a code of its own, so it has to be told apart from a
    // real failure before the general check.
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return last_git_error();
    h::Reference ref(ref_raw);
    const char* name = git_reference_name(ref.get());
    // Names end up as text in the payload and the state file, and load_graph_state refuses a file
    // that is not valid UTF-8, so such a branch is left out instead of failing the collection.
    if (name == nullptr || !support::utf8::is_valid(name)) continue;
    const std::string_view full(name);
    if (!full.starts_with("refs/heads/") && !full.starts_with("refs/remotes/")) continue;
    // Symbolic references, such as a remote's HEAD, only name another branch; listing them would
    // repeat that branch's commit under a second name.
    if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) continue;
    const git_oid* target = git_reference_target(ref.get());
    if (target == nullptr) continue;
    // The short form drops the prefix: "refs/heads/main" becomes "main" and
    // "refs/remotes/origin/main" becomes "origin/main". If there is no usable short form, the full
    // name stands in.
    const char* shorthand = git_reference_shorthand(ref.get());
    std::string short_name = shorthand != nullptr && support::utf8::is_valid(shorthand)
                                 ? std::string(shorthand)
                                 : std::string(full);
    heads.push_back(BranchHead{std::move(short_name), oid_hex(target)});
  }
  return heads;
}

using h::OidHash;
using h::OidEqual;

// Calls `each` with every local and remote-tracking branch, until one fails.
template <class Each>
Status for_each_branch(git_repository* repo, Each each) {
  // Local branches come first, then remote-tracking ones, each from an iterator of its own.
  for (const char* glob : {"refs/heads/*", "refs/remotes/*"}) {
    git_reference_iterator* it_raw = nullptr;
    if (git_reference_iterator_glob_new(&it_raw, repo, glob) != 0) return last_git_error();
    std::unique_ptr<git_reference_iterator, decltype(&git_reference_iterator_free)> it(
        it_raw, &git_reference_iterator_free);
    git_reference* ref_raw = nullptr;
    int rc = 0;
    while ((rc = git_reference_next(&ref_raw, it.get())) == 0) {
      // The handle frees the reference at the end of each round, so `each` must not keep the
      // pointer it is given.
      h::Reference ref(ref_raw);
      VELK_TRY(each(ref.get()));
    }
    // The loop ends on any nonzero code; only the normal end of the iteration lets the next
    // pattern start.
    if (rc != GIT_ITEROVER) return last_git_error();
  }
  return support::ok_status();
}

// A commit waiting in the walk, with its time read when it was reached.
struct Pending {
  std::int64_t t;
  git_oid oid;
  h::Commit commit;
};

// Newest first, ties by id, so that a limit keeps the same commits on every run.
bool older(const Pending& a, const Pending& b) {
  // The standard heap keeps its greatest element on top, so "less" has to mean older for the
  // newest commit to come out first. With times 100 and 200, the one at 200 is taken first; with
  // equal times, the smaller id is.
  if (a.t != b.t) return a.t < b.t;
  return git_oid_cmp(&a.oid, &b.oid) > 0;
}

// The commits reachable from every local and remote-tracking branch, newest first, until
// `limit` of them or the first one older than `since`. Only what lies within those bounds
// (and the parents just past them) is read, so a long history costs no more than its recent
// part: a sorted revision walk would read all of it before giving the first commit.
Result<std::vector<CommitNode>> walk_newest_first(git_repository* repo, std::size_t limit,
                                                  std::optional<std::int64_t> since) {
  // Ids are marked when they enter the queue, not when they leave it. A merge base reached through
  // two children, or a commit that several branches point to, is therefore looked up and queued
  // once.
  std::unordered_set<git_oid, OidHash, OidEqual> reached;
  std::vector<Pending> queue;
  auto reach = [&](const git_oid& oid) -> Status {
    if (!reached.insert(oid).second) return support::ok_status();
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &oid) != 0) return last_git_error();
    h::Commit commit(raw);
    // The time is read before the commit handle is moved into the entry. It is the committer's
    // time, and the heap order and the age bound both rest on it.
    queue.push_back(Pending{git_commit_time(commit.get()), oid, std::move(commit)});
    std::push_heap(queue.begin(), queue.end(), older);
    return support::ok_status();
  };

  VELK_TRY(for_each_branch(repo, [&](git_reference* ref) -> Status {
    // Branches that name no commit (a tag of a tree, a dangling symbolic name) start nothing.
    git_object* peeled_raw = nullptr;
    // Peeling follows symbolic references and annotated tags to a commit, so two names for the
    // same commit both arrive at one id, and `reach` drops the second.
    if (git_reference_peel(&peeled_raw, ref, GIT_OBJECT_COMMIT) != 0) return support::ok_status();
    h::Object peeled(peeled_raw);
    return reach(*git_object_id(peeled.get()));
  }));

  std::vector<CommitNode> nodes;
  while (!queue.empty() && nodes.size() < limit) {
    // pop_heap moves the newest entry to the back of the vector, where it can be moved out and
    // removed without disturbing the rest of the heap.
    std::pop_heap(queue.begin(), queue.end(), older);
    Pending next = std::move(queue.back());
    queue.pop_back();
    // Whatever is still queued is no newer than this commit, so the walk can stop here instead of
    // passing over one entry at a time. A commit whose time equals `since` is still taken.
    if (since && next.t < *since) break;
    CommitNode node;
    node.sha = oid_hex(&next.oid);
    node.t = next.t;
    const unsigned parents = git_commit_parentcount(next.commit.get());
    // All parent ids are recorded, even those of parents that the limit or the age bound keeps
    // out, so a node may name parents that are not in the list.
    node.p.reserve(parents);
    for (unsigned i = 0; i < parents; ++i) {
      const git_oid* parent = git_commit_parent_id(next.commit.get(), i);
      node.p.push_back(oid_hex(parent));
    }
    // The parents are read only once the commit is taken: the walk's frontier.
    if (nodes.size() + 1 < limit) {
      // The last commit that fits needs no parents queued. With a limit of 3, the third commit
      // sees nodes.size() == 2, and 2 + 1 < 3 is false, so its parents are not looked up.
      for (unsigned i = 0; i < parents; ++i) VELK_TRY(reach(*git_commit_parent_id(next.commit.get(), i)));
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Describes the checked-out commit in one line: its time, its id, two spaces, and the branch in
// the form "(HEAD -> main)". A repository whose HEAD does not lead to a commit yet gives an error,
// which collect_repo_graph passes on.
Result<std::string> head_line(git_repository* repo) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return last_git_error();
  h::Reference head(head_raw);
  git_object* obj = nullptr;
  if (git_reference_peel(&obj, head.get(), GIT_OBJECT_COMMIT) != 0) return last_git_error();
  h::Object commit(obj);
  // The cast holds because the peel above asked for a commit and would have failed for anything
  // else. The pointer belongs to the handle `commit`, which must outlive its use below.
  const auto* c = reinterpret_cast<const git_commit*>(commit.get());
  const char* shorthand = git_reference_shorthand(head.get());
  std::string tail = shorthand != nullptr && support::utf8::is_valid(shorthand)
                         ? "(HEAD -> " + std::string(shorthand) + ")"
                         : std::string("(HEAD)");
  return support::time::rfc3339(std::chrono::sys_seconds(std::chrono::seconds(git_commit_time(c))),
                               support::time::Zone::offset) + " " + oid_hex(git_commit_id(c)) + "  " + tail;
}

}  // namespace

// Gives one line per reference: its name, its symbolic target if it has one, and the id it
// resolves to. The two separators are always written, so a branch that is a plain reference reads
// "refs/heads/main", two spaces, then the id. HEAD is the first line, followed by the branches in
// sorted order.
Result<GraphTips> read_graph_tips(const git::git2_repository::Git2Repository& repository) {
  git_repository* repo = repository.raw();
  GraphTips tips;
  auto add = [&](git_reference* ref) {
    std::string line = git_reference_name(ref);
    line += ' ';
    if (git_reference_type(ref) == GIT_REFERENCE_SYMBOLIC) line += git_reference_symbolic_target(ref);
    line += ' ';
    // A name that resolves to nothing (an unborn branch) is a tip all the same.
    git_reference* resolved_raw = nullptr;
    if (git_reference_resolve(&resolved_raw, ref) == 0) {
      h::Reference resolved(resolved_raw);
      line += oid_hex(git_reference_target(resolved.get()));
    } else {
      // Failing to resolve is an expected case here, so the message libgit2 keeps for the last
      // error is cleared, and a later last_git_error() cannot pick it up.
      git_error_clear();
    }
    tips.push_back(std::move(line));
  };
  git_reference* head_raw = nullptr;
  // Looks up the HEAD reference itself rather than the branch it leads to. This keeps its symbolic
  // target in the line, so switching between two branches at the same commit still changes the
  // tips, and an unborn branch does not fail here.
  if (git_reference_lookup(&head_raw, repo, "HEAD") != 0) return last_git_error();
  h::Reference head(head_raw);
  add(head.get());
  VELK_TRY(for_each_branch(repo, [&](git_reference* ref) -> Status {
    add(ref);
    return support::ok_status();
  }));
  // HEAD was added before the branches, so there is at least one element and begin() + 1 is valid.
  // Sorting the rest makes two readings of unchanged references equal, whatever order the iterator
  // gave.
  std::sort(tips.begin() + 1, tips.end());
  return tips;
}

// Joins the bounded commit walk, the branch heads and the HEAD line into one payload. A missing
// limit takes the default, and a failure in any of the three parts fails the whole collection. The
// heads are not bounded: a branch whose commit is past the limits is still listed, though its
// commit is not among the nodes.
Result<RepoGraphPayload> collect_repo_graph(const git::git2_repository::Git2Repository& repository,
                                            std::string_view origin, std::string_view client_id,
                                            std::optional<std::size_t> commit_limit,
                                            std::optional<std::uint32_t> age_limit_days,
                                            std::chrono::system_clock::time_point now) {
  git_repository* repo = repository.raw();
  const std::size_t limit = commit_limit.value_or(kDefaultCommitLimit);
  const std::uint32_t age_days = age_limit_days.value_or(kDefaultAgeLimitDays);
  std::optional<std::int64_t> since;
  // An age of 0 days switches the age bound off and leaves `since` empty, so only the commit limit
  // ends the walk early.
  if (age_days != 0) {
    // The days are widened to 64 bits before multiplying, since in 32 bits the product would wrap
    // from 49,711 days on. For 30 days, `since` is now minus 2,592,000 seconds.
    since = seconds_since_epoch(now) - static_cast<std::int64_t>(age_days) * 86400;
  }

  auto walked = walk_newest_first(repo, limit, since);
  if (!walked.ok()) return walked.error();
  std::vector<CommitNode> nodes = std::move(walked).value();
  const std::size_t counter = nodes.size();

  auto heads = collect_heads(repo);
  if (!heads.ok()) return heads.error();
  auto head = head_line(repo);
  if (!head.ok()) return head.error();

  RepoGraphPayload payload;
  payload.origin = std::string(origin);
  payload.head = std::move(head).value();
  payload.heads = std::move(heads).value();
  payload.nodes = std::move(nodes);
  // Says that the commit limit was reached, so a history of exactly `limit` commits sets it as
  // well. A walk ended by age alone leaves it false; `since` tells of that bound.
  payload.truncated = counter >= limit;
  payload.since = since;
  payload.client_id = std::string(client_id);
  return payload;
}

GraphService::GraphService(fs::path work_dir, std::shared_ptr<git::GitService> git,
                           std::shared_ptr<api::ApiService> api, GraphServiceOptions options)
    : work_dir_(std::move(work_dir)), git_(std::move(git)), api_(std::move(api)),
      options_(std::move(options)) {}

// The options may supply a clock of their own; the age bound and the saved timestamp both take
// their time from here.
std::chrono::system_clock::time_point GraphService::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Opens the repository for this one call and runs the free function of the same name on it.
// Exceptions thrown on the way are turned into an error result, so callers have a single failure
// path for them.
Result<RepoGraphPayload> GraphService::collect_repo_graph(
    const std::string& repo_path, const std::string& origin, const std::string& client_id,
    std::optional<std::size_t> commit_limit, std::optional<std::uint32_t> age_limit_days) const {
  try {
    auto repo = git::git2_repository::Git2Repository::open(repo_path);
    if (!repo.ok()) return repo.error();
    // The namespace is spelled out because the bare name would find this class's member instead of
    // the free function.
    return graph::collect_repo_graph(*repo, origin, client_id, commit_limit, age_limit_days,
                                     now());
  } catch (const std::exception& e) {
    return Error(std::string("Task join error: ") + e.what());
  }
}

Result<CollectedGraph> GraphService::collect_ahead(const std::string& root, const std::string& origin,
                                                   const std::string& client_id) const {
  try {
    auto repo = git::git2_repository::Git2Repository::open(root);
    if (!repo.ok()) return repo.error();
    // The tips are read before the graph. If a branch moves in between, older tips go with a newer
    // graph; the other order could pair new tips with a graph that lacks their commits.
    auto tips = read_graph_tips(*repo);
    if (!tips.ok()) return tips.error();
    // Neither limit is given, so the defaults for commit count and age apply.
    auto payload = graph::collect_repo_graph(*repo, origin, client_id, std::nullopt, std::nullopt, now());
    if (!payload.ok()) return payload.error();
    return CollectedGraph{std::move(tips).value(), std::move(payload).value()};
  } catch (const std::exception& e) {
    return Error(std::string("Task join error: ") + e.what());
  }
}

// Hashes a text built from the sorted commit ids, so the order of either list does not matter.
// Nodes b and a with one head at a give "nodes:a,b|heads:a", and two empty lists give
// "nodes:|heads:". Only ids go in: times, parents and branch names do not change the hash. Two
// branches at one commit put its id in twice.
std::string GraphService::compute_graph_hash(const std::vector<CommitNode>& nodes,
                                             const std::vector<BranchHead>& heads) {
  // Views avoid copying every id just to sort it; they point into the caller's lists, which stay
  // untouched.
  std::vector<std::string_view> node_shas;
  node_shas.reserve(nodes.size());
  for (const auto& n : nodes) node_shas.emplace_back(n.sha);
  std::vector<std::string_view> head_shas;
  head_shas.reserve(heads.size());
  for (const auto& hd : heads) head_shas.emplace_back(hd.sha);
  std::sort(node_shas.begin(), node_shas.end());
  std::sort(head_shas.begin(), head_shas.end());

  std::string text = "nodes:";
  // The text is sized up front: 6 bytes for "nodes:", 7 for "|heads:", and 41 for each id, which
  // is 40 hex digits and a comma.
  text.reserve(6 + nodes.size() * 41 + 7 + heads.size() * 41);
  for (std::size_t i = 0; i < node_shas.size(); ++i) {
    if (i != 0) text += ',';
    text += node_shas[i];
  }
  text += "|heads:";
  for (std::size_t i = 0; i < head_shas.size(); ++i) {
    if (i != 0) text += ',';
    text += head_shas[i];
  }
  return support::crypto::sha256_hex(text);
}

// Compares the new graph with the saved one: commits by id, heads by name. With main at a and dev
// at b saved, and main at c and topic at b now, main is changed, topic added and dev removed, so a
// renamed branch shows up as one removal and one addition.
GraphDelta GraphService::compute_graph_delta(const std::vector<CommitNode>& nodes,
                                             const std::vector<BranchHead>& heads,
                                             const GraphState& saved) {
  // The sets and maps hold views into `nodes`, `heads` and `saved`, so those must not change while
  // the lookups are in use. The result lists below hold copies.
  std::unordered_set<std::string_view> saved_shas;
  for (const auto& n : saved.nodes) saved_shas.insert(n.sha);
  std::unordered_set<std::string_view> new_shas;
  for (const auto& n : nodes) new_shas.insert(n.sha);
  std::unordered_map<std::string_view, std::string_view> saved_heads;
  for (const auto& hd : saved.heads) saved_heads[hd.name] = hd.sha;
  std::unordered_map<std::string_view, std::string_view> new_heads;
  for (const auto& hd : heads) new_heads[hd.name] = hd.sha;

  std::vector<CommitNode> added_nodes;
  for (const auto& n : nodes) {
    if (!saved_shas.contains(n.sha)) added_nodes.push_back(n);
  }
  std::vector<std::string> removed_nodes;
  // A removed commit is reported by its id alone. It need not be gone from the repository: one
  // that has dropped out of the walk's limits since the last save is listed here too.
  for (const auto& n : saved.nodes) {
    if (!new_shas.contains(n.sha)) removed_nodes.push_back(n.sha);
  }
  std::vector<BranchHead> added_heads;
  std::vector<BranchHead> changed_heads;
  for (const auto& hd : heads) {
    const auto it = saved_heads.find(hd.name);
    if (it == saved_heads.end()) {
      added_heads.push_back(hd);
    } else if (it->second != hd.sha) {
      changed_heads.push_back(hd);
    }
  }
  std::vector<std::string> removed_heads;
  for (const auto& hd : saved.heads) {
    if (!new_heads.contains(hd.name)) removed_heads.push_back(hd.name);
  }

  // Logged before the lists are moved into the delta, while their sizes can still be read.
  spdlog::info("Graph delta computed: +{} nodes, -{} nodes, +{} heads, ~{} heads, -{} heads",
               added_nodes.size(), removed_nodes.size(), added_heads.size(),
               changed_heads.size(), removed_heads.size());

  GraphDelta delta;
  // An empty list leaves its field as default constructed, so a part without changes is not filled
  // in.
  auto keep = [](auto& list, auto& field) {
    if (!list.empty()) field = std::move(list);
  };
  keep(added_nodes, delta.added_nodes);
  keep(removed_nodes, delta.removed_nodes);
  keep(added_heads, delta.added_heads);
  keep(changed_heads, delta.changed_heads);
  keep(removed_heads, delta.removed_heads);
  return delta;
}

// ---- graph state -------------------------------------------------------------------------

std::string graph_state_folder_name(std::string_view origin,
                                    const std::optional<fs::path>& local_root) {
  // A readable part in the familiar form (separators and dots as "_")...
  std::string readable;
  for (std::size_t i = 0; i < origin.size(); ++i) {
    if (origin.substr(i).starts_with("://")) {
      readable += '_';
      // Together with the loop's own increment this passes the three characters of "://", which
      // become a single underscore.
      i += 2;
      continue;
    }
    const char c = origin[i];
    // As a signed char, a byte of a multi-byte UTF-8 character would be negative and pass for a
    // control character below; unsigned, such bytes are kept.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || c == '.' || u < 0x20 || u == 0x7f) {
      readable += '_';
    } else {
      readable += c;
    }
  }
  constexpr std::size_t kReadableMax = 96;
  // Keeps the name short: 96 readable bytes, a dash and 16 digits make at most 113 bytes.
  readable.resize(support::text::truncate_bytes(readable, kReadableMax).size());
  // ...and a digest of the exact origin, so that origins the readable part confuses keep
  // apart. Repositories without an origin remote are keyed by their root as well.
  std::string key(origin);
  if (origin == "local" && local_root) {
    // The zero byte separates the origin from the root, since a path cannot contain one.
    key += '\0';
    // The cleanup is purely textual: "/a/./b/" becomes "/a/b/", and the loop below drops the last
    // slash, so spellings of one root share a key. Symbolic links are not resolved, so a root
    // reached through a link has a key of its own.
    key += fs::path(local_root->native()).lexically_normal().native();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
  }
  // Sixteen hex digits are 64 bits of the digest. load_graph_state also compares the origin stored
  // in the file, so it does not rely on the name alone.
  return readable + "-" + support::crypto::sha256_hex(key).substr(0, 16);
}

Result<fs::path> GraphService::get_graph_state_path(std::string_view origin,
                                                    const std::optional<fs::path>& local_root) const {
  const fs::path home = support::paths::home_dir();
  // Without this check, an empty or "." home would place the state below the current directory.
  if (home.empty() || home == ".") return Error("Failed to get home directory");
  return home / ".velk-code" / graph_state_folder_name(origin, local_root) / "graph-state.json";
}

// Replaces the saved state for this origin with the given lists, computing the hash from them so
// that the stored hash and lists belong together. The folders must exist before the file is
// written, the outer one first.
Status GraphService::save_graph_state(const std::string& origin,
                                      const std::vector<CommitNode>& nodes,
                                      const std::vector<BranchHead>& heads,
                                      const std::optional<fs::path>& local_root) const {
  GraphState state;
  state.origin = origin;
  state.hash = compute_graph_hash(nodes, heads);
  state.timestamp = seconds_since_epoch(now());
  state.nodes = nodes;
  state.heads = heads;

  auto path = get_graph_state_path(origin, local_root);
  if (!path.ok()) return path.error();
  // The data directory stays private to the user.
  VELK_TRY(support::fs::create_private_dir(path->parent_path().parent_path(), 0700));
  VELK_TRY(support::fs::create_private_dir(path->parent_path(), 0700));
  // Mode 0600 gives the file to its owner alone, matching the 0700 folders around it.
  VELK_TRY(support::fs::atomic_write(*path, support::json::dump_pretty(rec::write(state)), 0600));
  spdlog::debug("Graph state saved: {} (hash: {})", origin, state.hash);
  return support::ok_status();
}

// Tells "nothing saved" from "cannot be used". A missing file, or one that belongs to another
// origin, gives an empty optional; a file that cannot be read, is not UTF-8 or does not parse
// gives an error. The stored hash is returned as it stands, not computed again.
Result<std::optional<GraphState>> GraphService::load_graph_state(
    const std::string& origin, const std::optional<fs::path>& local_root) const {
  auto path = get_graph_state_path(origin, local_root);
  if (!path.ok()) return path.error();
  std::error_code ec;
  const auto st = fs::status(*path, ec);
  // A failure to examine the path counts as no saved state too, not just a missing file.
  if (ec || !fs::exists(st)) return std::optional<GraphState>();
  auto text = support::fs::read_file(*path);
  if (!text.ok()) return text.error();
  if (!support::utf8::is_valid(*text)) {
    return Error("stream did not contain valid UTF-8");
  }
  auto state = rec::read_text<GraphState>(*text);
  if (!state.ok()) return state.error();
  // The root is not stored in the file, so for "local" repositories this check cannot tell one
  // from another; there the folder name alone keeps them apart.
  if (state->origin != origin) {
    spdlog::warn("Graph state at {} belongs to {}, not {}; ignoring it", path->string(),
                 state->origin, origin);
    return std::optional<GraphState>();
  }
  spdlog::debug("Graph state loaded: {} (hash: {})", origin, state->hash);
  return std::optional<GraphState>(std::move(state).value());
}

// Deleting a state that does not exist succeeds, so callers need not check first. The folder
// around the file is left in place.
Status GraphService::delete_graph_state(const std::string& origin,
                                        const std::optional<fs::path>& local_root) const {
  auto path = get_graph_state_path(origin, local_root);
  if (!path.ok()) return path.error();
  std::error_code ec;
  // Looks at the entry itself without following a link, so a dangling link is still found and
  // removed.
  const auto st = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(st)) return support::ok_status();
  // remove() also returns false when the file was already gone, without setting an error. Testing
  // both lets a file that vanished after the check above count as deleted.
  if (!fs::remove(*path, ec) && ec) {
    return Error(fmt::format("Failed to remove {}", path->string()), Error(ec.message()));
  }
  spdlog::debug("Graph state deleted: {}", origin);
  return support::ok_status();
}

}  // namespace quorrel::services::repo::graph
