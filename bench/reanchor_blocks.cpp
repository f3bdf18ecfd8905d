// Placing a stored block moved inside a large generated file (a lock file of 10,000 and 30,000
// lines, the block a third of it), timed against one hash of the whole file read from disk:
// by its code's lines, as a block whose sealed code came back is placed, and by hashing every
// window of its height, as a block without its code is; and as every block was placed before,
// through an index of every window. Prints
// milliseconds and the ratio to the baseline; a placement that differs ends the benchmark.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quorrel/services/intents/code_blocks.hpp"

namespace {

namespace cb = quorrel::services::intents::code_blocks;
namespace fs = std::filesystem;

std::string lock_file(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "    \"node_modules/pkg-" + std::to_string(i) + "\": { \"version\": \"1." + std::to_string(i % 13) +
            ".0\" },\n";
  }
  return text;
}

}  // namespace

int main() {
  bench::ScratchDir scratch("reanchor");
  std::printf("placing a moved block of a third of a changed lock file\n");
  for (const int lines : {10'000, 30'000}) {
    const std::string text = lock_file(lines);
    std::ofstream(scratch.path / "package-lock.json", std::ios::binary) << text;
    const std::set<std::string> files = {"package-lock.json"};
    const auto first = static_cast<std::uint32_t>(lines / 3 + 1);
    const auto last = static_cast<std::uint32_t>(2 * lines / 3);
    const auto block = cb::extract_content_and_hash(text, first, last);
    const auto digest = cb::digest_of(block.hash);
    if (!digest) return 1;
    const cb::Place want{"package-lock.json", first, last};

    // Baseline: the file read and its lines hashed once.
    const double read_once = bench::time_ms([&] {
      std::ifstream in(scratch.path / "package-lock.json", std::ios::binary);
      const std::string read((std::istreambuf_iterator<char>(in)), {});
      return cb::sha256_normalized_bytes(read).size() == 32;
    });
    const double by_code = bench::time_ms([&] {
      const auto found = cb::find_unique_places(scratch.path, files, {last - first + 1},
                                                {cb::Sought{*digest, cb::normalized_if_hashes_to(block.content, *digest)}});
      return found.places.at(0) == want;
    });
    const double by_hash = bench::time_ms([&] {
      const auto found =
          cb::find_unique_places(scratch.path, files, {last - first + 1}, {cb::Sought{*digest, std::nullopt}});
      return found.places.at(0) == want;
    });
    // As every block was placed before: an index of every window of its height.
    const double index = bench::time_ms([&] {
      quorrel::services::intents::intent_types::ApiBlock stored;
      stored.content_hash = block.hash;
      const auto placed = cb::try_reanchor_block_via_scan(
          stored, scratch.path, cb::build_content_hash_index(scratch.path, files, {last - first + 1}));
      return placed && placed->start_line == first;
    });
    std::printf("  %6d lines, block of %6u: read and hash once %8.1f ms (baseline)\n", lines, last - first + 1,
                read_once);
    std::printf("      before: index of windows %7.1f ms  %8.1fx baseline\n", index, index / read_once);
    std::printf("      by its code's lines %10.1f ms  %8.1fx baseline\n", by_code, by_code / read_once);
    std::printf("      by hashing windows  %10.1f ms  %8.1fx baseline\n", by_hash, by_hash / read_once);
  }
  return 0;
}
