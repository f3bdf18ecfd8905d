// What the rebuilding of a teammate's file reads from the cloud service: the downloaded diff
// (encrypted with the repository key, or plain for a public repository) and the workstate
// reply that names whose lines changed.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/diff/records.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {

using quorrel::services::diff::DiffService;
using quorrel::services::storage::encryption::EncryptionService;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view body = in.rest();

  switch (mode % 3) {
    case 0: {
      // The encrypted download, opened with a known key; what opens is split like a diff.
      quorrel::services::storage::encryption::Key key{};
      key[0] = 1;
      auto plain = EncryptionService::decrypt_content(body, key);
      if (plain.ok()) (void)DiffService::split_diff_by_file(*plain);
      // Any text sealed opens to itself; bytes that are not UTF-8 are refused on opening.
      auto sealed = EncryptionService::encrypt_content(body, key);
      FUZZ_CHECK(sealed.ok());
      auto opened = EncryptionService::decrypt_content(*sealed, key);
      FUZZ_CHECK(opened.ok() == support::utf8::is_valid(body));
      if (opened.ok()) FUZZ_CHECK(*opened == body);
      break;
    }
    case 1: {
      auto value = support::json::parse(body);
      if (!value.ok()) break;
      auto workstate = quorrel::services::diff::parse_workstate(*value);
      if (workstate.ok() && workstate->agg) {
        const auto lines = DiffService::get_highlighted_lines(*workstate->agg);
        for (std::size_t i = 1; i < lines.size(); ++i) FUZZ_CHECK(lines[i - 1] < lines[i]);
      }
      break;
    }
    default: {
      // A plain diff of one file: one section, named as the diff names it.
      const auto sections = DiffService::split_diff_by_file(body);
      for (const auto& [path, text] : sections) {
        (void)DiffService::parse_diff_file(text);
        (void)DiffService::compute_diff_hash(text);
      }
      break;
    }
  }
  return 0;
}
