// Reproducible git repositories built with the real git command for tests.
#include "kit/git_repo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"

// Builds and changes git repositories by spawning the real git command. GitRepo's git operations
// go through run(), which adds a fixed identity, dates and configuration and hands over to
// run_program(); only the branch check in add_worktree() calls run_program() directly. A failing
// command becomes a test failure and the caller carries on, while a path outside the repository
// throws std::invalid_argument. Dates derive from commits_, which commit() advances, so the order
// of commits decides their ids. owned_ holds the temporary folder when the object made one and is
// null when the caller chose the place.
extern char** environ;

namespace kit {

namespace {

// 2024-01-01T00:00:00Z; each commit one minute later.
constexpr long long kFirstCommitTime = 1704067200;
// The third commit, for example, is made with commits_ at 2 and gets 1704067200 + 2 * 60 =
// 1704067320.
constexpr long long kCommitStep = 60;

// exit_code stays -1 when the program could not be started; err then says why.
struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with an argument vector (no shell), stdin from /dev/null, both output
// streams drained together. `env` entries replace inherited ones; inherited GIT_* variables
// are dropped so a surrounding git (a hook, say) cannot redirect the repository.
Output run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env) {
  Output result;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    // Names given in `env` are skipped here and added below, so no variable appears twice.
    if (name.starts_with("GIT_") || env.count(std::string(name)) != 0) continue;
    env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);

  // Both pointer arrays refer to strings held in argv and env_strings, so neither vector may
  // change until the spawn is done.
  std::vector<char*> argv_c;
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  std::vector<char*> env_c;
  for (auto& e : env_strings) env_c.push_back(e.data());
  env_c.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies that dup2
  // puts on 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The directory changes in the child only, so the test process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  pid_t pid = -1;
  // posix_spawnp returns the error number itself, which is why the message below uses rc and not
  // errno.
  const int rc = ::posix_spawnp(&pid, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }

  // Both pipes are watched at once: reading one to its end first could deadlock if the child
  // filled the other and blocked.
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  char buf[8192];
  // Ends when both pipes reach end of file, which can only happen because the parent closed its
  // own write ends above.
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A result of 0 is end of file and closes the stream; an interrupted read leaves it open for
      // the next round, and other errors close it.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll() ignores negative descriptors and sets their revents to 0, so a finished stream
        // drops out without resizing the array.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as the shell does: signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s = "git";
  for (const auto& a : args) s += " " + a;
  return s;
}

// Checks whole path components, so "a/../b" is refused although it would stay inside, while a file
// named "..b" is accepted.
std::filesystem::path confined(const std::filesystem::path& root, std::string_view rel) {
  const std::filesystem::path p(rel);
  for (const auto& part : p) {
    if (part == "..") throw std::invalid_argument("path leaves the repository: " + std::string(rel));
  }
  // Joining an absolute path with operator/ would discard root altogether.
  if (p.is_absolute() || rel.empty()) {
    throw std::invalid_argument("not a path inside the repository: " + std::string(rel));
  }
  return root / p;
}

}  // namespace

// path_ is derived from owned_, so owned_ has to remain declared first in the class.
GitRepo::GitRepo() : owned_(std::make_unique<TempDir>("velk-git")), path_(owned_->path() / "repo") {
  std::filesystem::create_directories(path_);
  run({"init", "-q", "-b", "main", path_.string()}, path_);
  configure_identity();
}

GitRepo::GitRepo(std::unique_ptr<TempDir> owned, std::filesystem::path path)
    : owned_(std::move(owned)), path_(std::move(path)) {}

GitRepo GitRepo::init(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // canonical() needs an existing directory, hence the creation first; path() then returns the
  // form with symbolic links resolved.
  GitRepo repo(nullptr, std::filesystem::canonical(dir));
  repo.run({"init", "-q", "-b", "main", repo.path_.string()}, repo.path_);
  repo.configure_identity();
  return repo;
}

// Defaulted here, where TempDir is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
GitRepo::GitRepo(GitRepo&&) noexcept = default;
GitRepo& GitRepo::operator=(GitRepo&&) noexcept = default;
GitRepo::~GitRepo() = default;

// The identity also lands in the repository's own configuration, so commits made by the
// code under test (which reads no kit environment) work in these repositories too.
void GitRepo::configure_identity() const {
  run({"config", "user.name", "Velk Test"}, path_);
  run({"config", "user.email", "test@velk.invalid"}, path_);
}

std::string GitRepo::run(const std::vector<std::string>& args,
                         const std::filesystem::path& cwd) const {
  const std::string date = std::to_string(kFirstCommitTime + kCommitStep * commits_) + " +0000";
  const std::map<std::string, std::string> env = {
      {"GIT_AUTHOR_NAME", "Velk Test"},
      {"GIT_AUTHOR_EMAIL", "test@velk.invalid"},
      {"GIT_COMMITTER_NAME", "Velk Test"},
      {"GIT_COMMITTER_EMAIL", "test@velk.invalid"},
      {"GIT_AUTHOR_DATE", date},
      {"GIT_COMMITTER_DATE", date},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"LC_ALL", "C"},
  };
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  Output out = run_program(argv, cwd, env);
  // ADD_FAILURE does not stop the test, so callers still receive whatever output there was,
  // possibly an empty string.
  if (out.exit_code != 0) {
    ADD_FAILURE() << joined(args) << " failed (exit " << out.exit_code << ") in "
                  << cwd.string() << ":\n"
                  << out.err;
  }
  while (!out.out.empty() && (out.out.back() == '\n' || out.out.back() == '\r')) out.out.pop_back();
  return out.out;
}

std::string GitRepo::git(const std::vector<std::string>& args) const { return run(args, path_); }

void GitRepo::write(std::string_view rel_path, std::string_view content) const {
  const auto file = confined(path_, rel_path);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << file.string();
}

void GitRepo::remove(std::string_view rel_path) const {
  std::error_code ec;
  // A path that does not exist is no error for remove_all, so removing it passes silently.
  std::filesystem::remove_all(confined(path_, rel_path), ec);
  if (ec) ADD_FAILURE() << "cannot remove " << rel_path << ": " << ec.message();
}

std::string GitRepo::commit(std::string_view message) {
  run({"add", "-A"}, path_);
  run({"commit", "-q", "--allow-empty", "--no-verify", "-m", std::string(message)}, path_);
  // Counted after the commit, so the first one is dated exactly kFirstCommitTime.
  ++commits_;
  return head();
}

void GitRepo::branch(const std::string& name) const { run({"branch", name}, path_); }

void GitRepo::checkout(const std::string& name) const { run({"checkout", "-q", name}, path_); }

void GitRepo::add_remote(const std::string& name, const std::string& url) const {
  run({"remote", "add", name, url}, path_);
}

std::string GitRepo::head() const { return run({"rev-parse", "HEAD"}, path_); }

GitRepo GitRepo::clone_bare() const {
  auto owned = std::make_unique<TempDir>("velk-git");
  const auto dest = owned->path() / "repo.git";
  run({"clone", "-q", "--bare", path_.string(), dest.string()}, owned->path());
  // The clone takes over the temporary folder, so it can outlive this repository; its own commit
  // count starts again at 0.
  return GitRepo(std::move(owned), dest);
}

GitRepo GitRepo::clone_bare(const std::filesystem::path& dest) const {
  // A bare name such as "remote.git" has an empty parent path, which cannot serve as the child's
  // working directory.
  const auto parent = dest.parent_path().empty() ? std::filesystem::current_path() : dest.parent_path();
  std::filesystem::create_directories(parent);
  run({"clone", "-q", "--bare", path_.string(), dest.string()}, parent);
  std::error_code ec;
  // When the clone failed, run() has already reported it; the error code keeps canonical() from
  // throwing as well.
  const auto real = std::filesystem::canonical(dest, ec);
  return GitRepo(nullptr, ec ? dest : real);
}

std::filesystem::path GitRepo::add_worktree(const std::filesystem::path& dir,
                                            const std::string& branch) const {
  // git runs inside the repository, so a relative `dir` would otherwise be resolved there and not
  // against the caller's directory.
  const auto target = std::filesystem::absolute(dir);
  // Bypasses run() because a nonzero exit is an ordinary answer here, not a failure. The
  // refs/heads/ prefix keeps a tag of the same name from counting as the branch.
  const auto exists = run_program({"git", "rev-parse", "--verify", "--quiet",
                                   "refs/heads/" + branch},
                                  path_, {{"GIT_CONFIG_NOSYSTEM", "1"},
                                          {"GIT_CONFIG_GLOBAL", "/dev/null"}});
  if (exists.exit_code == 0) {
    run({"worktree", "add", "-q", target.string(), branch}, path_);
  } else {
    run({"worktree", "add", "-q", "-b", branch, target.string()}, path_);
  }
  return target;
}

}  // namespace kit
