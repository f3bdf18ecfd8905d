// Runs the git program with an argument vector and the settings that keep a repository's own
// configuration from starting programs.
#include "support/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

extern char** environ;

namespace support::git {

namespace {

// Before every command: a repository's config (arriving with an archive, a shared folder or a
// colleague's copy) must not make a background git start programs. Fetches keep the
// transports an origin uses and lose the one that runs a command line. A diff does not write
// the refreshed index back: that takes the index's lock, which makes the user's own git
// command fail meanwhile, and which a git killed with the application would leave behind.
constexpr std::array<std::string_view, 7> kSafeSettings = {
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    "core.askPass=",
    "log.showSignature=false",
    "protocol.ext.allow=never",
    "protocol.fd.allow=never",
    "diff.autoRefreshIndex=false",
};

// Subcommands that only read (with the settings above): killed, they leave nothing behind, so
// they end with SIGKILL when the application dies, whatever they do with SIGTERM. Others (a
// fetch holding the shallow file's or a branch's lock) get SIGTERM, on which git removes its
// locks.
constexpr std::array<std::string_view, 14> kOnlyReads = {
    "diff",     "diff-index", "diff-files", "diff-tree", "log",    "show",         "rev-parse",
    "rev-list", "merge-base", "cat-file",   "ls-files",  "ls-tree", "for-each-ref", "credential"};

// Subcommands that show content: no external diff program and no conversion program. A
// submodule is shown by its commit alone: its working tree is not the superproject's, and
// asking whether it is dirty, or showing its changes as a diff, starts a git inside it that
// reads the submodule's own config and attributes, which nothing here has emptied.
constexpr std::array<std::string_view, 6> kShowsContent = {"diff", "log", "show",
                                                           "diff-tree", "diff-index", "diff-files"};
constexpr std::array<std::string_view, 4> kContentOptions = {"--no-ext-diff", "--no-textconv", "--submodule=short",
                                                             "--ignore-submodules=dirty"};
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

// The driver name of a "filter.<name>.<key>" config key; none for any other key.
std::optional<std::string> driver_of(std::string_view key) {
  if (!key.starts_with("filter.")) return std::nullopt;
  const std::size_t last = key.rfind('.');
  if (last == std::string_view::npos || last <= 7) return std::nullopt;
  return std::string(key.substr(7, last - 7));
}

void add_driver(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// Splits git's -z output into its fields.
std::vector<std::string_view> fields_of(std::string_view rest) {
  std::vector<std::string_view> out;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    out.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

process::Options probe_options(const std::vector<std::string>& global, const process::Options& options,
                               std::initializer_list<const char*> config_args) {
  process::Options ask = options;
  ask.stdin_data.reset();
  ask.on_stdout = nullptr;  // the command's reader wants its output, not the config's
  ask.argv = {"git"};
  ask.argv.insert(ask.argv.end(), global.begin(), global.end());
  ask.argv.emplace_back("config");
  for (const char* a : config_args) ask.argv.emplace_back(a);
  return ask;
}

// The names of the filter drivers the repository's config defines.
Result<std::vector<std::string>> filter_drivers(const std::vector<std::string>& global,
                                                const process::Options& options) {
  auto listed = process::run(probe_options(global, options, {"-z", "--name-only", "--get-regexp", "^filter\\."}));
  if (!listed.ok()) return listed.error();
  std::vector<std::string> names;
  for (std::string_view key : fields_of(listed->stdout_text)) {
    if (auto name = driver_of(key)) add_driver(names, std::move(*name));
  }
  return names;
}

// ---- filter drivers kept while the config files stay as they were ----------------------

// A path as stat() saw it: any change to the file (written, replaced, made, removed, its
// owner or mode changed) gives another mark, as its change time moves. A folder git only
// needs to find is marked by what it is, not by its times, which move with every entry
// written in it.
struct FileMark {
  std::string path;
  bool whole = true;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const std::string& path, bool whole) {
  FileMark m;
  m.path = path;
  m.whole = whole;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return m;
  m.exists = true;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.mode = st.st_mode;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  if (whole) {
    m.size = st.st_size;
    m.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    m.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  }
  return m;
}

// The variables that decide which config files git reads and what they say.
std::string config_environment() {
  std::string out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GIT_") || entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) {
      out.append(entry);
      out.push_back('\0');
    }
  }
  return out;
}

std::optional<std::string> variable_in(std::string_view environment, std::string_view name) {
  for (std::string_view entry : fields_of(environment)) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// Where this git reads its system-wide config when no variable says: learnt once from git
// itself, as it names the file when asked to read it alone and it is missing. None when git
// did not say (the file is there but empty).
std::optional<std::string> system_config_path(const process::Options& options) {
  static std::mutex mutex;
  static std::optional<std::optional<std::string>> learnt;
  std::lock_guard lock(mutex);
  if (learnt) return *learnt;
  process::Options ask = probe_options({}, options, {"--system", "--show-origin", "-z", "--list"});
  ask.env_set["LC_ALL"] = "C";
  ask.env_set["LANGUAGE"] = "";
  std::optional<std::string> path;
  if (auto ran = process::run(ask); ran.ok()) {
    const std::vector<std::string_view> f = fields_of(ran->stdout_text);
    if (!f.empty() && f[0].starts_with("file:")) {
      path = std::string(f[0].substr(5));
    } else {
      constexpr std::string_view kSays = "unable to read config file '";
      const std::string& err = ran->stderr_text;
      const std::size_t at = err.find(kSays);
      const std::size_t end = at == std::string::npos ? at : err.find("':", at + kSays.size());
      if (end != std::string::npos) path = err.substr(at + kSays.size(), end - at - kSays.size());
    }
  } else {
    return std::nullopt;  // git did not start: asked again next time
  }
  learnt = path;
  return path;
}

}  // namespace

struct FilterDriverCache::Answer {
  std::vector<std::string> names;
  // Empty when the answer holds for the moment it was asked only.
  std::vector<FileMark> marks;
  std::string environment;
  bool kept = false;

  bool still_holds() const {
    if (!kept || config_environment() != environment) return false;
    return std::all_of(marks.begin(), marks.end(), [](const FileMark& m) { return mark_of(m.path, m.whole) == m; });
  }
};

FilterDriverCache::FilterDriverCache(NowFn now) : now_(std::move(now)) {}
FilterDriverCache::~FilterDriverCache() = default;

std::size_t FilterDriverCache::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

Result<std::vector<std::string>> FilterDriverCache::drivers(const process::Options& options) {
  const std::string key = options.cwd.string();
  // Only a folder given whole and git's own environment can be told apart from another.
  if (!options.cwd.is_absolute() || !options.env_set.empty() || !options.env_remove.empty()) {
    {
      std::lock_guard lock(mutex_);
      ++probes_;
    }
    return filter_drivers({}, options);
  }
  std::shared_future<std::shared_ptr<const Answer>> pending;
  std::promise<std::shared_ptr<const Answer>> mine;
  {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(key); it != answers_.end()) pending = it->second;
  }
  if (pending.valid()) {
    // One being asked now is waited for rather than asked again beside it.
    std::shared_ptr<const Answer> got;
    try {
      got = pending.get();
    } catch (...) {
    }
    if (got && got->still_holds()) return got->names;
  }
  {
    std::lock_guard lock(mutex_);
    ++probes_;
    if (answers_.size() >= kKept) answers_.clear();
    answers_[key] = mine.get_future().share();
  }
  Result<std::shared_ptr<const Answer>> asked = Error("not asked");
  try {
    asked = ask(options);
  } catch (...) {
    mine.set_exception(std::current_exception());
    throw;
  }
  if (!asked.ok()) {
    mine.set_value(nullptr);
    return asked.error();
  }
  mine.set_value(*asked);
  return (*asked)->names;
}

// Asks git for every config entry with the file it came from, and marks every file git reads
// or would read, as they are once it has answered. The answer is kept only when it can be
// told later that none of them changed: no includes (their targets and conditions are git's
// to resolve), a plain repository whose git folder is the folder's ".git", and no file touched
// within kSettled of the asking (a file system's clock may be too coarse to tell a change
// made just then).
Result<std::shared_ptr<const FilterDriverCache::Answer>> FilterDriverCache::ask(const process::Options& options) {
  auto answer = std::make_shared<Answer>();
  const auto asked_at = now_();
  answer->environment = config_environment();
  auto listed = process::run(probe_options({}, options, {"-z", "--show-scope", "--show-origin", "--name-only", "--list"}));
  if (!listed.ok()) return listed.error();
  if (!listed->success()) {
    // Whatever git objects to, the answer is the one it gives when asked for the drivers alone.
    auto names = filter_drivers({}, options);
    if (!names.ok()) return names.error();
    answer->names = std::move(names).value();
    return std::shared_ptr<const Answer>(answer);
  }
  // Each entry: its scope, the file it came from, its name.
  const std::vector<std::string_view> f = fields_of(listed->stdout_text);
  bool keep = f.size() % 3 == 0;
  std::vector<std::string> files;
  std::optional<std::string> system;
  for (std::size_t i = 0; i + 2 < f.size(); i += 3) {
    const std::string_view scope = f[i];
    const std::string_view origin = f[i + 1];
    const std::string_view name = f[i + 2];
    if (auto driver = driver_of(name)) add_driver(answer->names, std::move(*driver));
    if (name.starts_with("include.") || name.starts_with("includeif.")) keep = false;
    if (origin.starts_with("file:")) {
      const std::filesystem::path file(std::string(origin.substr(5)));
      files.push_back((file.is_absolute() ? file : options.cwd / file).string());
      if (scope == "system") system = files.back();
    } else if (origin != "command line:") {
      keep = false;
    }
  }
  if (!keep) return std::shared_ptr<const Answer>(answer);

  const std::string& env = answer->environment;
  // git takes the folder's ".git" as its git folder while it is one (HEAD, objects and refs
  // in it) and its owners are trusted; otherwise it would look elsewhere or read no
  // repository config at all.
  const std::filesystem::path git_dir = options.cwd / ".git";
  std::vector<std::string> folders = {options.cwd.string(), git_dir.string(), (git_dir / "objects").string(),
                                      (git_dir / "refs").string()};
  for (const char* name : {"HEAD", "config", "config.worktree", "commondir"}) files.push_back((git_dir / name).string());
  if (auto global = variable_in(env, "GIT_CONFIG_GLOBAL")) {
    files.push_back(*global);
  } else {
    const auto home = variable_in(env, "HOME");
    const auto xdg = variable_in(env, "XDG_CONFIG_HOME");
    if (!home) return std::shared_ptr<const Answer>(answer);
    files.push_back(*home + "/.gitconfig");
    files.push_back(xdg && !xdg->empty() ? *xdg + "/git/config" : *home + "/.config/git/config");
  }
  if (!variable_in(env, "GIT_CONFIG_NOSYSTEM")) {
    if (auto named = variable_in(env, "GIT_CONFIG_SYSTEM")) system = named;
    if (!system) system = system_config_path(options);
    if (!system) return std::shared_ptr<const Answer>(answer);
    files.push_back(*system);
  }

  const auto settled_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  (asked_at - kSettled).time_since_epoch())
                                  .count();
  for (const std::string& folder : folders) {
    FileMark m = mark_of(folder, false);
    if (!m.exists || !S_ISDIR(m.mode)) return std::shared_ptr<const Answer>(answer);
    answer->marks.push_back(std::move(m));
  }
  for (const std::string& file : files) {
    if (std::any_of(answer->marks.begin(), answer->marks.end(), [&](const FileMark& m) { return m.path == file; })) {
      continue;
    }
    FileMark m = mark_of(file, true);
    if (m.exists && (m.mtime_ns >= settled_before || m.ctime_ns >= settled_before)) {
      return std::shared_ptr<const Answer>(answer);
    }
    // A linked worktree's git folder names another that holds its config.
    if (file == (git_dir / "commondir").string() && m.exists) return std::shared_ptr<const Answer>(answer);
    answer->marks.push_back(std::move(m));
  }
  answer->kept = true;
  return std::shared_ptr<const Answer>(answer);
}

FilterDriverCache& FilterDriverCache::shared() {
  static auto* cache = new FilterDriverCache();  // outlives threads still running git at exit
  return *cache;
}

void learn_filter_drivers(const std::filesystem::path& folder) {
  (void)FilterDriverCache::shared().drivers({.cwd = folder});
}

Result<std::vector<std::string>> argv_for(const std::vector<std::string>& args, const process::Options& options) {
  const std::size_t sub = subcommand_at(args);
  const std::vector<std::string> global(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub));
  const std::string_view subcommand = sub < args.size() ? std::string_view(args[sub]) : "";

  std::vector<std::string> argv = {"git"};
  for (std::string_view setting : kSafeSettings) {
    argv.emplace_back("-c");
    argv.emplace_back(setting);
  }
  if (one_of(subcommand, kReadsWorkTree)) {
    // Options before the subcommand (-C, -c) change what git reads: those are asked each time.
    auto drivers = global.empty() ? FilterDriverCache::shared().drivers(options) : filter_drivers(global, options);
    if (!drivers.ok()) return drivers.error();
    for (const std::string& name : *drivers) {
      // git reads "-c key=value" up to the first "=": such a name cannot be switched off.
      if (name.find('=') != std::string::npos) {
        return make_error("The repository's config names a filter that cannot be switched off: {}",
                          name);
      }
      for (const char* key : {"clean=", "smudge=", "process=", "required=false"}) {
        argv.emplace_back("-c");
        argv.emplace_back("filter." + name + "." + key);
      }
    }
  }
  argv.insert(argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub));
  if (sub < args.size()) {
    argv.push_back(args[sub]);
    if (one_of(subcommand, kShowsContent)) {
      argv.insert(argv.end(), kContentOptions.begin(), kContentOptions.end());
    } else if (subcommand == "status") {
      argv.emplace_back("--ignore-submodules=dirty");
    } else if (subcommand == "fetch") {
      // No fetch here is one the user asked for: it goes into no submodule, whose own config
      // names its own programs, and runs git's own upload program for a local origin (a
      // remote's uploadpack given with -c comes after the repository's, which git takes).
      argv.emplace_back("--no-recurse-submodules");
      argv.emplace_back("--upload-pack=git-upload-pack");
    }
    argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, args.end());
  }
  return argv;
}

Result<process::Output> run(const std::vector<std::string>& args, process::Options options) {
  auto argv = argv_for(args, options);
  if (!argv.ok()) return argv.error();
  options.argv = std::move(argv).value();
  const std::size_t sub = subcommand_at(args);
  if (sub < args.size() && one_of(args[sub], kOnlyReads)) options.parent_death_signal = SIGKILL;
  return process::run(options);
}

}  // namespace support::git
