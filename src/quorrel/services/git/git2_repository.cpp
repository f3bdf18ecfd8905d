// The libgit2 repository wrapper: remotes, staging, commits, branches, file versions.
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
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git_handles.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "support/utf8.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quorrel::services::git::git2_repository {

namespace fs = std::filesystem;
using namespace handles;
using support::Error;

void ensure_libgit2_initialized() {
  static std::once_flag once;
  // Never shut down: other parts of the process keep using the library.
  std::call_once(once, [] { git_libgit2_init(); });
}

Error last_git_error(std::string_view fallback) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && e->message[0] != '\0') {
    return Error(e->message);
  }
  return Error(std::string(fallback));
}

namespace {

Error wrap(std::string message) { return last_git_error().context(std::move(message)); }

std::string oid_hex(const git_oid* oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return std::string(buf);
}

}  // namespace

Result<std::map<std::string, RemoteUrl>> read_remote_urls(git_repository* repo) {
  git_config* raw = nullptr;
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
    const std::string_view key = entry->name;
    const std::string_view value = entry->value != nullptr ? entry->value : "";
    const std::size_t last_dot = key.rfind('.');
    if (key.starts_with(kRemotePrefix) && last_dot > kRemotePrefix.size()) {
      // remote.<name>.<variable>; the name may hold dots itself.
      RemoteUrl& remote = out[std::string(key.substr(kRemotePrefix.size(), last_dot - kRemotePrefix.size()))];
      remote.exists = true;
      // The last value wins, as for any single-valued key.
      const std::string_view variable = key.substr(last_dot + 1);
      if (variable == "url") remote.url = std::string(value);
      if (variable == "fetch" && entry->value != nullptr && support::utf8::is_valid(value)) {
        remote.fetch.emplace_back(value);
      }
    } else if (key.size() > kUrlPrefix.size() + kInsteadOf.size() && key.starts_with(kUrlPrefix) &&
               key.ends_with(kInsteadOf)) {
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
      if (prefix.size() > best && remote.url->starts_with(prefix)) {
        best = prefix.size();
        replacement = &base;
      }
    }
    if (replacement != nullptr) remote.url = *replacement + remote.url->substr(best);
  }
  return out;
}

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

std::string text_or_empty(const char* s) {
  if (s == nullptr) return {};
  std::string_view v(s);
  return support::utf8::is_valid(v) ? std::string(v) : std::string();
}

std::string replace_backslashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<std::string> rfc3339_utc(git_time_t t) {
  // Years 0..9999 only: anything else is out of the calendar RFC 3339 can write.
  constexpr git_time_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr git_time_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (t < kMin || t > kMax) return support::make_error("Commit time out of range: {}", t);
  return support::time::rfc3339(std::chrono::sys_seconds(std::chrono::seconds(t)), support::time::Zone::offset);
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

const RE2& ssh_pattern() {
  static const RE2 re(R"((?:git@|ssh://[^@]+@)([^:/]+)[:/](.+?)(\.git)?$)");
  return re;
}

const RE2& web_pattern() {
  static const RE2 re(R"(https?://([^/]+)/(.+?)(\.git)?$)");
  return re;
}

// The wrapper's own origin form; user names and passwords never survive it.
std::string normalize_remote_address(std::string_view url) {
  const RE2* re = nullptr;
  bool web = false;
  if (starts_with(url, "git@") || starts_with(url, "ssh://")) {
    re = &ssh_pattern();
  } else if (starts_with(url, "http://") || starts_with(url, "https://")) {
    re = &web_pattern();
    web = true;
  }
  if (re == nullptr) return intents::intent_types::strip_url_credentials(url);
  std::string host;
  std::string path;
  if (!RE2::PartialMatch(url, *re, &host, &path)) {
    return intents::intent_types::strip_url_credentials(url);
  }
  if (web) {
    auto at = host.rfind('@');
    if (at != std::string::npos) host.erase(0, at + 1);
  }
  return host + ":" + path;
}

Result<Tree> commit_tree(git_commit* commit) {
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) != 0) return last_git_error();
  return Tree(tree);
}

// `named`: the error says which revision was missing or was no commit.
Result<Commit> resolve_commit(git_repository* repo, std::string_view revision, bool named = false) {
  std::string rev(revision);
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, rev.c_str()) != 0) {
    return named ? wrap(fmt::format("Commit not found: {}", revision)) : last_git_error();
  }
  Object owned(obj);
  git_object* peeled = nullptr;
  if (git_object_peel(&peeled, owned.get(), GIT_OBJECT_COMMIT) != 0) {
    return named ? wrap(fmt::format("Not a commit: {}", revision)) : last_git_error();
  }
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

// The entry itself, not what a link at it points to: a link is staged as a link.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Why a listed path may not be staged: it is not relative, climbs out, or passes through a
// link (a folder of the work tree that is a link can lead anywhere on the machine; git
// refuses such a path as "beyond a symbolic link"). A link as the last part is staged as
// the link itself.
std::optional<std::string> unstageable(const fs::path& root, const std::string& path) {
  const fs::path rel(path);
  if (path.empty() || rel.is_absolute() || rel.has_root_name()) return std::string("it is not a relative path");
  const std::vector<fs::path> parts(rel.begin(), rel.end());
  fs::path walked = root;
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::string("it leaves the work tree");
    if (i + 1 == parts.size()) break;
    walked /= parts[i];
    prefix += (prefix.empty() ? "" : "/") + parts[i].string();
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walked, ec))) {
      return fmt::format("it is beyond a symbolic link at {}", prefix);
    }
  }
  return std::nullopt;
}

}  // namespace

fs::path git_dir(git_repository* repo) {
  const char* p = git_repository_path(repo);
  return p == nullptr ? fs::path() : fs::path(p);
}

fs::path common_dir(git_repository* repo) {
  const char* p = git_repository_commondir(repo);
  return p == nullptr ? git_dir(repo) : fs::path(p);
}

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

Result<Git2Repository> Git2Repository::open(const fs::path& path) {
  ensure_libgit2_initialized();
  Buf found;
  git_repository* raw = nullptr;
  if (git_repository_discover(&found.buf, path.c_str(), 1, nullptr) != 0 ||
      git_repository_open(&raw, found.buf.ptr) != 0) {
    return wrap("Failed to open repository at " + support::text::debug_quote(path.native()));
  }
  Repository repo(raw);
  fs::path workspace;
  if (const char* wd = git_repository_workdir(repo.get()); wd != nullptr) {
    workspace = wd;
  } else {
    std::string gd = git_dir(repo.get()).native();
    while (gd.size() > 1 && gd.back() == '/') gd.pop_back();
    fs::path parent = fs::path(gd).parent_path();
    if (gd.empty() || parent.empty()) return Error("Could not determine workspace path");
    workspace = parent;
  }
  return Git2Repository(repo.release(), std::move(workspace));
}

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
  if (!fresh.ok()) return fresh;
  std::lock_guard lock(*cache_mutex_);
  (*cache_)[key] = {Clock::now(), *fresh};
  return fresh;
}

bool Git2Repository::is_shallow() const {
  // Git keeps the marker in the clone's common folder; linked worktrees share it.
  std::error_code ec;
  return fs::exists(git_dir(repo_) / "shallow", ec) || fs::exists(common_dir(repo_) / "shallow", ec);
}

std::optional<std::string> Git2Repository::get_remotes() const {
  auto remote = read_remote_url(repo_, "origin");
  if (!remote.ok() || !remote->url || remote->url->empty() ||
      !support::utf8::is_valid(*remote->url)) {
    return std::nullopt;
  }
  return normalize_remote_address(*remote->url);
}

Result<std::string> Git2Repository::get_raw_remote_url(std::string_view name) const {
  std::string n(name);
  auto remote = read_remote_url(repo_, n);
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

Result<std::size_t> Git2Repository::stage_files(const std::vector<std::string>& paths) const {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo_) != 0) return wrap("Failed to get repository index");
  Index index(raw);
  std::size_t count = 0;
  for (const std::string& given : paths) {
    std::string path = replace_backslashes(given);
    if (auto why = unstageable(workspace_path_, path)) {
      return support::make_error("Failed to stage file: {}: {}", given, *why);
    }
    if (path_exists(workspace_path_ / path)) {
      if (git_index_add_bypath(index.get(), path.c_str()) != 0) {
        return wrap(fmt::format("Failed to stage file: {}", given));
      }
      // Looked at again after the add: a folder swapped for a link meanwhile must not leave
      // what it led to in the index (the index is only written at the end).
      if (auto why = unstageable(workspace_path_, path)) {
        return support::make_error("Failed to stage file: {}: {}", given, *why);
      }
      ++count;
      spdlog::info("Staged file: {}", given);
      continue;
    }
    // libgit2 reports success for a path it does not hold, so look first.
    std::size_t pos = 0;
    if (git_index_find(&pos, index.get(), path.c_str()) != 0) {
      spdlog::warn("Could not stage file (may not exist in index): {} - {}", given,
                   "path is not in the index");
      git_error_clear();
      continue;
    }
    if (git_index_remove_bypath(index.get(), path.c_str()) != 0) {
      spdlog::warn("Could not stage file (may not exist in index): {} - {}", given,
                   last_git_error().message());
      continue;
    }
    ++count;
    spdlog::debug("Staged deletion: {}", given);
  }
  if (git_index_write(index.get()) != 0) return wrap("Failed to write index after staging");
  spdlog::info("Staged {} files", count);
  return count;
}

namespace {

// What would be lost by an ordinary commit now: a merge, rebase, cherry-pick, revert or
// bisect in progress needs its own commit (one here would drop the other parent and leave the
// operation hanging), and a branch with no commit yet has no parent to build on.
std::optional<Error> commit_refusal(git_repository* repo) {
  if (const int state = git_repository_state(repo); state != GIT_REPOSITORY_STATE_NONE) {
    return Error(fmt::format("Cannot commit: the repository is in the middle of a {}; finish or abort it first",
                             state == GIT_REPOSITORY_STATE_MERGE ? "merge"
                             : state == GIT_REPOSITORY_STATE_REVERT || state == GIT_REPOSITORY_STATE_REVERT_SEQUENCE
                                 ? "revert"
                             : state == GIT_REPOSITORY_STATE_CHERRYPICK ||
                                     state == GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE
                                 ? "cherry-pick"
                             : state == GIT_REPOSITORY_STATE_BISECT ? "bisect"
                                                                    : "rebase or patch application"));
  }
  if (git_repository_head_unborn(repo) == 1) {
    return Error("Cannot commit: the repository has no commits yet; make the first commit with git");
  }
  return std::nullopt;
}

}  // namespace

// The one road of every commit made here: the refusals come before anything is staged, so a
// refused commit leaves the index as it was (a conflicted merge's index above all).
Result<std::string> Git2Repository::commit_on_head(std::string_view message, const CommitAuthor& author,
                                                   const TreeMaker& tree_for) const {
  if (auto refused = commit_refusal(repo_)) return *refused;
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo_) != 0) return wrap("Failed to get HEAD");
  Reference head(head_raw);
  git_object* parent_obj = nullptr;
  if (git_reference_peel(&parent_obj, head.get(), GIT_OBJECT_COMMIT) != 0) {
    return wrap("Failed to peel HEAD to commit");
  }
  Commit parent(reinterpret_cast<git_commit*>(parent_obj));
  git_tree* head_tree_raw = nullptr;
  if (git_commit_tree(&head_tree_raw, parent.get()) != 0) return wrap("Failed to read HEAD tree");
  Tree head_tree(head_tree_raw);

  git_oid tree_oid;
  if (Status made = tree_for(head_tree.get(), &tree_oid); !made.ok()) return made.error();
  if (git_oid_equal(&tree_oid, git_tree_id(head_tree.get()))) return Error("No staged changes to commit");
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, repo_, &tree_oid) != 0) return wrap("Failed to find tree from index");
  Tree tree(tree_raw);

  git_signature* sig_raw = nullptr;
  if (author.name && author.email) {
    if (git_signature_now(&sig_raw, author.name->c_str(), author.email->c_str()) != 0) {
      return wrap("Failed to create signature");
    }
  } else if (git_signature_default(&sig_raw, repo_) != 0) {
    return wrap("Failed to get signature from git config. Please set user.name and user.email.");
  }
  Signature sig(sig_raw);

  std::string msg(message);
  const git_commit* parents[] = {parent.get()};
  git_oid commit_oid;
  if (git_commit_create(&commit_oid, repo_, "HEAD", sig.get(), sig.get(), nullptr, msg.c_str(),
                        tree.get(), 1, parents) != 0) {
    return wrap("Failed to create commit");
  }
  std::string id = oid_hex(&commit_oid);
  std::string_view first_line(msg);
  first_line = first_line.substr(0, first_line.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);
  spdlog::info("Created commit: {} - {}", id.substr(0, 8), first_line);
  return id;
}

Result<std::string> Git2Repository::create_commit(
    std::string_view message, const std::optional<std::string>& author_name,
    const std::optional<std::string>& author_email) const {
  return commit_on_head(message, {author_name, author_email}, [&](git_tree*, git_oid* out) -> Status {
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo_) != 0) return wrap("Failed to get repository index");
    Index index(raw_index);
    if (git_index_write_tree(out, index.get()) != 0) return wrap("Failed to write index as tree");
    return {};
  });
}

Result<std::string> Git2Repository::commit_paths(const std::vector<std::string>& paths, std::string_view message) const {
  return commit_on_head(message, {}, [&](git_tree* head_tree, git_oid* out) -> Status {
    // The listed paths go into the real index too, so that after the commit they are clean.
    auto staged = stage_files(paths);
    if (!staged.ok()) return staged.error();
    if (*staged == 0) return Error("No files were staged");
    git_index* real_raw = nullptr;
    if (git_repository_index(&real_raw, repo_) != 0) return wrap("Failed to get repository index");
    Index real(real_raw);
    // The commit's tree is HEAD's with the listed paths as the index holds them: whatever
    // else is staged stays staged, uncommitted.
    git_index* scratch_raw = nullptr;
    if (git_index_new(&scratch_raw) != 0) return wrap("Failed to read HEAD tree");
    Index scratch(scratch_raw);
    if (git_index_read_tree(scratch.get(), head_tree) != 0) return wrap("Failed to read HEAD tree");
    for (const std::string& given : paths) {
      const std::string path = replace_backslashes(given);
      if (const git_index_entry* entry = git_index_get_bypath(real.get(), path.c_str(), 0)) {
        if (git_index_add(scratch.get(), entry) != 0) return wrap("Failed to stage file");
      } else {
        git_index_remove(scratch.get(), path.c_str(), 0);
      }
    }
    if (git_index_write_tree_to(out, scratch.get(), repo_) != 0) return wrap("Failed to write index as tree");
    return {};
  });
}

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
    if (git_branch_name(&name, ref.get()) != 0 || name == nullptr ||
        !support::utf8::is_valid(name)) {
      continue;
    }
    out.branches.emplace_back(name);
  }
  return out;
}

std::optional<std::string> Git2Repository::default_branch() const {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo_, "refs/remotes/origin/HEAD") == 0) {
    Reference ref(raw);
    if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) {
      if (const char* target = git_reference_symbolic_target(ref.get()); target != nullptr) {
        std::string_view t(target);
        std::string_view name = t.substr(t.rfind('/') == std::string_view::npos ? 0 : t.rfind('/') + 1);
        if (!name.empty()) return std::string(name);
      }
    }
  }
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
  git_error_clear();
  return std::nullopt;
}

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
  if (!hex || git_oid_fromstrn(&oid, commit_id.data(), commit_id.size()) != 0) {
    return wrap(fmt::format("Invalid commit hash: {}", commit_id));
  }
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo_, &oid) != 0) {
    return wrap(fmt::format("Commit not found: {}", commit_id));
  }
  Commit commit(raw);
  const git_signature* author = git_commit_author(commit.get());
  const git_signature* committer = git_commit_committer(commit.get());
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

Result<std::string> Git2Repository::get_current_branch() const {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo_) != 0) return wrap("Failed to get HEAD reference");
  Reference head(raw);
  const char* shorthand = git_reference_shorthand(head.get());
  if (shorthand == nullptr || !support::utf8::is_valid(shorthand)) return std::string("HEAD");
  return std::string(shorthand);
}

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

namespace {

using Odb = Handle<git_odb, git_odb_free>;
using OdbObject = Handle<git_odb_object, git_odb_object_free>;


// A root commit and its commit time; the older one wins, the smaller id between equals.
struct RootChoice {
  git_oid root{};
  std::int64_t time = 0;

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
  std::optional<RootChoice> find(const git_oid& oid) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(oid);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const git_oid& oid, const RootChoice& choice) {
    std::lock_guard lock(mutex_);
    if (map_.size() >= kLimit) map_.clear();
    map_[oid] = choice;
  }
  std::vector<std::pair<git_oid, RootChoice>> entries() {
    std::lock_guard lock(mutex_);
    return {map_.begin(), map_.end()};
  }

 private:
  static constexpr std::size_t kLimit = 4096;
  std::mutex mutex_;
  std::unordered_map<git_oid, RootChoice, OidHash, OidEqual> map_;
};

RootMemo& root_memo() {
  static RootMemo memo;
  return memo;
}

// Parent ids and committer time from a commit object's header lines.
struct CommitHeader {
  std::vector<git_oid> parents;
  std::int64_t time = 0;
};

std::optional<CommitHeader> read_commit_header(std::string_view data) {
  CommitHeader out;
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    const std::string_view line = data.substr(0, nl);
    if (line.empty()) break;
    if (line.substr(0, 7) == "parent ") {
      git_oid parent;
      if (line.size() < 7 + GIT_OID_HEXSZ || git_oid_fromstrn(&parent, line.data() + 7, GIT_OID_HEXSZ) != 0) {
        return std::nullopt;
      }
      out.parents.push_back(parent);
    } else if (line.substr(0, 10) == "committer ") {
      const std::size_t gt = line.rfind('>');
      if (gt == std::string_view::npos) return std::nullopt;
      std::string_view rest = line.substr(gt + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.time);
      if (ec != std::errc()) return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::vector<Git2Repository::KnownRoot> Git2Repository::known_roots() {
  std::vector<KnownRoot> out;
  for (const auto& [commit, choice] : root_memo().entries()) {
    out.push_back(KnownRoot{oid_hex(&commit), oid_hex(&choice.root), choice.time});
  }
  return out;
}

void Git2Repository::remember_roots(const std::vector<KnownRoot>& roots) {
  const auto parse = [](const std::string& hex, git_oid& oid) {
    return hex.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&oid, hex.data(), hex.size()) == 0;
  };
  for (const KnownRoot& known : roots) {
    git_oid commit;
    RootChoice choice;
    choice.time = known.time;
    if (parse(known.commit, commit) && parse(known.root, choice.root)) root_memo().put(commit, choice);
  }
}

std::optional<std::string> Git2Repository::known_root(std::string_view commit) {
  git_oid oid;
  if (commit.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0) {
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
  if (git_reference_name_to_id(&head, repo_, "HEAD") != 0) return wrap("Failed to push HEAD to revwalk");
  RootMemo& memo = root_memo();
  if (auto known = memo.find(head)) return oid_hex(&known->root);

  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, repo_) != 0) return wrap("Failed to create revwalk");
  Odb odb(odb_raw);
  // Raw object reads: parsing only parents and time, and filling no object cache, keeps a
  // walk of a long history cheap.
  std::unordered_set<git_oid, OidHash, OidEqual> seen;
  std::vector<git_oid> pending{head};
  std::optional<RootChoice> best;
  auto consider = [&](const RootChoice& c) {
    if (!best || c.before(*best)) best = c;
  };
  while (!pending.empty()) {
    const git_oid oid = pending.back();
    pending.pop_back();
    if (!seen.insert(oid).second) continue;
    if (!git_oid_equal(&oid, &head)) {
      if (auto known = memo.find(oid)) {
        consider(*known);
        continue;
      }
    }
    git_odb_object* object_raw = nullptr;
    if (git_odb_read(&object_raw, odb.get(), &oid) != 0) return wrap("Failed to find commit");
    OdbObject object(object_raw);
    if (git_odb_object_type(object.get()) != GIT_OBJECT_COMMIT) {
      return Error("Failed to find commit", Error("not a commit: " + oid_hex(&oid)));
    }
    const auto header = read_commit_header(std::string_view(
        static_cast<const char*>(git_odb_object_data(object.get())), git_odb_object_size(object.get())));
    if (!header) return Error("Failed to find commit", Error("malformed commit: " + oid_hex(&oid)));
    if (header->parents.empty()) consider(RootChoice{oid, header->time});
    pending.insert(pending.end(), header->parents.begin(), header->parents.end());
  }
  if (!best) return Error("No initial commit found");
  memo.put(head, *best);
  return oid_hex(&best->root);
}

Result<std::vector<std::string>> Git2Repository::get_commits_between(std::string_view from,
                                                                     std::string_view to) const {
  Result<Commit> to_commit = resolve_commit(repo_, to);
  if (!to_commit.ok()) return to_commit.error();
  Result<Commit> from_commit = resolve_commit(repo_, from);
  if (!from_commit.ok()) return from_commit.error();
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo_) != 0) return last_git_error();
  Revwalk walk(raw);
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

Result<std::string> Git2Repository::get_file_from_commit(std::string_view revision,
                                                         std::string_view file_path) const {
  auto content = get_blob_from_commit(revision, file_path);
  if (content.ok() && !support::utf8::is_valid(*content)) {
    return support::make_error("File content is not valid UTF-8: {}", file_path);
  }
  return content;
}

Result<std::string> Git2Repository::get_blob_from_commit(std::string_view revision,
                                                         std::string_view file_path) const {
  Result<Commit> resolved = resolve_commit(repo_, revision, true);
  if (!resolved.ok()) return resolved.error();
  Commit commit = std::move(resolved).value();
  Result<Tree> tree = commit_tree(commit.get());
  if (!tree.ok()) return tree.error();
  std::string path = replace_backslashes(file_path);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree->get(), path.c_str()) != 0) {
    return wrap(fmt::format("File not found in commit {}: {}", revision, file_path));
  }
  TreeEntry entry(entry_raw);
  if (git_tree_entry_type(entry.get()) == GIT_OBJECT_COMMIT) {
    return support::make_error("Object is not a blob: {}", file_path);
  }
  git_object* blob_obj = nullptr;
  if (git_tree_entry_to_object(&blob_obj, repo_, entry.get()) != 0) return last_git_error();
  Object blob(blob_obj);
  if (git_object_type(blob.get()) != GIT_OBJECT_BLOB) {
    return support::make_error("Object is not a blob: {}", file_path);
  }
  auto* b = reinterpret_cast<git_blob*>(blob.get());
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
  Tree parent_tree;
  if (git_commit_parentcount(commit.get()) > 0) {
    git_commit* parent_raw = nullptr;
    if (git_commit_parent(&parent_raw, commit.get(), 0) != 0) return last_git_error();
    Commit parent(parent_raw);
    Result<Tree> pt = commit_tree(parent.get());
    if (!pt.ok()) return pt.error();
    parent_tree = std::move(*pt);
  }
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags |= GIT_DIFF_IGNORE_WHITESPACE;
  git_diff* diff_raw = nullptr;
  if (git_diff_tree_to_tree(&diff_raw, repo_, parent_tree.get(), tree->get(), &opts) != 0) {
    return last_git_error();
  }
  Diff diff(diff_raw);
  std::vector<ChangedRange> out;
  auto hunk_cb = [](const git_diff_delta* delta, const git_diff_hunk* hunk, void* payload) -> int {
    if (delta->status == GIT_DELTA_DELETED || delta->status == GIT_DELTA_IGNORED) return 0;
    if (hunk->new_lines <= 0) return 0;
    auto* ranges = static_cast<std::vector<ChangedRange>*>(payload);
    auto start = static_cast<std::uint32_t>(std::max(hunk->new_start, 0));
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
  if (days > std::numeric_limits<std::int64_t>::max() / kSecondsPerDay ||
      days < std::numeric_limits<std::int64_t>::min() / kSecondsPerDay) {
    return support::make_error("Number of days out of range: {}", days);
  }
  std::int64_t span = days * kSecondsPerDay;
  if ((span > 0 && now < std::numeric_limits<std::int64_t>::min() + span) ||
      (span < 0 && now > std::numeric_limits<std::int64_t>::max() + span)) {
    return support::make_error("Number of days out of range: {}", days);
  }
  std::int64_t cutoff = now - span;

  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo_) != 0) return last_git_error();
  Revwalk walk(raw);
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
    if (static_cast<std::int64_t>(git_commit_time(commit.get())) < cutoff) break;
    Result<Tree> tree = commit_tree(commit.get());
    if (!tree.ok()) return tree.error();
    Tree parent_tree;
    if (git_commit_parentcount(commit.get()) > 0) {
      git_commit* p = nullptr;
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
      if (d != nullptr && d->new_file.path != nullptr) files.insert(support::utf8::lossy(d->new_file.path));
    }
  }
  return files;
}

}  // namespace quorrel::services::git::git2_repository
