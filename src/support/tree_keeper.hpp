// A keeper of a child's whole process tree. Started in the child's place, it runs the program
// and, being the subreaper of everything the program starts, can still reach what left the
// program's process group or was orphaned on the way; it ends the whole tree when it is asked
// to, when the program ends, and when the application dies (kill -9 included).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::process {

// The application's executable runs as a keeper when this is its first argument:
// `<executable> --keep-tree <program path> <program's argv...>`.
inline constexpr std::string_view kKeepTreeArgument = "--keep-tree";

// What the keeper gives its tree between SIGTERM and SIGKILL: less than the application's own
// grace at its shutdown, so the keeper is done before the application's SIGKILL reaches it.
inline constexpr std::chrono::milliseconds kKeeperGrace{1000};

// The keeper's body, in a process of its own: runs `program` with `argv` and ends as the
// program did (its exit status, or the signal that ended it). SIGTERM, SIGINT, SIGHUP and
// SIGQUIT (the parent-death signal among them) end the tree with SIGTERM, then SIGKILL after
// kKeeperGrace; SIGUSR1 ends it at once with SIGKILL. When the program ends by itself, what it
// left behind gets the same as for SIGTERM.
[[noreturn]] void keep_tree(const char* program, char* const* argv);

// The executable that keeps trees: the application's own. Unset (as in tests of the library),
// trees are started without a keeper.
void set_tree_keeper(std::filesystem::path executable);
std::optional<std::filesystem::path> tree_keeper();

// The argument vector that starts `program` (a resolved path) with `argv` under the keeper,
// or nothing when no keeper is set.
std::optional<std::vector<std::string>> kept_argv(const std::filesystem::path& program,
                                                  const std::vector<std::string>& argv);

}  // namespace support::process
