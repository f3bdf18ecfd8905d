// Fetches one commit a clone lacks from its origin: by id, into no ref, once in a while.
#include "quorrel/services/git/commit_fetch.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "support/git.hpp"
#include "support/lines.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/turn.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::git::commit_fetch {

namespace fs = std::filesystem;
using git2_repository::Git2Repository;
using support::Error;

namespace {

// Variables that would point git at another repository than the one named.
const std::vector<std::string> kCommitFetchRepositoryEnv = {
    "GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE"};

// Full ids only: 40 digits for SHA-1, 64 for SHA-256. A shortened id, a branch name or anything
// with a colon is refused, so the last argument of the fetch can name nothing but one object.
bool commit_fetch_id_ok(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string commit_fetch_stderr(const support::process::Output& out) {
  std::string text = support::text::trimmed(support::utf8::lossy(out.stderr_text));
  return text.empty() ? fmt::format("git exited with status {}", out.exit_code) : text;
}

// One fetch of one commit of one repository, and when it was started.
struct CommitFetchAttempt {
  std::chrono::steady_clock::time_point started;
  std::shared_future<support::Status> outcome;
};

struct CommitFetchLog {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, CommitFetchAttempt> attempts;  // guarded by mutex
};

CommitFetchLog& commit_fetch_log() {
  static auto* log = new CommitFetchLog();  // outlives threads still fetching at exit
  return *log;
}

}  // namespace

support::Status fetch_commit(const fs::path& root, std::string_view commit) {
  if (!commit_fetch_id_ok(commit)) {
    return support::make_error("Invalid commit id {}", support::text::debug_quote(commit));
  }
  auto repo = Git2Repository::open(root);
  if (!repo.ok()) return repo.error();
  if (auto origin = git2_repository::read_remote_url(repo->raw(), "origin"); !origin.ok() || !origin->exists) {
    return Error("the repository has no origin remote");
  }
  const std::string git_dir = git2_repository::git_dir(repo->raw()).native();
  const support::process::Options base{.cwd = repo->workspace_path(), .env_remove = kCommitFetchRepositoryEnv};

  // Nobody asked for this fetch: a program that only the repository's own config names (how
  // to reach the origin, where to find credentials) is not started for it.
  auto named = support::git::run({"--git-dir=" + git_dir, "config", "--show-scope", "--name-only", "--get-regexp",
                                  "^(core\\.sshcommand|core\\.gitproxy|credential\\.(.*\\.)?helper)$"},
                                 base);
  // Only a failure to run git counts here: git config exits with 1 when no key matches, which
  // leaves no lines to read and lets the fetch go on.
  if (!named.ok()) return named.error();
  support::lines::Reader lines(named->stdout_text);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    // A line holds a scope, a tab and a key, so scope `local` with core.sshcommand stops the fetch
    // and the message names the key. The user's global and the system settings pass.
    if (line.starts_with("local\t") || line.starts_with("worktree\t")) {
      return support::make_error("the repository's own config sets {}; fetch it by hand",
                                 line.substr(line.find('\t') + 1));
    }
  }

  support::process::Options options = base;
  // Makes git fail where it would otherwise ask for a user name on the terminal and wait.
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.timeout = kFetchLimit;
  spdlog::info("DIFFS: Fetching commit {} from origin", commit);
  // Declared outside the block so that `away` ends before the result is looked at; the error is a
  // filler that the block replaces.
  support::Result<support::process::Output> out = Error("not run");
  {
    support::turn::Away away;
    // By id and with no destination: no branch, no remote-tracking ref and no FETCH_HEAD moves.
    out = support::git::run({"--git-dir=" + git_dir, "fetch", "--no-tags", "--no-recurse-submodules",
                             "--no-write-fetch-head", "--no-auto-gc", "--end-of-options", "origin",
                             std::string(commit)},
                            options);
  }
  if (!out.ok()) return out.error();
  if (out->timed_out) return support::make_error("the fetch took longer than {} s", kFetchLimit.count());
  if (!out->success()) return Error(commit_fetch_stderr(*out));
  return support::ok_status();
}

// The first caller for a key leaves a future in the log and runs the fetch; later callers find
// that future and take its outcome, failure included. The lock covers only the log, so a slow
// fetch holds up no other repository or commit.
support::Status fetch_commit_once(const fs::path& root, const std::string& commit) {
  auto& log = commit_fetch_log();
  const auto now = std::chrono::steady_clock::now();
  std::error_code ec;
  // Two spellings of one folder, through a link or `..`, must share a key; the id is lower-cased
  // for the same reason.
  fs::path key_root = fs::weakly_canonical(root, ec);
  if (ec) key_root = root;
  const auto key = std::make_pair(key_root.native(), support::text::to_lower_ascii(commit));

  std::shared_future<support::Status> outcome;
  std::shared_ptr<std::promise<support::Status>> mine;
  {
    std::lock_guard lock(log.mutex);
    // Age counts from the start of the fetch: begun at 0:00, an outcome still stands at 9:59 and
    // is gone at 10:00, when the next call fetches anew. Sweeping all keys on each call keeps old
    // entries from piling up.
    std::erase_if(log.attempts, [&](const auto& entry) { return now - entry.second.started >= kRetryAfter; });
    if (auto it = log.attempts.find(key); it != log.attempts.end()) {
      outcome = it->second.outcome;
    } else {
      mine = std::make_shared<std::promise<support::Status>>();
      outcome = mine->get_future().share();
      log.attempts.emplace(key, CommitFetchAttempt{now, outcome});
    }
  }
  if (!mine) {
    // An outcome already there is returned without giving up the turn.
    if (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      support::turn::Away away;
      outcome.wait();
    }
    return outcome.get();
  }
  support::Status status = Error("the fetch did not run");
  // An exception becomes an error status, so set_value below is still reached: a promise dropped
  // without a value would make get() throw for the waiters and for later callers.
  try {
    status = fetch_commit(root, commit);
  } catch (const std::exception& e) {
    status = Error(std::string("the fetch failed: ") + e.what());
  }
  if (!status.ok()) spdlog::warn("DIFFS: Fetching commit {} failed: {}", commit, status.error().message());
  mine->set_value(status);
  return status;
}

}  // namespace quorrel::services::git::commit_fetch
