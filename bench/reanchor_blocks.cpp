// Placing a stored block moved inside a large generated file (a lock file of 10,000 and 30,000
// lines, the block a third of it), timed against one hash of the whole file read from disk:
// by its code's lines, as a block whose sealed code came back is placed, and by hashing every
// window of its height, as a block without its code is; and as every block was placed before,
// through an index of every window. Then the blocks of a commit that changed every function of
// a 10,000-line TypeScript file (1,000 blocks), each given its anchor: one block at a time, as
// before, parsing the file per block, and all together, parsing it once. And a block known only
// by its hash that spanned a whole lock file of 30,000 and 100,000 lines before it was
// rewritten, against a 10-line one. Prints
// milliseconds and the ratio to the baseline; a placement that differs ends the benchmark.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/intents/code_blocks.hpp"
#include "quorrel/services/intents/completion/blocks.hpp"
#include "quorrel/state.hpp"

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
    // A block this tall, this far from the file's length, is no longer looked for by hash.
    const double by_hash = bench::time_ms([&] {
      const auto found =
          cb::find_unique_places(scratch.path, files, {last - first + 1}, {cb::Sought{*digest, std::nullopt}});
      return !found.places.at(0) || found.places.at(0) == want;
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

  // A block known only by its hash that spanned the whole file before it was rewritten: a
  // completion over a regenerated lock file. Median of several runs, against a 10-line file.
  std::printf("a block known only by its hash, spanning a whole file rewritten since\n");
  double ten_lines = 0;
  for (const int lines : {10, 30'000, 100'000}) {
    const std::string text = lock_file(lines);
    std::ofstream(scratch.path / "package-lock.json", std::ios::binary | std::ios::trunc) << text;
    const auto old = cb::extract_content_and_hash("{\n" + text, 1, static_cast<std::uint32_t>(lines));
    const auto digest = cb::digest_of(old.hash);
    if (!digest) return 1;
    const auto height = static_cast<std::uint32_t>(lines);
    std::vector<double> runs;
    for (int run = 0; run < (lines < 1000 ? 201 : 5); ++run) {
      runs.push_back(bench::time_ms([&] {
        const auto found = cb::find_unique_places(scratch.path, {"package-lock.json"}, {height},
                                                  {cb::Sought{*digest, std::nullopt, height}});
        return !found.places.at(0) && !found.stopped;
      }));
    }
    const double ms = bench::median_ms(runs);
    if (lines == 10) ten_lines = ms;
    std::printf("  %7d lines %12.3f ms  %10.1fx the 10-line file\n", lines, ms, ms / ten_lines);
  }

  // The blocks of one commit in one file: every function changed.
  spdlog::set_level(spdlog::level::off);
  const std::string home = (scratch.path / "home").string();
  fs::create_directories(home);
  bench::home_in(home);
  auto created = quorrel::state::QuorrelState::create();
  if (!created.ok()) {
    std::fprintf(stderr, "engine: %s\n", created.error().chain().c_str());
    return 1;
  }
  auto state = std::move(created).value();
  std::string source;
  for (int f = 0; f < 1000; ++f) {
    source += "export function f" + std::to_string(f) + "(a: number): number {\n  const x = a + " +
              std::to_string(f) + ";\n  const y = x * 2;\n  const z = y - 1;\n  if (z > 10) {\n    return z;\n  }\n"
              "  return x;\n}\n\n";
  }
  const auto text = std::make_shared<const std::string>(source);
  std::vector<quorrel::services::intents::completion::BlockCandidate> blocks;
  for (std::uint32_t f = 0; f < 1000; ++f) {
    auto cut = cb::extract_content_and_hash(*text, 10 * f + 2, 10 * f + 2);
    blocks.push_back({"src/generated.ts", 10 * f + 2, 10 * f + 2, cut.hash, cut.snippet, "head", text});
  }
  // Once to load the grammar, then timed.
  (void)quorrel::services::ast::AstService::extract_symbols(*text, quorrel::services::ast::SourceLanguage::TypeScript);
  const double parse_once = bench::time_ms([&] {
    return quorrel::services::ast::AstService::extract_symbols(*text, quorrel::services::ast::SourceLanguage::TypeScript)
        .ok();
  });
  std::size_t anchored_alone = 0;
  const double one_by_one = bench::time_ms([&] {
    for (const auto& b : blocks) {
      anchored_alone += quorrel::services::intents::completion::block_patch_entry(b, std::nullopt, "main")
                            .contains("semanticAnchor");
    }
    return anchored_alone == blocks.size();
  });
  std::size_t anchored_together = 0;
  const double together = bench::time_ms([&] {
    // No project has this origin: no key, so both sides leave the code out alike.
    const auto sealed = quorrel::services::intents::completion::encrypt_raw_blocks_for_patch(
        *state->repo, "github.com:bench/none", blocks, "main");
    for (const auto& b : sealed.blocks) anchored_together += b.contains("semanticAnchor");
    return anchored_together == blocks.size();
  });
  std::printf("anchoring the 1,000 blocks of a commit in one 10,000-line TypeScript file\n");
  std::printf("  %-28s %10.1f ms  (baseline)\n", "one parse of the file", parse_once);
  std::printf("  %-28s %10.1f ms  %8.1fx baseline\n", "before: a parse per block", one_by_one, one_by_one / parse_once);
  std::printf("  %-28s %10.1f ms  %8.1fx baseline\n", "blocks of a file together", together, together / parse_once);
  return 0;
}
