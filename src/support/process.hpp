// Running child programs with argument vectors, environment, input and a deadline.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support::process {

// Members carry default initializers so designated initializers may leave any of them out.
struct Options {
  // Program and arguments, passed as they are (never split at blanks). A program without
  // "/" is looked up on PATH (the child's PATH when env_set gives one).
  std::vector<std::string> argv{};
  // Working folder of the child; empty keeps ours.
  std::filesystem::path cwd{};
  // Added to (or replacing in) our environment, after env_remove is applied.
  std::map<std::string, std::string> env_set{};
  std::vector<std::string> env_remove{};
  // Written to the child's standard input, which is then closed; /dev/null when absent.
  std::optional<std::string> stdin_data{};
  // Overall deadline; 0 means none. At the deadline the child's process group gets SIGTERM,
  // then SIGKILL once kill_grace has passed.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds kill_grace{2000};
  // When set, standard output is handed to it as it arrives instead of kept in stdout_text.
  // Returning false ends the child (SIGKILL to its process group); what it still writes is
  // dropped.
  std::function<bool(std::string_view)> on_stdout{};
  // A launcher that may stay with what it opened (a browser): it is neither ended with the
  // application nor at its shutdown. Every other child is.
  bool outlives_app = false;
  // What the child gets when the application dies without a stop (kill -9): SIGTERM lets it
  // clean up after itself (a lock it holds); SIGKILL ends one that has nothing to clean up
  // whatever it does with SIGTERM.
  int parent_death_signal = SIGTERM;
};

struct Output {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended the child, or 0
  bool timed_out = false;
  std::string stdout_text{};
  std::string stderr_text{};

  bool success() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// Runs the program to its end, draining standard output and error together. Fails only when
// the program cannot be started: "failed to run {program}: {reason}".
Result<Output> run(const Options& options);

// Starts `exe` (a resolved path) with the given standard streams (a negative `in_fd` gives
// /dev/null), in its own process group so a signal to the group reaches whatever it starts,
// with default signal handling, an empty mask and no other descriptor of ours. `envp` is
// null-terminated. Returns the child's pid, or the spawn error's text. The child may outlive
// the calling thread: it is started from a thread kept for the process's life, gets SIGTERM
// when the application dies, and is ended by end_all_children. The caller reaps it with reap().
Result<int> spawn_in_own_group(const std::filesystem::path& exe,
                               const std::vector<std::string>& argv, char* const* envp,
                               const std::filesystem::path& cwd, int in_fd, int out_fd,
                               int err_fd);

// Reaps a child of spawn_in_own_group once it has ended; with `wait` false it returns at once
// when the child still runs. While the application shuts down, a child that has ended stays
// unreaped until the shutdown has sent its process group the last signal, so that the group's
// id cannot have passed to another process by then. True once the child is reaped (or is not
// ours any more, `status` then left empty); `status` gets its wait status when given.
bool reap(pid_t pid, bool wait, std::optional<int>* status = nullptr);

// For the application's shutdown: from now on no child is started ("the application is
// shutting down"); every child's process group gets SIGTERM, and once `grace` has passed
// SIGKILL, whether its leader ended meanwhile or not: what the leader started may ignore
// SIGTERM. Returns how many children were running. Children of `outlives_app` are left alone.
std::size_t end_all_children(std::chrono::milliseconds grace);

// The executable that PATH gives for a program name (a name with "/" is checked as it is).
std::optional<std::filesystem::path> which(std::string_view program);

// Raises this process's soft limit of open descriptors to its hard limit (every editor
// connection costs one); returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

}  // namespace support::process
