#include "support/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace support::memory {

namespace {
std::atomic<long> open_connections{0};
}  // namespace

ConnectionScope::ConnectionScope() { open_connections.fetch_add(1); }

ConnectionScope::~ConnectionScope() {
  if (open_connections.fetch_sub(1) == 1) release_free_memory();
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace support::memory
