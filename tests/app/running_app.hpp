// Test helper: the built application started in the current home, its output kept in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/eventually.hpp"

extern char** environ;

namespace app_test {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `velk-code --headless` (or `velk-code <args>`) beside the test program, with this process's
// environment and, when given, a limit set by the shell's ulimit: by default the address space
// in KiB (`-v`), or another (`-f`: file size in blocks of 512 bytes); standard output and error
// go to `<name>.out` and `<name>.err` in `folder`. Killed when dropped.
class RunningApp {
 public:
  explicit RunningApp(const std::filesystem::path& folder, const std::string& name = "app",
                      std::optional<long> address_space_kib = std::nullopt,
                      const std::vector<std::string>& args = {"--headless"},
                      const std::string& ulimit_option = "-v")
      : out_(folder / (name + ".out")), err_(folder / (name + ".err")) {
    const std::filesystem::path binary =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velk-code";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = binary.string();
    std::vector<std::string> words;
    if (address_space_kib) {
      // The shell sets the limit and becomes the application.
      words = {"/bin/sh", "-c", "ulimit " + ulimit_option + " " + std::to_string(*address_space_kib) + " && exec \"$0\" \"$@\"",
               program};
    } else {
      words = {program};
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << program;
  }
  ~RunningApp() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  std::string out() const { return read_all(out_); }
  std::string err() const { return read_all(err_); }

  // True once the start-up has gone through (the delayed broadcast is its last step).
  bool wait_ready() const {
    return kit::eventually([&] {
      return out().find("Broadcasting extension:ready to extensions after startup") != std::string::npos;
    });
  }

  // The exit status once the process has ended (128 + the signal when one ended it); nothing
  // when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = kit::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace app_test
