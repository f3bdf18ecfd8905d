// The libgit2 repository wrapper's history: the root commit that keys a repository, commits
// between two, files as a commit holds them, and the lines commits changed.
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <git2.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_common.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "support/utf8.hpp"
#include "support/text.hpp"

namespace quorrel::services::git::git2_repository {

namespace fs = std::filesystem;
using namespace handles;
using support::Error;
using git2_common::oid_hex;
using git2_common::wrap;

namespace {

// The tree is a separate libgit2 object with its own handle, so it stays usable after the commit
// it came from is freed; both diff methods below let the parent commit go and keep its tree.
Result<Tree> commit_tree(git_commit* commit) {
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) != 0) return last_git_error();
  return Tree(tree);
}

// `named`: the error says which revision was missing or was no commit.
Result<Commit> resolve_commit(git_repository* repo, std::string_view revision, bool named = false) {
  // libgit2 wants a terminated string, which a string_view does not promise.
  std::string rev(revision);
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, rev.c_str()) != 0) {
    return named ? wrap(fmt::format("Commit not found: {}", revision)) : last_git_error();
  }
  // Owned from here on, so the early return below frees it as well.
  Object owned(obj);
  git_object* peeled = nullptr;
  // Peeling follows an annotated tag to the commit it points at. A revision naming a tree or a
  // blob resolves above but fails here, hence the two different messages.
  if (git_object_peel(&peeled, owned.get(), GIT_OBJECT_COMMIT) != 0) {
    return named ? wrap(fmt::format("Not a commit: {}", revision)) : last_git_error();
  }
  // The cast holds because the peel asked for a commit. The peeled object carries its own
  // reference even when the revision already was a commit, so both handles must free theirs.
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

}  // namespace

namespace {

using Odb = Handle<git_odb, git_odb_free>;
using OdbObject = Handle<git_odb_object, git_odb_object_free>;


// A root commit and its commit time; the older one wins, the smaller id between equals.
struct RootChoice {
  git_oid root{};
  std::int64_t time = 0;

  // A strict order over time and then id, so the winner does not depend on the order in which the
  // walk meets the roots. Times 100 and 200 pick 100 whatever the ids are; ids matter only at
  // equal times.
  bool before(const RootChoice& other) const {
    if (time != other.time) return time < other.time;
    return git_oid_cmp(&root, &other.root) < 0;
  }
};

// The choice for each commit already walked from. A commit id fixes its whole history, so the
// answer holds in every repository that holds the commit; HEAD moving on then costs a walk of
// the new commits only.
class RootMemo {
 public:
  // Returns a copy, so the caller holds no reference into the map when another thread clears it.
  std::optional<RootChoice> find(const git_oid& oid) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(oid);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const git_oid& oid, const RootChoice& choice) {
    std::lock_guard lock(mutex_);
    // A full map is emptied, not trimmed. Losing entries costs only a longer walk later, since
    // each answer can be worked out again from the repository.
    if (map_.size() >= kLimit) map_.clear();
    map_[oid] = choice;
  }
  // Copies the map under the lock, so the caller can take its time over the entries without
  // blocking walks in other threads.
  std::vector<std::pair<git_oid, RootChoice>> entries() {
    std::lock_guard lock(mutex_);
    return {map_.begin(), map_.end()};
  }

 private:
  static constexpr std::size_t kLimit = 4096;
  std::mutex mutex_;
  std::unordered_map<git_oid, RootChoice, OidHash, OidEqual> map_;
};

// One memo for the whole process, built on first use; C++ makes that first construction
// thread-safe, and the memo's own mutex covers the calls after it.
RootMemo& root_memo() {
  static RootMemo memo;
  return memo;
}

// Parent ids and committer time from a commit object's header lines.
struct CommitHeader {
  std::vector<git_oid> parents;
  std::int64_t time = 0;
};

// Reads the header line by line and skips the fields it does not need. Returns nothing when a
// parent id or the committer time cannot be parsed, so that a damaged commit is not mistaken for a
// root.
std::optional<CommitHeader> read_commit_header(std::string_view data) {
  CommitHeader out;
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    // Without a newline, nl is npos and the line is all that remains; the check at the end of the
    // loop then stops.
    const std::string_view line = data.substr(0, nl);
    // A blank line ends the header. Reading on would take message text that starts with "parent "
    // for a real parent.
    if (line.empty()) break;
    if (line.substr(0, 7) == "parent ") {
      git_oid parent;
      // The length is checked first because the parser gets a bare pointer and would otherwise
      // read past the line. 7 is the length of "parent ".
      if (line.size() < 7 + GIT_OID_HEXSZ || git_oid_fromstrn(&parent, line.data() + 7, GIT_OID_HEXSZ) != 0) {
        return std::nullopt;
      }
      out.parents.push_back(parent);
    } else if (line.substr(0, 10) == "committer ") {
      // The time follows the last '>', after the name and the mail address. For "committer A <a@b>
      // 1700000000 +0200" the rest is " 1700000000 +0200"; once the leading space is dropped,
      // from_chars reads 1700000000 and stops before the zone, which does not alter the instant.
      const std::size_t gt = line.rfind('>');
      if (gt == std::string_view::npos) return std::nullopt;
      std::string_view rest = line.substr(gt + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.time);
      // Also set when the number does not fit in 64 bits.
      if (ec != std::errc()) return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// Turns the memo into plain text entries that remember_roots can take back, in another process for
// instance. The order is that of a hash map and means nothing.
std::vector<Git2Repository::KnownRoot> Git2Repository::known_roots() {
  std::vector<KnownRoot> out;
  for (const auto& [commit, choice] : root_memo().entries()) {
    out.push_back(KnownRoot{oid_hex(&commit), oid_hex(&choice.root), choice.time});
  }
  return out;
}

// Feeds entries from known_roots back into the memo, so get_initial_commit can stop at those
// commits. The ids are checked for form only; whether the root really belongs to the commit is
// taken from the caller.
void Git2Repository::remember_roots(const std::vector<KnownRoot>& roots) {
  const auto parse = [](const std::string& hex, git_oid& oid) {
    // Full-length ids only, as an abbreviated one would not be a usable map key.
    return hex.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&oid, hex.data(), hex.size()) == 0;
  };
  for (const KnownRoot& known : roots) {
    git_oid commit;
    RootChoice choice;
    choice.time = known.time;
    // An entry with a malformed id is skipped and the others are still taken.
    if (parse(known.commit, commit) && parse(known.root, choice.root)) root_memo().put(commit, choice);
  }
}

// Answers from the memo alone, without a repository or a walk; nothing means "not known yet", not
// "no root".
std::optional<std::string> Git2Repository::known_root(std::string_view commit) {
  git_oid oid;
  if (commit.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0) {
    // The failed parse may have left a message in libgit2's error state. It is cleared so that a
    // later last_git_error() does not report it for something else.
    git_error_clear();
    return std::nullopt;
  }
  if (auto known = root_memo().find(oid)) return oid_hex(&known->root);
  return std::nullopt;
}

// The key of a repository derives from this commit, so every branch of one history must agree
// on it: of the root commits reachable from HEAD, the one with the oldest commit time (the
// smallest id between equal times). It depends only on which roots the history holds, not on
// how they were merged; a history with one root gives that root.
Result<std::string> Git2Repository::get_initial_commit() const {
  git_oid head;
  // Follows HEAD through its branch to an id. It fails on a branch that has no commit yet.
  if (git_reference_name_to_id(&head, repo_, "HEAD") != 0) return wrap("Failed to push HEAD to revwalk");
  RootMemo& memo = root_memo();
  if (auto known = memo.find(head)) return oid_hex(&known->root);

  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, repo_) != 0) return wrap("Failed to create revwalk");
  Odb odb(odb_raw);
  // Raw object reads: parsing only parents and time, and filling no object cache, keeps a
  // walk of a long history cheap.
  std::unordered_set<git_oid, OidHash, OidEqual> seen;
  // An explicit stack instead of recursion, so a history of any length does not eat the call
  // stack.
  std::vector<git_oid> pending{head};
  std::optional<RootChoice> best;
  auto consider = [&](const RootChoice& c) {
    if (!best || c.before(*best)) best = c;
  };
  while (!pending.empty()) {
    const git_oid oid = pending.back();
    pending.pop_back();
    // Merges make one commit reachable by several paths. Without this check its ancestors would be
    // walked once per path.
    if (!seen.insert(oid).second) continue;
    // HEAD itself was looked up before the walk began, so only its ancestors are asked for here.
    if (!git_oid_equal(&oid, &head)) {
      if (auto known = memo.find(oid)) {
        // The remembered choice already covers everything behind this commit, so its parents are
        // not pushed. With HEAD two commits ahead of a remembered one, just those two are read.
        consider(*known);
        continue;
      }
    }
    git_odb_object* object_raw = nullptr;
    // Parents come from the commit's own text, so one that the object store lacks, as past the
    // edge of a shallow clone, ends in an error and not in a wrong root.
    if (git_odb_read(&object_raw, odb.get(), &oid) != 0) return wrap("Failed to find commit");
    OdbObject object(object_raw);
    if (git_odb_object_type(object.get()) != GIT_OBJECT_COMMIT) {
      return Error("Failed to find commit", Error("not a commit: " + oid_hex(&oid)));
    }
    // The view points into the object's buffer, so object must live until parsing is done; the
    // header keeps copies of the ids.
    const auto header = read_commit_header(std::string_view(
        static_cast<const char*>(git_odb_object_data(object.get())), git_odb_object_size(object.get())));
    if (!header) return Error("Failed to find commit", Error("malformed commit: " + oid_hex(&oid)));
    // No parents means a root. It competes with the other roots and with the choices taken from
    // the memo.
    if (header->parents.empty()) consider(RootChoice{oid, header->time});
    pending.insert(pending.end(), header->parents.begin(), header->parents.end());
  }
  if (!best) return Error("No initial commit found");
  // Stored for HEAD alone. Midway through the walk, best mixes roots from different branches, so
  // it would be no valid answer for the commits passed on the way.
  memo.put(head, *best);
  return oid_hex(&best->root);
}

// Commits reachable from `to` but not from `from`, newest first: `to` is included and `from` is
// not. In a line A-B-C-D, from B to D gives D, C. If `to` is an ancestor of `from`, or the same
// commit, the result is empty, not an error.
Result<std::vector<std::string>> Git2Repository::get_commits_between(std::string_view from,
                                                                     std::string_view to) const {
  Result<Commit> to_commit = resolve_commit(repo_, to);
  if (!to_commit.ok()) return to_commit.error();
  Result<Commit> from_commit = resolve_commit(repo_, from);
  if (!from_commit.ok()) return from_commit.error();
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo_) != 0) return last_git_error();
  Revwalk walk(raw);
  // Hiding a commit hides its ancestors too, which is what cuts the walk off at `from`.
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TIME) != 0 ||
      git_revwalk_push(walk.get(), git_commit_id(to_commit->get())) != 0 ||
      git_revwalk_hide(walk.get(), git_commit_id(from_commit->get())) != 0) {
    return last_git_error();
  }
  std::vector<std::string> out;
  git_oid oid;
  while (true) {
    int rc = git_revwalk_next(&oid, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return last_git_error();
    out.push_back(oid_hex(&oid));
  }
  return out;
}

// The text variant of get_blob_from_commit: the same lookup and errors, plus a refusal of bytes
// that are not UTF-8.
Result<std::string> Git2Repository::get_file_from_commit(std::string_view revision,
                                                         std::string_view file_path) const {
  auto content = get_blob_from_commit(revision, file_path);
  if (content.ok() && !support::utf8::is_valid(*content)) {
    return support::make_error("File content is not valid UTF-8: {}", file_path);
  }
  return content;
}

// Returns the bytes as stored, with no check of their encoding. The path is relative to the root
// of the tree, with '/' between its parts.
Result<std::string> Git2Repository::get_blob_from_commit(std::string_view revision,
                                                         std::string_view file_path) const {
  Result<Commit> resolved = resolve_commit(repo_, revision, true);
  if (!resolved.ok()) return resolved.error();
  Commit commit = std::move(resolved).value();
  Result<Tree> tree = commit_tree(commit.get());
  if (!tree.ok()) return tree.error();
  const std::string path(file_path);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree->get(), path.c_str()) != 0) {
    return wrap(fmt::format("File not found in commit {}: {}", revision, file_path));
  }
  TreeEntry entry(entry_raw);
  // A submodule entry names a commit of another repository, so loading it from this one would fail
  // with a less helpful message.
  if (git_tree_entry_type(entry.get()) == GIT_OBJECT_COMMIT) {
    return support::make_error("Object is not a blob: {}", file_path);
  }
  git_object* blob_obj = nullptr;
  if (git_tree_entry_to_object(&blob_obj, repo_, entry.get()) != 0) return last_git_error();
  Object blob(blob_obj);
  // Catches a path that names a folder.
  if (git_object_type(blob.get()) != GIT_OBJECT_BLOB) {
    return support::make_error("Object is not a blob: {}", file_path);
  }
  auto* b = reinterpret_cast<git_blob*>(blob.get());
  // Copied with its explicit size, so NUL bytes survive, and before the handle frees the buffer
  // the pointer leads into.
  return std::string(static_cast<const char*>(git_blob_rawcontent(b)),
                     static_cast<std::size_t>(git_blob_rawsize(b)));
}

Result<std::vector<ChangedRange>> Git2Repository::get_commit_changed_ranges(
    std::string_view revision) const {
  Result<Commit> resolved = resolve_commit(repo_, revision, true);
  if (!resolved.ok()) return resolved.error();
  Commit commit = std::move(resolved).value();
  Result<Tree> tree = commit_tree(commit.get());
  if (!tree.ok()) return tree.error();
  // Stays empty for a root commit. The diff then runs against nothing, and the commit's files
  // count as added.
  Tree parent_tree;
  if (git_commit_parentcount(commit.get()) > 0) {
    git_commit* parent_raw = nullptr;
    // Parent 0 only: a merge is measured against the branch it was merged into.
    if (git_commit_parent(&parent_raw, commit.get(), 0) != 0) return last_git_error();
    Commit parent(parent_raw);
    Result<Tree> pt = commit_tree(parent.get());
    if (!pt.ok()) return pt.error();
    parent_tree = std::move(*pt);
  }
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  // Lines that differ in whitespace alone do not count as changed.
  opts.flags |= GIT_DIFF_IGNORE_WHITESPACE;
  git_diff* diff_raw = nullptr;
  if (git_diff_tree_to_tree(&diff_raw, repo_, parent_tree.get(), tree->get(), &opts) != 0) {
    return last_git_error();
  }
  Diff diff(diff_raw);
  std::vector<ChangedRange> out;
  // libgit2 takes a plain function pointer, so the lambda captures nothing and reaches the result
  // vector through payload. Returning 0 lets the iteration go on; anything else would stop it.
  auto hunk_cb = [](const git_diff_delta* delta, const git_diff_hunk* hunk, void* payload) -> int {
    if (delta->status == GIT_DELTA_DELETED || delta->status == GIT_DELTA_IGNORED) return 0;
    // A hunk that only removes lines leaves none in the new file to point at.
    if (hunk->new_lines <= 0) return 0;
    auto* ranges = static_cast<std::vector<ChangedRange>*>(payload);
    auto start = static_cast<std::uint32_t>(std::max(hunk->new_start, 0));
    // Both ends are inclusive: a start of 10 with 3 lines gives 10 to 12. The sum is done in 64
    // bits so that it cannot overflow an int.
    auto end = static_cast<std::uint32_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(hunk->new_start) + hunk->new_lines - 1,
                               hunk->new_start));
    const char* path = delta->new_file.path != nullptr ? delta->new_file.path : "";
    ranges->emplace_back(support::utf8::lossy(path), start, end);
    return 0;
  };
  if (git_diff_foreach(diff.get(), nullptr, nullptr, hunk_cb, nullptr, &out) != 0) {
    return last_git_error();
  }
  return out;
}

Result<std::set<std::string>> Git2Repository::files_changed_in_last_days(std::int64_t days) const {
  constexpr std::int64_t kSecondsPerDay = 86400;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Tested before multiplying, because signed overflow is undefined. The same goes for the
  // subtraction guarded below.
  if (days > std::numeric_limits<std::int64_t>::max() / kSecondsPerDay ||
      days < std::numeric_limits<std::int64_t>::min() / kSecondsPerDay) {
    return support::make_error("Number of days out of range: {}", days);
  }
  std::int64_t span = days * kSecondsPerDay;
  if ((span > 0 && now < std::numeric_limits<std::int64_t>::min() + span) ||
      (span < 0 && now > std::numeric_limits<std::int64_t>::max() + span)) {
    return support::make_error("Number of days out of range: {}", days);
  }
  // For 7 days the span is 604800 seconds. A negative count puts the cutoff in the future.
  std::int64_t cutoff = now - span;

  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo_) != 0) return last_git_error();
  Revwalk walk(raw);
  // Newest first, which the early stop at the cutoff relies on. A HEAD without commits makes the
  // push fail.
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TIME) != 0 || git_revwalk_push_head(walk.get()) != 0) {
    return last_git_error();
  }
  std::set<std::string> files;
  git_oid oid;
  while (true) {
    int rc = git_revwalk_next(&oid, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return last_git_error();
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_, &oid) != 0) return last_git_error();
    Commit commit(c);
    // The walk runs by commit time, so it ends at the first commit older than the cutoff instead
    // of reading the rest of the history. One made exactly at the cutoff still counts.
    if (static_cast<std::int64_t>(git_commit_time(commit.get())) < cutoff) break;
    Result<Tree> tree = commit_tree(commit.get());
    if (!tree.ok()) return tree.error();
    Tree parent_tree;
    if (git_commit_parentcount(commit.get()) > 0) {
      git_commit* p = nullptr;
      // Unlike in get_commit_changed_ranges, a parent that cannot be read is no error; the commit
      // is then compared with an empty tree.
      if (git_commit_parent(&p, commit.get(), 0) == 0) {
        Commit parent(p);
        if (Result<Tree> pt = commit_tree(parent.get()); pt.ok()) parent_tree = std::move(*pt);
      }
    }
    git_diff* diff_raw = nullptr;
    if (git_diff_tree_to_tree(&diff_raw, repo_, parent_tree.get(), tree->get(), nullptr) != 0) {
      return last_git_error();
    }
    Diff diff(diff_raw);
    std::size_t n = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < n; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      // The set keeps one entry for a file that many commits touched. No rename detection runs, so
      // a moved file shows up under its old and its new path.
      if (d != nullptr && d->new_file.path != nullptr) files.insert(support::utf8::lossy(d->new_file.path));
    }
  }
  return files;
}

}  // namespace quorrel::services::git::git2_repository
