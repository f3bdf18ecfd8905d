// Recording agent worktree bindings in the settings store, and reading a worktree's state.
#include "quorrel/services/git/worktree_binding.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <git2.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "quorrel/services/git/repo_paths.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::git::worktree_binding {

namespace fs = std::filesystem;
using namespace git2_repository::handles;
using nlohmann::json;
using support::Error;
using support::Status;

namespace {

std::string oid_hex(const git_oid* oid) {
  // Room for the full hex form plus its terminator: 40 digits and a NUL for a SHA-1 id.
  // git_oid_tostr terminates what it writes, so the buffer can be read as a C string.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return std::string(buf);
}

// The repository exactly at `root`, without searching upward.
Repository open_here(const std::string& root) {
  // libgit2 has to be initialised before any other call into it. A failed open gives an empty
  // handle, which both callers test with `!repo`, and the library's stored error is cleared so
  // that it does not linger into a later call.
  git2_repository::ensure_libgit2_initialized();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return Repository(nullptr);
  }
  return Repository(raw);
}

// HEAD of `repo` when it is a direct reference to a commit id.
std::optional<std::pair<Reference, git_oid>> direct_head(git_repository* repo) {
  // git_repository_head follows a symbolic HEAD to the branch it names, so it fails on a branch
  // without commits. The id is copied because the target pointer belongs to the reference; the
  // reference is returned as well, since record_if_agent_worktree takes the branch name from it.
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Reference head(raw);
  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) return std::nullopt;
  git_oid oid = *target;
  return std::make_pair(std::move(head), oid);
}

std::int64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which is stored as 0.
  return std::max<std::int64_t>(ms, 0);
}

}  // namespace

// These words are what record() stores, so they must stay the ones parse_integration accepts;
// otherwise a stored state would read back as unlanded.
std::string_view to_string(Integration value) {
  switch (value) {
    case Integration::Landed: return "landed";
    case Integration::Conflicted: return "conflicted";
    case Integration::Unlanded: break;
  }
  return "unlanded";
}

std::optional<Integration> parse_integration(std::string_view text) {
  if (text == "unlanded") return Integration::Unlanded;
  if (text == "landed") return Integration::Landed;
  if (text == "conflicted") return Integration::Conflicted;
  return std::nullopt;
}

WorktreeBindingStore::WorktreeBindingStore(std::shared_ptr<storage::StorageCache> store)
    : store_(std::move(store)) {}

void WorktreeBindingStore::record(const std::string& origin, const WorktreeBinding& binding) const {
  json entry = {
      {"baseSha", binding.base_sha},
      {"branch", binding.branch},
      {"integration", std::string(to_string(binding.integration))},
      {"intentId", binding.intent_id},
      {"recordedAt", now_millis()},
      {"root", binding.root},
  };
  Status result = store_->write([&](json& root) -> Status {
    // Missing levels below the root are created; a level that holds something other than an object
    // is refused. A level made here passes its own check, so an error return means that this
    // function has changed nothing in the tree.
    if (!root.is_object()) return Error("storage root is not an object");
    if (!root.contains(kBindingsKey)) root[kBindingsKey] = json::object();
    json& bindings = root[kBindingsKey];
    if (!bindings.is_object()) return support::make_error("{} is not an object", kBindingsKey);
    if (!bindings.contains(origin)) bindings[origin] = json::object();
    json& per_origin = bindings[origin];
    if (!per_origin.is_object()) return Error("binding map for origin is not an object");
    per_origin[binding.intent_id] = entry;
    return {};
  });
  if (!result.ok()) {
    spdlog::warn("worktree_binding: failed to persist binding for intent {}: {}", binding.intent_id,
                 result.error().chain());
  }
}

std::optional<WorktreeBinding> WorktreeBindingStore::get(const std::string& origin,
                                                         const std::string& intent_id) const {
  // A missing level or a wrong type anywhere on the way gives none. The tree is const here, so
  // keys are looked up with find: operator[] cannot insert into a const tree and needs the key to
  // exist.
  return store_->read([&](const json& root) -> std::optional<WorktreeBinding> {
    if (!root.is_object()) return std::nullopt;
    auto bindings = root.find(kBindingsKey);
    if (bindings == root.end() || !bindings->is_object()) return std::nullopt;
    auto per_origin = bindings->find(origin);
    if (per_origin == bindings->end() || !per_origin->is_object()) return std::nullopt;
    auto entry = per_origin->find(intent_id);
    if (entry == per_origin->end() || !entry->is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = entry->find(key);
      if (it == entry->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto id = text("intentId");
    auto root_dir = text("root");
    auto branch = text("branch");
    auto base = text("baseSha");
    // These four texts are required, though they may be empty. The integration is read leniently:
    // a missing or unknown word such as "merged" becomes Unlanded.
    if (!id || !root_dir || !branch || !base) return std::nullopt;
    Integration integration = Integration::Unlanded;
    if (auto i = text("integration")) integration = parse_integration(*i).value_or(Integration::Unlanded);
    return WorktreeBinding{*id, *root_dir, *branch, *base, integration};
  });
}

void record_if_agent_worktree(const WorktreeBindingStore& store,
                              const ActiveIntentLookup& active_intent,
                              const git::workspace::WorkspaceRegistry& registry,
                              const ProjectView& project,
                              const std::optional<std::string>& agent_id) {
  if (!agent_id || agent_id->empty()) return;
  // This test stays ahead of compose_slot_key, which can create a workspace id file in the git
  // folder: a project that is not a linked worktree leaves before anything is written.
  if (!repo_paths::is_linked_worktree(project.root)) return;
  Result<intents::intent_types::SlotKey> slot =
      git::workspace::compose_slot_key(project.root, project.origin, project.fork_info, registry);
  if (!slot.ok()) return;
  std::optional<std::string> intent_id = active_intent(*slot, *agent_id);
  if (!intent_id) return;
  Result<std::string> root = repo_paths::normalize_repo_root(project.root);
  if (!root.ok()) return;

  Repository repo = open_here(project.root);
  if (!repo) return;
  auto head = direct_head(repo.get());
  if (!head) return;
  std::string branch;
  // For refs/heads/fix/login this is "fix/login"; for a detached HEAD it is "HEAD". Ref names are
  // raw bytes, while the binding is stored as JSON, which needs UTF-8, so an invalid name gives
  // way to the project's own branch, or to "".
  const char* shorthand = git_reference_shorthand(head->first.get());
  if (shorthand != nullptr && support::utf8::is_valid(shorthand)) {
    branch = shorthand;
  } else {
    branch = project.branch.value_or("");
  }
  // Filed under the project's own origin even for a fork, whose slot key may carry the upstream
  // origin instead, so get() must be asked with the project's origin. Recording again takes the
  // present HEAD as the new base and sets the state back to Unlanded.
  store.record(project.origin, WorktreeBinding{*intent_id, *root, branch, oid_hex(&head->second),
                                               Integration::Unlanded});
}

std::optional<std::pair<std::size_t, bool>> inspect_worktree(const WorktreeBinding& binding) {
  std::error_code ec;
  if (!fs::is_directory(binding.root, ec)) return std::nullopt;
  Repository repo = open_here(binding.root);
  if (!repo) return std::nullopt;

  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Entries are per path: a file that is staged and then edited again counts once. Ignored files
  // are not counted, and an untracked folder counts as one entry because recursion into it is not
  // asked for.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  git_status_list* list_raw = nullptr;
  if (git_status_list_new(&list_raw, repo.get(), &opts) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  StatusList list(list_raw);
  std::size_t uncommitted = git_status_list_entrycount(list.get());

  auto head = direct_head(repo.get());
  if (!head) return std::nullopt;

  const std::string& base_text = binding.base_sha;
  // The base comes from the store, so its form is checked before it is parsed. A shorter text is
  // padded, not resolved as an abbreviation: "abc123" becomes those six digits followed by 34
  // zeros, and the commit lookup below then decides.
  bool hex = !base_text.empty() && base_text.size() <= GIT_OID_HEXSZ &&
             std::all_of(base_text.begin(), base_text.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  git_oid base;
  if (!hex || git_oid_fromstrn(&base, base_text.data(), base_text.size()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  // Git does not count a commit as its own descendant, so without this case an unmoved HEAD would
  // get 0 from the test below and be reported as holding new commits.
  if (git_oid_equal(&head->second, &base)) return std::make_pair(uncommitted, false);
  // A base the repository does not hold cannot be told; asked anyway, libgit2 1.5 leaks
  // its walk on that error path.
  git_commit* base_commit = nullptr;
  if (git_commit_lookup(&base_commit, repo.get(), &base) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  git_commit_free(base_commit);
  // Asks whether the base descends from HEAD, not the reverse. With base A and HEAD at its child B
  // the answer is 0, so the flag is true; with HEAD moved back to A's parent it is 1, so the flag
  // is false. Diverged histories also give 0 and true.
  int descendant = git_graph_descendant_of(repo.get(), &base, &head->second);
  if (descendant < 0) {
    git_error_clear();
    return std::nullopt;
  }
  return std::make_pair(uncommitted, descendant == 0);
}

}  // namespace quorrel::services::git::worktree_binding
