// The unified-diff splitter and hunk reader, on diff text as git or a teammate produced it.
// The per-file blocks must be what reading each split section gives.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "quorrel/services/diff/diff_service.hpp"

namespace {

using quorrel::services::diff::DiffService;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view diff = in.rest();

  const auto sections = DiffService::split_diff_by_file(diff);
  const auto metadata = DiffService::extract_file_metadata(diff);
  for (const auto& [path, text] : sections) {
    const auto blocks = DiffService::parse_diff_file(text);
    const auto found = metadata.find(path);
    if (blocks.empty()) {
      FUZZ_CHECK(found == metadata.end());
    } else {
      FUZZ_CHECK(found != metadata.end());
      FUZZ_CHECK(found->second == blocks);
    }
    for (const auto& range : DiffService::block_changes_to_line_ranges(blocks)) {
      FUZZ_CHECK(range[0] <= range[1]);
    }
  }
  FUZZ_CHECK(metadata.size() <= sections.size());

  // The upload's archive, now and then: it writes a file.
  if (mode % 8 == 0) {
    const auto archive = fuzz::scratch_dir() / "diff.zip";
    const quorrel::services::diff::RepositoryKey key{};
    auto hashes = DiffService::create_per_file_encrypted_zip(diff, key, archive, nullptr, nullptr);
    if (hashes.ok()) {
      FUZZ_CHECK(hashes->size() == sections.size());
      for (const auto& [path, hash] : *hashes) FUZZ_CHECK(sections.count(path) == 1);
    }
  }
  return 0;
}
