// Runs the git program with an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/process.hpp"

namespace support::git {

// Runs the git program with `args` after its name, passed as an argument vector (never through
// a shell), with everything else of `options` as given; its argv is replaced by argv_for's.
// Fails only when git cannot be started, as process::run does.
Result<process::Output> run(const std::vector<std::string>& args, process::Options options = {});

// The whole argument vector, "git" first, that runs `args` in options.cwd with options'
// environment: the settings that keep a repository's own config, and its submodules', from
// starting programs go around them. Every git the application starts takes its command line
// from here, also one whose output is read as it comes. Fails when the repository's config
// cannot be read or names a filter that cannot be switched off.
Result<std::vector<std::string>> argv_for(const std::vector<std::string>& args, const process::Options& options);

// The filter drivers a folder's git config defines, which a command that reads the working
// tree runs with switched off. Asked of git (a process of its own, about as long as a small
// diff takes to start) and kept with a mark of every config file git reads there, so that a
// later command in that folder takes the answer again as long as none of those files changed:
// the answer git would give then. An answer that cannot be checked so is not kept.
class FilterDriverCache {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  // `now`: the wall clock, which the config files' times are compared with.
  explicit FilterDriverCache(NowFn now = &std::chrono::system_clock::now);
  ~FilterDriverCache();
  FilterDriverCache(const FilterDriverCache&) = delete;
  FilterDriverCache& operator=(const FilterDriverCache&) = delete;

  // The drivers of options.cwd's config, for git run with `options`; one being asked for that
  // folder meanwhile is waited for.
  Result<std::vector<std::string>> drivers(const process::Options& options);

  // How many times git was asked.
  std::size_t probes() const;

  // The one run() uses.
  static FilterDriverCache& shared();

  // A config file touched this recently is not trusted to show a later change by its times.
  static constexpr std::chrono::seconds kSettled{3};

 private:
  struct Answer;
  Result<std::shared_ptr<const Answer>> ask(const process::Options& options);

  static constexpr std::size_t kKept = 64;
  NowFn now_;
  mutable std::mutex mutex_;
  std::size_t probes_ = 0;
  std::map<std::string, std::shared_future<std::shared_ptr<const Answer>>> answers_;
};

// Asks for `folder`'s filter drivers ahead of a command there that will need them.
void learn_filter_drivers(const std::filesystem::path& folder);

}  // namespace support::git
