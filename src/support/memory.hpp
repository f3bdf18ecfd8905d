// Giving heap memory back to the system after bursts of socket connections.
#pragma once

// Giving memory back to the system after a burst of work.
namespace support::memory {

// Caps the malloc arenas at a few. glibc gives busy threads up to eight arenas per core and
// never removes one; malloc_trim cannot shrink the top of any but the main one, so every
// arena that a burst of socket clients touched would stay resident. Call it at start-up,
// before other threads allocate: the cap is fixed once a few arenas exist.
void limit_arenas();

// Counts one socket connection for as long as it lives. Once the last one has ended and a
// moment has passed without a new one, the heap pages that the connections left free go
// back to the system: malloc keeps them otherwise, and a burst of clients would leave the
// idle process several times its size. The moment lets the connection threads finish
// exiting first, since their last frees come after this scope.
class ConnectionScope {
 public:
  ConnectionScope();
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
};

// Returns the free pages of every malloc arena to the system.
void release_free_memory();

}  // namespace support::memory
