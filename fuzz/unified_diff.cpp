// The unified-diff splitter and hunk reader, on diff text as git or a teammate produced it.
// The per-file blocks must be what reading each split section gives.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "quorrel/services/diff/archive.hpp"
#include "quorrel/services/diff/diff_service.hpp"

namespace {

using quorrel::services::diff::DiffArchive;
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

  // The upload's archive, now and then: it writes a file. Its sections are the splitter's,
  // byte for byte, whether the diff came whole or in pieces as git writes it.
  if (mode % 8 == 0) {
    const auto archive = fuzz::scratch_dir() / "diff.zip";
    const quorrel::services::diff::RepositoryKey key{};
    auto hashes = DiffService::create_per_file_encrypted_zip(diff, key, archive, nullptr, nullptr);
    if (hashes.ok()) {
      FUZZ_CHECK(hashes->size() == sections.size());
      for (const auto& [path, hash] : *hashes) {
        const auto found = sections.find(path);
        FUZZ_CHECK(found != sections.end());
        if (found != sections.end()) FUZZ_CHECK(hash == DiffService::compute_diff_hash(found->second));
      }
      const std::size_t piece = 1 + mode / 8;
      auto streamed = DiffArchive::create(archive, nullptr, nullptr);
      FUZZ_CHECK(streamed.ok());
      if (streamed.ok()) {
        (*streamed)->set_key(key);
        bool added = true;
        for (std::size_t at = 0; added && at < diff.size(); at += piece) added = (*streamed)->add(diff.substr(at, piece)).ok();
        FUZZ_CHECK(added);
        auto again = (*streamed)->finish();
        FUZZ_CHECK(again.ok() && *again == *hashes);
      }
    }
  }
  return 0;
}
