// Tests of giving heap memory back to the system after large work.
#include "support/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace {

// Resident bytes of this process.
std::size_t resident() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t rss = 0;
  statm >> pages >> rss;
  return rss * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// After a large parse, with a client still connected, the pages the value took go back to the
// system. malloc's own trimming of its heap top is switched off here: in the application a
// block allocated meanwhile (another thread, another request) keeps the top in place.
TEST(Memory, LargeParseGivesItsPagesBackWhileAClientStaysConnected) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back for its own checks";
#endif
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const support::memory::ConnectionScope editor;
  std::string text = "[";
  while (text.size() < (std::size_t{12} << 20)) {
    text += R"({"id":"0b7e4c1a-53b1-4c55-9d0e-9f1c2b3a4d5e","name":"a feature of the product"},)";
  }
  text.back() = ']';
  {
    auto parsed = support::json::parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    std::string().swap(text);
  }
  const std::size_t after_free = resident();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (resident() + (std::size_t{40} << 20) > after_free &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(resident() + (std::size_t{40} << 20), after_free)
      << "kept " << (after_free >> 20) << " MiB, now " << (resident() >> 20) << " MiB";
}

// A thread's arena gives back what its work freed, even after a large block was freed
// somewhere: glibc would otherwise let every arena keep up to twice that block for good, out of
// reach of malloc_trim.
TEST(Memory, ArenasKeepLittleFreeMemoryAfterALargeBlock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back for its own checks";
#endif
  support::memory::limit_arenas();
  {
    std::vector<char> large(std::size_t{16} << 20, 'x');
    ASSERT_EQ(large.back(), 'x');
  }
  const std::size_t before = resident();
  std::thread([] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 8192; ++i) {
      blocks.emplace_back(new char[1024]);
      std::memset(blocks.back().get(), 'y', 1024);
    }
  }).join();
  EXPECT_LT(resident(), before + (std::size_t{2} << 20))
      << "kept " << ((resident() - before) >> 10) << " KiB of the thread's 8 MiB";
}

// A client that leaves while an editor stays connected (one is there all day) gives back what
// its work left free between blocks still in use, which no trimming of the heap's top reaches.
TEST(Memory, AClientThatLeavesGivesBackItsFreeMemoryWhileAnEditorStays) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back for its own checks";
#endif
  support::memory::limit_arenas();
  const support::memory::ConnectionScope editor;
  std::vector<std::unique_ptr<char[]>> still_used;
  std::thread([&] {
    const support::memory::ConnectionScope client;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 12 * 1024; ++i) {
      blocks.emplace_back(new char[4096]);
      std::memset(blocks.back().get(), 'z', 4096);
      if (i % 16 == 15) still_used.push_back(std::move(blocks.back()));
    }
  }).join();
  const std::size_t after_free = resident();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (resident() + (std::size_t{32} << 20) > after_free && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(resident() + (std::size_t{32} << 20), after_free)
      << "kept " << (after_free >> 20) << " MiB, now " << (resident() >> 20) << " MiB";
}

}  // namespace
