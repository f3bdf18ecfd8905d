// The git command runner with a short output cache, and the revision argument check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorrel::services::git {

using support::Result;
using support::Status;

// Runs the `git` program in a folder. Successful outputs are kept for a short time so that
// bursts of identical calls start one process instead of many.
class GitService {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `ttl_ms`: how long a stored output answers identical calls (the engine passes 5000).
  explicit GitService(std::uint64_t ttl_ms, NowFn now = &Clock::now);

  // Runs git with `args` (an argument vector; a leading "git" is dropped) in `folder` and
  // returns its standard output whole. The run succeeds only when git exits with one of
  // `accepted_exit_codes`; otherwise the error is "Git command failed: {stderr}" (or says the
  // exit code, the signal or the time-out). A start failure is "Failed to execute git
  // command: {command line}: {why}".
  Result<std::string> command(std::string_view folder, const std::vector<std::string>& args,
                              const std::vector<int>& accepted_exit_codes = {0}) const;

  // The same, but always runs git and keeps no copy of the output: for callers that must see
  // the working tree as it is now (a whole-tree diff, read by nobody else, can be large).
  Result<std::string> command_fresh(std::string_view folder, const std::vector<std::string>& args,
                                    const std::vector<int>& accepted_exit_codes = {0}) const;

  // The same, handing standard output to `sink` as git writes it instead of returning it:
  // for an output too large to hold, or taken apart while git still works. `sink` returning
  // false stops git, and the run fails with "Git command stopped: {command line}".
  Status command_streamed(std::string_view folder, const std::vector<std::string>& args,
                          const std::function<bool(std::string_view)>& sink) const;

  // Forgets every stored output.
  void clear_cache() const;

  // How many outputs are stored.
  std::size_t cached_outputs() const;

  std::uint64_t ttl_ms() const { return ttl_ms_; }

  // How long one git child may run before it is stopped (a filter that waits for input, a
  // missing helper): a hung child must not stall a project's sync for good.
  static constexpr std::chrono::milliseconds kDefaultChildTimeout{std::chrono::minutes(5)};
  void set_child_timeout(std::chrono::milliseconds timeout) { child_timeout_ = timeout; }

 private:
  struct Entry {
    Clock::time_point stored_at;
    std::string output;
    int exit_code = 0;
  };
  using FolderCache = std::map<std::vector<std::string>, Entry>;

  std::chrono::milliseconds ttl() const { return std::chrono::milliseconds(ttl_ms_); }

  Result<std::string> run(std::string_view folder, const std::vector<std::string>& args,
                          const std::vector<int>& accepted_exit_codes, bool store,
                          const std::function<bool(std::string_view)>* sink = nullptr) const;

  std::uint64_t ttl_ms_;
  NowFn now_;
  std::chrono::milliseconds child_timeout_ = kDefaultChildTimeout;
  mutable std::mutex mutex_;
  mutable std::map<std::string, FolderCache> cache_;  // guarded by mutex_
};

// A revision, branch or similar name that came from outside and goes onto a git command
// line: refused when empty, when it begins with "-" (git would read it as an option) or
// when it holds a control character.
Status check_revision_arg(std::string_view value);

}  // namespace quorrel::services::git
