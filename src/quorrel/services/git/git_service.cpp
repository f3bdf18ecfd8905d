// Running the git program with cached outputs, and checking revision arguments.
#include "quorrel/services/git/git_service.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/git.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::git {

namespace {

// Runs git as a child process and turns each way it can end into either its output or an error.
// The cached, fresh and streamed entry points all lead into one runner; the cached one first looks
// for a recent output under the folder and the exact argument vector. The mutex guards the cache
// alone and is not held while git runs.
std::string join_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    // Arguments are not quoted, so {"a b"} and {"a", "b"} give the same text. It therefore serves
    // logs and errors only; the cache key and the child use the vector.
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

bool accepted(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

GitService::GitService(std::uint64_t ttl_ms, NowFn now) : ttl_ms_(ttl_ms), now_(std::move(now)) {}

// The lock is dropped before git starts, so two callers that miss at the same moment both run it,
// and the later one to finish overwrites the entry.
Result<std::string> GitService::command(std::string_view folder,
                                        const std::vector<std::string>& args,
                                        const std::vector<int>& accepted_exit_codes) const {
  const std::string key_folder(folder);
  const std::string command_line = join_command_line(args);
  {
    std::lock_guard lock(mutex_);
    auto f = cache_.find(key_folder);
    if (f != cache_.end()) {
      auto e = f->second.find(args);
      // The exit code is part of the test because the entry may come from a caller with a wider
      // list: an output stored with code 1 does not answer a caller that accepts only 0.
      if (e != f->second.end() && accepted(accepted_exit_codes, e->second.exit_code)) {
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now_() -
                                                                         e->second.stored_at);
        // A clock that steps back gives a negative age, which would turn into a huge unsigned
        // number and miss; it counts as 0 instead.
        auto age_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(age.count(), 0));
        // With a limit of 5000, an entry 4999 ms old answers and one 5000 ms old does not. A limit
        // of 0 turns hits off.
        if (age_ms < ttl_ms_) {
          spdlog::debug("Using cached Git command result for: {} ({}ms old)", command_line, age_ms);
          return e->second.output;
        }
      }
    }
  }

  return run(folder, args, accepted_exit_codes, true);
}

Result<std::string> GitService::command_fresh(std::string_view folder,
                                              const std::vector<std::string>& args,
                                              const std::vector<int>& accepted_exit_codes) const {
  return run(folder, args, accepted_exit_codes, false);
}

Status GitService::command_streamed(std::string_view folder, const std::vector<std::string>& args,
                                    const std::function<bool(std::string_view)>& sink) const {
  auto ran = run(folder, args, {0}, false, &sink);
  if (!ran.ok()) return ran.error();
  return support::ok_status();
}

Result<std::string> GitService::run(std::string_view folder, const std::vector<std::string>& args,
                                    const std::vector<int>& accepted_exit_codes, bool store,
                                    const std::function<bool(std::string_view)>* sink) const {
  const std::string key_folder(folder);
  const std::string command_line = join_command_line(args);
  spdlog::debug("GIT: {} in folder {}", command_line, key_folder);
  auto first = args.begin();
  // Dropped for the child only: the cache key keeps the vector as given, so {"git", "status"} and
  // {"status"} are stored apart.
  if (first != args.end() && *first == "git") ++first;
  bool refused = false;
  support::process::Options options{.cwd = key_folder, .timeout = child_timeout_};
  if (sink != nullptr) {
    options.on_stdout = [&](std::string_view bytes) {
      // Noted here so that a stop asked for by the sink can be told from a failure of git itself.
      if (!(*sink)(bytes)) refused = true;
      return !refused;
    };
  }
  Result<support::process::Output> ran = support::git::run(std::vector<std::string>(first, args.end()),
                                                           std::move(options));
  if (!ran.ok()) {
    const bool missing = !support::process::which("git");
    return support::make_error("Failed to execute git command: {}: {}", command_line,
                               missing ? "git was not found on PATH" : ran.error().chain());
  }
  const support::process::Output& out = *ran;
  // Tested before the time-out, signal and exit code, so that a refusal is reported as such
  // however the stopped child ended.
  if (refused) return support::make_error("Git command stopped: {}", command_line);
  if (out.timed_out) {
    const auto ms = child_timeout_.count();
    // Whole seconds are shown as seconds: 300000 ms reads "300 s", 1500 ms reads "1500 ms".
    const std::string limit = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
    spdlog::warn("GIT: {} in folder {} stopped after {} without finishing", command_line, key_folder, limit);
    return support::make_error("Git command timed out after {}: {}", limit, command_line);
  }
  if (out.signal != 0) {
    return support::make_error("Git command was killed by signal {} ({}): {}", out.signal, ::strsignal(out.signal),
                               command_line);
  }
  if (!accepted(accepted_exit_codes, out.exit_code)) {
    // Trimming only decides whether there is a message at all; the error below carries stderr
    // untrimmed.
    const std::string err = support::text::trimmed(support::utf8::lossy(out.stderr_text));
    if (err.empty()) return support::make_error("Git command failed with exit code {}: {}", out.exit_code, command_line);
    return support::make_error("Git command failed: {}", support::utf8::lossy(out.stderr_text));
  }
  // Only the returned and stored text is converted to UTF-8; a sink has already received the raw
  // bytes.
  std::string text = support::utf8::lossy_owned(std::move(ran->stdout_text));
  if (store) {
    std::lock_guard lock(mutex_);
    // Read after git has finished, so a slow command does not use up its own entry's lifetime.
    const Clock::time_point now = now_();
    // Stale outputs answer nothing more; dropped here, or a long session would keep every
    // output of every folder and command it ever ran.
    for (auto f = cache_.begin(); f != cache_.end();) {
      // The exact complement of the age test in command(): an entry as old as the limit no longer
      // answers and goes.
      std::erase_if(f->second, [&](const auto& e) { return now - e.second.stored_at >= ttl(); });
      f = f->second.empty() ? cache_.erase(f) : std::next(f);
    }
    cache_[key_folder][args] = Entry{now, text, out.exit_code};
  }
  return text;
}

// Includes stale entries, which stay until the next store sweeps them.
std::size_t GitService::cached_outputs() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [folder, entries] : cache_) n += entries.size();
  return n;
}

// A command still running at this moment can store its output afterwards.
void GitService::clear_cache() const {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

Status check_revision_arg(std::string_view value) {
  if (value.empty()) return support::make_error("Invalid revision: empty");
  if (value.front() == '-') return support::make_error("Invalid revision: {}", value);
  for (char c : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return support::make_error("Invalid revision: {}", support::utf8::lossy(value));
    }
  }
  return {};
}

}  // namespace quorrel::services::git
