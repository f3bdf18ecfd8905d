// The libgit2 repository wrapper: opening, remotes, branches and the current commit.
#include "quorrel/services/git/git2_repository.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <git2.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_common.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/utf8.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quorrel::services::git::git2_repository {

namespace fs = std::filesystem;
using namespace handles;
using support::Error;

// Must run before other libgit2 calls; open() does so. The flag keeps it to one initialisation
// even when several threads open repositories at once.
void ensure_libgit2_initialized() {
  static std::once_flag once;
  // Never shut down: other parts of the process keep using the library.
  std::call_once(once, [] { git_libgit2_init(); });
}

// libgit2 keeps its last error per thread, so call this on the thread that failed and before
// another library call can replace the message. The fallback serves failures that left no text.
Error last_git_error(std::string_view fallback) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && e->message[0] != '\0') {
    return Error(e->message);
  }
  return Error(std::string(fallback));
}

using git2_common::oid_hex;
using git2_common::wrap;

// Works from the configuration instead of loading remotes one by one. The first pass gathers
// remotes and rewrite rules, the second applies the rules; they cannot be merged, since a rule may
// stand after the remote it affects.
Result<std::map<std::string, RemoteUrl>> read_remote_urls(git_repository* repo) {
  git_config* raw = nullptr;
  // A snapshot, so a configuration file changed during the loop cannot give a mix of old and new
  // values.
  if (git_repository_config_snapshot(&raw, repo) != 0) return last_git_error();
  Config config(raw);
  git_config_iterator* raw_it = nullptr;
  if (git_config_iterator_new(&raw_it, config.get()) != 0) return last_git_error();
  Handle<git_config_iterator, git_config_iterator_free> it(raw_it);

  constexpr std::string_view kRemotePrefix = "remote.";
  constexpr std::string_view kUrlPrefix = "url.";
  constexpr std::string_view kInsteadOf = ".insteadof";
  std::map<std::string, RemoteUrl> out;
  std::vector<std::pair<std::string, std::string>> rewrites;  // value, replacement
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, it.get()) == 0) {
    // libgit2 hands out section and variable names in lower case, which is why ".insteadof"
    // matches however the user wrote it. The part between the dots keeps its case. The view is
    // tied to the current entry, so what is kept gets copied.
    const std::string_view key = entry->name;
    // A variable written without "=" has a null value.
    const std::string_view value = entry->value != nullptr ? entry->value : "";
    const std::size_t last_dot = key.rfind('.');
    // For "remote.my.fork.url" the last dot is at 14, so the name is the 7 characters from
    // position 7, "my.fork". A key such as "remote.pushdefault" has its last dot at 6 and is
    // passed over, as it names no remote.
    if (key.starts_with(kRemotePrefix) && last_dot > kRemotePrefix.size()) {
      // remote.<name>.<variable>; the name may hold dots itself.
      RemoteUrl& remote = out[std::string(key.substr(kRemotePrefix.size(), last_dot - kRemotePrefix.size()))];
      // Set by whichever variable comes first, so a remote with no URL can be told from one that
      // is not configured.
      remote.exists = true;
      // The last value wins, as for any single-valued key.
      const std::string_view variable = key.substr(last_dot + 1);
      if (variable == "url") remote.url = std::string(value);
      // Refspecs add up, unlike the URL: a remote may have several, and they keep the order of the
      // configuration.
      if (variable == "fetch" && entry->value != nullptr && support::utf8::is_valid(value)) {
        remote.fetch.emplace_back(value);
      }
    } else if (key.size() > kUrlPrefix.size() + kInsteadOf.size() && key.starts_with(kUrlPrefix) &&
               key.ends_with(kInsteadOf)) {
      // The key holds the replacement and the value holds the prefix to look for:
      // "url.B.insteadof" with value "A" is stored as the pair A, B.
      rewrites.emplace_back(value, key.substr(kUrlPrefix.size(),
                                              key.size() - kUrlPrefix.size() - kInsteadOf.size()));
    }
  }
  for (auto& [name, remote] : out) {
    if (!remote.url || remote.url->empty()) continue;
    // The longest matching prefix wins; the first of equal length.
    std::size_t best = 0;
    const std::string* replacement = nullptr;
    for (const auto& [prefix, base] : rewrites) {
      // Strictly longer, which keeps the first of two equal prefixes and leaves an empty one
      // without effect. For the URL "ab:repo" with rules for "a" and "ab:", the second wins with
      // best at 3.
      if (prefix.size() > best && remote.url->starts_with(prefix)) {
        best = prefix.size();
        replacement = &base;
      }
    }
    // The matched prefix is cut off and the rest kept: with best at 3, "ab:repo" becomes the
    // replacement followed by "repo". It is done once; the result is not matched against the rules
    // again.
    if (replacement != nullptr) remote.url = *replacement + remote.url->substr(best);
  }
  return out;
}

// An unknown but well-formed name gives an empty RemoteUrl, not an error. Callers that need the
// remote to be there must look at exists, as get_raw_remote_url does.
Result<RemoteUrl> read_remote_url(git_repository* repo, const std::string& name) {
  int valid = 0;
  if (git_remote_name_is_valid(&valid, name.c_str()) != 0 || valid == 0) {
    return support::make_error("'{}' is not a valid remote name", name);
  }
  auto all = read_remote_urls(repo);
  if (!all.ok()) return all.error();
  auto found = all->find(name);
  return found != all->end() ? found->second : RemoteUrl{};
}

namespace {

// For commit fields that may be absent or in another encoding: the caller gets valid UTF-8 or an
// empty string, and one odd name does not fail the whole commit.
std::string text_or_empty(const char* s) {
  if (s == nullptr) return {};
  std::string_view v(s);
  return support::utf8::is_valid(v) ? std::string(v) : std::string();
}

Result<std::string> rfc3339_utc(git_time_t t) {
  // Years 0..9999 only: anything else is out of the calendar RFC 3339 can write.
  constexpr git_time_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr git_time_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (t < kMin || t > kMax) return support::make_error("Commit time out of range: {}", t);
  return support::time::rfc3339(std::chrono::sys_seconds(std::chrono::seconds(t)), support::time::Zone::offset);
}

}  // namespace

// In a linked worktree this is the worktree's private folder, not the one shared with the main
// clone; common_dir gives the shared one.
fs::path git_dir(git_repository* repo) {
  const char* p = git_repository_path(repo);
  return p == nullptr ? fs::path() : fs::path(p);
}

fs::path common_dir(git_repository* repo) {
  const char* p = git_repository_commondir(repo);
  return p == nullptr ? git_dir(repo) : fs::path(p);
}

// Takes over repo, which the destructor frees. The mutex sits behind a pointer because a mutex
// cannot be moved and this class can.
Git2Repository::Git2Repository(git_repository* repo, fs::path workspace_path)
    : workspace_path_(std::move(workspace_path)),
      cache_mutex_(std::make_shared<std::mutex>()),
      cache_(std::make_shared<Cache>()),
      repo_(repo) {}

Git2Repository::Git2Repository(Git2Repository&& other) noexcept
    : workspace_path_(std::move(other.workspace_path_)),
      cache_ttl_(other.cache_ttl_),
      cache_mutex_(std::move(other.cache_mutex_)),
      cache_(std::move(other.cache_)),
      repo_(std::exchange(other.repo_, nullptr)) {}

Git2Repository& Git2Repository::operator=(Git2Repository&& other) noexcept {
  // Without this check, moving an object onto itself would free the repository it is about to
  // keep.
  if (this != &other) {
    if (repo_ != nullptr) git_repository_free(repo_);
    workspace_path_ = std::move(other.workspace_path_);
    cache_ttl_ = other.cache_ttl_;
    cache_mutex_ = std::move(other.cache_mutex_);
    cache_ = std::move(other.cache_);
    repo_ = std::exchange(other.repo_, nullptr);
  }
  return *this;
}

Git2Repository::~Git2Repository() {
  if (repo_ != nullptr) git_repository_free(repo_);
}

// Searches upwards from path, so a folder deep inside a working tree will do. The 1 lets the
// search cross file system borders.
Result<Git2Repository> Git2Repository::open(const fs::path& path) {
  ensure_libgit2_initialized();
  Buf found;
  git_repository* raw = nullptr;
  if (git_repository_discover(&found.buf, path.c_str(), 1, nullptr) != 0 ||
      git_repository_open(&raw, found.buf.ptr) != 0) {
    return wrap("Failed to open repository at " + support::text::debug_quote(path.native()));
  }
  // Owns the raw handle until the object is built, so the error return below does not leak it.
  Repository repo(raw);
  fs::path workspace;
  if (const char* wd = git_repository_workdir(repo.get()); wd != nullptr) {
    workspace = wd;
  } else {
    // A bare repository has no working tree, so the folder that holds it serves as the workspace:
    // "/srv/app.git/" gives "/srv". The trailing slash has to go first, as parent_path() would
    // otherwise only strip the slash.
    std::string gd = git_dir(repo.get()).native();
    while (gd.size() > 1 && gd.back() == '/') gd.pop_back();
    fs::path parent = fs::path(gd).parent_path();
    if (gd.empty() || parent.empty()) return Error("Could not determine workspace path");
    workspace = parent;
  }
  // Ownership passes from the local handle to the new object; from here just one of them frees it.
  return Git2Repository(repo.release(), std::move(workspace));
}

// Serves an entry younger than cache_ttl_, otherwise runs compute and stores its result. The lock
// is dropped while compute runs, so slow work on the repository does not hold up other keys. Two
// threads that miss together both compute, and the later one's value stays.
template <typename F>
Result<std::string> Git2Repository::cached_operation(const std::string& key, F&& compute) const {
  {
    std::lock_guard lock(*cache_mutex_);
    auto it = cache_->find(key);
    if (it != cache_->end() && Clock::now() - it->second.first < cache_ttl_) {
      spdlog::debug("Using cached result for: {}", key);
      return it->second.second;
    }
  }
  Result<std::string> fresh = compute();
  // Failures are not stored, so the next call tries again.
  if (!fresh.ok()) return fresh;
  std::lock_guard lock(*cache_mutex_);
  (*cache_)[key] = {Clock::now(), *fresh};
  return fresh;
}

bool Git2Repository::is_shallow() const {
  // Git keeps the marker in the clone's common folder; linked worktrees share it.
  std::error_code ec;
  // The overloads with ec do not throw; a path that cannot be examined counts as not there.
  return fs::exists(git_dir(repo_) / "shallow", ec) || fs::exists(common_dir(repo_) / "shallow", ec);
}

// Looks at "origin" alone and returns its URL in normalised form. A missing remote, an empty URL
// and a failed read all come out as nothing; get_raw_remote_url tells them apart.
std::optional<std::string> Git2Repository::get_remotes() const {
  auto remote = read_remote_url(repo_, "origin");
  if (!remote.ok() || !remote->url || remote->url->empty() ||
      !support::utf8::is_valid(*remote->url)) {
    return std::nullopt;
  }
  return intents::intent_types::normalize_origin(*remote->url);
}

// "Raw" means not normalised: the rewrite rules applied in read_remote_urls have already been at
// work on this URL.
Result<std::string> Git2Repository::get_raw_remote_url(std::string_view name) const {
  std::string n(name);
  auto remote = read_remote_url(repo_, n);
  // Turns "not configured" into an error, so it takes the same path as a failed read and gets the
  // same wrapping.
  if (remote.ok() && !remote->exists) remote = support::make_error("remote '{}' does not exist", n);
  if (!remote.ok()) {
    Error cause = remote.error();
    return Error(fmt::format("Remote '{}' not found: {}", n, cause.message()), cause);
  }
  if (!remote->url || remote->url->empty() || !support::utf8::is_valid(*remote->url)) {
    return support::make_error("Remote '{}' has no URL", n);
  }
  return std::move(*remote->url);
}

// The current branch is resolved first and its failure ends the call, so a repository without
// commits gives an error and not an empty list.
Result<Branches> Git2Repository::get_branches() const {
  Result<std::string> current = get_current_branch();
  if (!current.ok()) return current.error();
  git_branch_iterator* it_raw = nullptr;
  if (git_branch_iterator_new(&it_raw, repo_, GIT_BRANCH_LOCAL) != 0) return last_git_error();
  BranchIterator it(it_raw);
  Branches out{*current, {}};
  while (true) {
    git_reference* ref_raw = nullptr;
    git_branch_t type;
    int rc = git_branch_next(&ref_raw, &type, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return last_git_error();
    Reference ref(ref_raw);
    const char* name = nullptr;
    // The name belongs to ref, so it is copied into the list before ref is freed at the end of
    // this round. A branch whose name is not UTF-8 is left out without failing the others.
    if (git_branch_name(&name, ref.get()) != 0 || name == nullptr ||
        !support::utf8::is_valid(name)) {
      continue;
    }
    out.branches.emplace_back(name);
  }
  return out;
}

// Asks the remote's own record first, then falls back to the usual names, "main" before "master".
// The order matters when both exist.
std::optional<std::string> Git2Repository::default_branch() const {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo_, "refs/remotes/origin/HEAD") == 0) {
    Reference ref(raw);
    // Only a symbolic reference names a branch; a direct one holds just an id.
    if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) {
      if (const char* target = git_reference_symbolic_target(ref.get()); target != nullptr) {
        std::string_view t(target);
        // "refs/remotes/origin/main" gives "main".
        std::string_view name = t.substr(t.rfind('/') == std::string_view::npos ? 0 : t.rfind('/') + 1);
        if (!name.empty()) return std::string(name);
      }
    }
  }
  // A branch known only from the remote counts too, as in a clone where it was never checked out.
  // Only existence matters, so the reference is freed at once.
  auto has_branch = [this](const char* local, const char* remote) {
    git_reference* r = nullptr;
    if (git_branch_lookup(&r, repo_, local, GIT_BRANCH_LOCAL) == 0) {
      git_reference_free(r);
      return true;
    }
    if (git_branch_lookup(&r, repo_, remote, GIT_BRANCH_REMOTE) == 0) {
      git_reference_free(r);
      return true;
    }
    return false;
  };
  if (has_branch("main", "origin/main")) return "main";
  if (has_branch("master", "origin/master")) return "master";
  // Failed lookups leave an error behind. Finding no default branch is a normal answer, so the
  // message is cleared and cannot turn up under a later failure.
  git_error_clear();
  return std::nullopt;
}

// A failure to read HEAD counts as "no". A detached HEAD reads as "HEAD", which matches neither
// fallback name.
bool Git2Repository::is_on_default_branch() const {
  Result<std::string> current = get_current_branch();
  if (!current.ok()) return false;
  if (auto def = default_branch()) return *def == *current;
  return *current == "main" || *current == "master";
}

Result<std::map<std::string, std::string>> Git2Repository::get_commit_info(
    std::string_view commit_id) const {
  bool hex = !commit_id.empty() && commit_id.size() <= GIT_OID_HEXSZ &&
             std::all_of(commit_id.begin(), commit_id.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  git_oid oid;
  // The checks on length and digits come first, so the parser sees neither empty nor oversized
  // input.
  if (!hex || git_oid_fromstrn(&oid, commit_id.data(), commit_id.size()) != 0) {
    return wrap(fmt::format("Invalid commit hash: {}", commit_id));
  }
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo_, &oid) != 0) {
    return wrap(fmt::format("Commit not found: {}", commit_id));
  }
  Commit commit(raw);
  // Both signatures are owned by the commit and need no freeing, but must not be used after it is
  // gone.
  const git_signature* author = git_commit_author(commit.get());
  const git_signature* committer = git_commit_committer(commit.get());
  // A date outside the writable range fails the whole call, whereas unreadable text just becomes
  // empty. Dates are written from the timestamp alone, without the author's own offset.
  Result<std::string> author_date = rfc3339_utc(author->when.time);
  if (!author_date.ok()) return author_date.error();
  Result<std::string> commit_date = rfc3339_utc(committer->when.time);
  if (!commit_date.ok()) return commit_date.error();
  return std::map<std::string, std::string>{
      {"hash", oid_hex(git_commit_id(commit.get()))},
      {"author", text_or_empty(author->name)},
      {"author_email", text_or_empty(author->email)},
      {"author_date", *author_date},
      {"committer", text_or_empty(committer->name)},
      {"commit_date", *commit_date},
      {"message", text_or_empty(git_commit_message_raw(commit.get()))},
  };
}

// Not cached, so a checkout shows at once.
Result<std::string> Git2Repository::get_current_branch() const {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo_) != 0) return wrap("Failed to get HEAD reference");
  Reference head(raw);
  const char* shorthand = git_reference_shorthand(head.get());
  // A detached HEAD already has the short name "HEAD"; a name that is not UTF-8 is reported in the
  // same way.
  if (shorthand == nullptr || !support::utf8::is_valid(shorthand)) return std::string("HEAD");
  return std::string(shorthand);
}

// Goes through the cache, so a commit made just now may stay unseen until cache_ttl_ has run out.
Result<std::string> Git2Repository::get_current_commit() const {
  return cached_operation("current_commit", [this]() -> Result<std::string> {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo_) != 0) return wrap("Failed to get HEAD reference");
    Reference head(raw);
    git_object* obj = nullptr;
    if (git_reference_peel(&obj, head.get(), GIT_OBJECT_COMMIT) != 0) {
      return wrap("Failed to peel HEAD to commit");
    }
    Object commit(obj);
    return oid_hex(git_object_id(commit.get()));
  });
}

}  // namespace quorrel::services::git::git2_repository
