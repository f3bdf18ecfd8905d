// The start's need of address space, measured against RLIMIT_AS.
#include "support/address_space.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

namespace support::address_space {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// What glibc reserves for each arena beside the main heap.
constexpr std::uint64_t kArenaBytes = 64 * kMiB;
// Heap the start itself allocates, with room for the first requests.
constexpr std::uint64_t kHeapRoom = 64 * kMiB;
// memory::limit_arenas' cap, the main heap among them.
constexpr int kMostExtraArenas = 15;

// Bytes mapped by this process now.
std::uint64_t mapped_now() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The stack a thread gets when it asks for no size, guard page included.
std::uint64_t default_stack() {
  pthread_attr_t attr;
  std::size_t size = 8 * kMiB;
  std::size_t guard = 4096;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
  }
  return size + guard;
}

std::uint64_t in_mib(std::uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

}  // namespace

Plan plan(std::uint64_t limit, std::uint64_t mapped, std::uint64_t stack, std::size_t threads,
          int most_arenas) {
  Plan out;
  out.need = mapped + stack * threads + kHeapRoom;
  if (limit < out.need) {
    out.extra_arenas = -1;
    return out;
  }
  // A new arena maps twice its size for a moment, to align it: one arena's worth stays free.
  const std::uint64_t spare = limit - out.need;
  const auto fit = static_cast<std::int64_t>(spare / kArenaBytes) - 1;
  out.extra_arenas = static_cast<int>(std::clamp<std::int64_t>(fit, 0, most_arenas));
  return out;
}

std::optional<std::string> fit_to_limit(std::size_t threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const Plan p = plan(limit.rlim_cur, mapped_now(), default_stack(), threads, kMostExtraArenas);
  if (p.extra_arenas < 0) {
    return fmt::format(
        "Velk Code needs about {} MiB of address space to start, and the limit (ulimit -v) is {} MiB; "
        "raise or remove the limit.",
        in_mib(p.need), limit.rlim_cur / kMiB);
  }
  // The main heap counts as one.
  ::mallopt(M_ARENA_MAX, p.extra_arenas + 1);
  return std::nullopt;
}

}  // namespace support::address_space
