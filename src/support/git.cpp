// Runs the git program with an argument vector and the settings that keep a repository's own
// configuration from starting programs.
#include "support/git.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace support::git {

namespace {

// Before every command: a repository's config (arriving with an archive, a shared folder or a
// colleague's copy) must not make a background git start programs. Fetches keep the
// transports an origin uses and lose the one that runs a command line.
constexpr std::array<std::string_view, 7> kSafeSettings = {
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    "core.askPass=",
    "log.showSignature=false",
    "protocol.ext.allow=never",
    "protocol.fd.allow=never",
    "remote.origin.uploadpack=git-upload-pack",
};

// Subcommands that show content: no external diff program and no conversion program.
constexpr std::array<std::string_view, 6> kShowsContent = {"diff", "log", "show",
                                                           "diff-tree", "diff-index", "diff-files"};
// Subcommands that read the working tree to compare it: its files go in unfiltered.
constexpr std::array<std::string_view, 5> kReadsWorkTree = {"diff", "diff-index", "diff-files",
                                                            "status", "stash"};

bool one_of(std::string_view word, auto const& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Where the subcommand stands in `args`: past git's own options ("-c x", "-C dir", "--git-dir=…").
std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    const std::string& a = args[i];
    i += (a == "-c" || a == "-C" || a == "--git-dir" || a == "--work-tree" ||
          a == "--namespace" || a == "--config-env")
             ? 2
             : 1;
  }
  return i;
}

// The names of the filter drivers the repository's config defines.
Result<std::vector<std::string>> filter_drivers(const std::vector<std::string>& global,
                                                const process::Options& options) {
  process::Options ask = options;
  ask.stdin_data.reset();
  ask.argv = {"git"};
  ask.argv.insert(ask.argv.end(), global.begin(), global.end());
  for (const char* a : {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}) ask.argv.emplace_back(a);
  auto listed = process::run(ask);
  if (!listed.ok()) return listed.error();
  std::vector<std::string> names;
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view key = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t last = key.rfind('.');
    if (last == std::string_view::npos || last <= 7) continue;
    std::string name(key.substr(7, last - 7));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

Result<process::Output> run(const std::vector<std::string>& args, process::Options options) {
  const std::size_t sub = subcommand_at(args);
  const std::vector<std::string> global(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub));
  const std::string_view subcommand = sub < args.size() ? std::string_view(args[sub]) : "";

  options.argv.clear();
  options.argv.emplace_back("git");
  for (std::string_view setting : kSafeSettings) {
    options.argv.emplace_back("-c");
    options.argv.emplace_back(setting);
  }
  if (one_of(subcommand, kReadsWorkTree)) {
    auto drivers = filter_drivers(global, options);
    if (!drivers.ok()) return drivers.error();
    for (const std::string& name : *drivers) {
      // git reads "-c key=value" up to the first "=": such a name cannot be switched off.
      if (name.find('=') != std::string::npos) {
        return make_error("The repository's config names a filter that cannot be switched off: {}",
                          name);
      }
      for (const char* key : {"clean=", "smudge=", "process=", "required=false"}) {
        options.argv.emplace_back("-c");
        options.argv.emplace_back("filter." + name + "." + key);
      }
    }
  }
  options.argv.insert(options.argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub));
  if (sub < args.size()) {
    options.argv.push_back(args[sub]);
    if (one_of(subcommand, kShowsContent)) {
      options.argv.emplace_back("--no-ext-diff");
      options.argv.emplace_back("--no-textconv");
    }
    options.argv.insert(options.argv.end(), args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, args.end());
  }
  return process::run(options);
}

}  // namespace support::git
