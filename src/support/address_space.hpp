// What the application needs of its address space, against the limit it was started with
// (ulimit -v).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace support::address_space {

// The room the application needs under a limit of `limit` bytes, beyond what is mapped already
// (`mapped`): a stack of `stack` bytes (and its guard page) for each of `threads` threads and
// heap room. What is left goes to extra malloc arenas of 64 MiB each, at most `most_arenas`.
struct Plan {
  std::uint64_t need = 0;     // bytes the start needs at least
  int extra_arenas = 0;       // arenas beside the main heap that fit; negative when none does
};
Plan plan(std::uint64_t limit, std::uint64_t mapped, std::uint64_t stack, std::size_t threads,
          int most_arenas);

// Under a finite limit (the soft RLIMIT_AS), caps malloc's arenas at what fits beside the
// stacks of `threads` threads (never above the sixteen of memory::limit_arenas, which it
// follows); without that, arenas reserved early leave no room for a thread started later, and
// a thread that cannot be made ends the start in whatever library asked for it. Returns the
// reason the start cannot go on when not even that fits; nothing when it fits or there is no
// limit.
std::optional<std::string> fit_to_limit(std::size_t threads);

}  // namespace support::address_space
