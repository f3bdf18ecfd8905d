// Giving heap memory back to the system after bursts of socket connections.
#pragma once

// Giving memory back to the system after a burst of work.
#include <cstddef>

namespace support::memory {

// Caps the malloc arenas at a few. glibc gives busy threads up to eight arenas per core and
// never removes one; malloc_trim cannot shrink the top of any but the main one, so every
// arena that a burst of socket clients touched would stay resident. Call it at start-up,
// before other threads allocate: the cap is fixed once a few arenas exist.
// It also keeps the free top of each arena small: glibc raises the amount an arena keeps to
// twice the largest block freed so far, and malloc_trim never shrinks an arena but the main
// one, so each thread's arena would keep megabytes for good after one large reply.
void limit_arenas();

// Counts one socket connection for as long as it lives. Once one has ended and a moment has
// passed without a new one, the heap pages that the connections left free go back to the
// system: malloc keeps them otherwise, and a burst of clients would leave the idle process
// several times its size. The moment lets the connection threads finish exiting first, since
// their last frees come after this scope. Clients that keep coming get their release every
// few seconds all the same.
class ConnectionScope {
 public:
  ConnectionScope();
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
};

// Work on a large input (a long socket line, a large request body, a cloud reply, a server
// event) leaves its pages free but kept by malloc, and an editor is always connected: the free
// pages go back to the system once such work has been quiet for a moment, and again a little
// later for what a longer request freed after it. Inputs smaller than kLargeInput never ask.
inline constexpr std::size_t kLargeInput = std::size_t{1} << 20;
void release_after(std::size_t input_bytes);

// The same after work known to free much (a history walk, a graph): on the releaser's thread
// once quiet, or after a few seconds of work that never pauses; never on the caller's, since a
// trim walks every arena under its lock and the caller is often on the way to what the user
// waits for.
void release_when_quiet();

// Returns the free pages of every malloc arena to the system.
void release_free_memory();

}  // namespace support::memory
