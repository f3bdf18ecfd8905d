#pragma once

// Giving memory back to the system after a burst of work.
namespace support::memory {

// Counts one socket connection for as long as it lives. When the last one ends, the heap
// pages that the connections' buffers left free go back to the system: malloc keeps them
// otherwise, and a burst of clients would leave the idle process several times its size.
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
