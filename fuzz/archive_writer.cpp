// The diff archive's writer with pieces of any size in any order, up to several MiB: either
// entries written piece by piece as a plan says, or a diff of sections of those sizes through
// the whole archive. Every archive must read back whole in libzip, entry for entry.
//
// The input is small (sizes are encoded, not spelled out): its first byte picks the mode, the
// rest is read two bytes at a time.

#include <zip.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "kit/zip_pieces.hpp"
#include "quorrel/services/diff/archive.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/storage/encryption.hpp"

namespace {

namespace zp = kit::zip_pieces;
using quorrel::services::diff::DiffArchive;
using quorrel::services::diff::DiffService;

// Everything one input may write, so that an input runs in well under a second.
constexpr std::size_t kMostBytes = 8u << 20;

std::uint16_t u16(fuzz::Input& in) {
  const std::uint16_t hi = in.byte();
  return static_cast<std::uint16_t>(hi << 8 | in.byte());
}

// A size: below 32 KiB as it stands, or (top bit set) ten bits of value shifted by up to 13,
// which reaches 8 MiB; small values stay exact, so sizes around a threshold are reached too.
std::size_t size_of(std::uint16_t v) {
  if ((v & 0x8000) == 0) return v;
  return static_cast<std::size_t>(v & 0x3ff) << (((v >> 10) & 0x1f) % 14);
}

void write_plan(fuzz::Input& in) {
  zp::Plan plan;
  const std::uint16_t g = u16(in);
  // The writer's own buffer, or one of a few bytes to a few kB, where small inputs reach its
  // thresholds.
  plan.gathered = (g & 0x8000) != 0 ? zp::zip_format::ArchiveFile::kGathered : 2 + (g & 0x1fff);
  std::size_t bytes = 0;
  while (!in.empty() && plan.entries.size() < 64) {
    const std::uint8_t head = in.byte();
    zp::Entry e;
    e.way = static_cast<zp::Way>(head % 3);
    e.seed = plan.entries.size() + 1;
    const int pieces = e.way == zp::Way::streamed ? 1 + (head >> 2) % 8 : 1;
    for (int k = 0; k < pieces; ++k) {
      // Around a small buffer's thresholds, or any size for the writer's own.
      const std::uint16_t v = u16(in);
      const std::size_t wanted = plan.gathered < zp::zip_format::ArchiveFile::kGathered ? v % (4 * plan.gathered + 1) : size_of(v);
      const std::size_t n = std::min(wanted, kMostBytes - std::min(bytes, kMostBytes));
      bytes += n;
      e.pieces.push_back(n);
    }
    plan.entries.push_back(std::move(e));
  }
  const auto fault = zp::write_and_read_back(plan, fuzz::scratch_dir() / "pieces.zip");
  if (fault) std::fprintf(stderr, "%s\n", fault->c_str());
  FUZZ_CHECK(!fault);
}

// A diff whose sections have the sizes the input gives, fed to the archive in pieces of a
// size it gives too; the archive read back with libzip, each entry decrypted to its section.
void write_diff(fuzz::Input& in) {
  const std::size_t piece = 1 + size_of(u16(in));
  const bool key_late = (piece & 1) != 0;
  std::string diff;
  while (!in.empty() && diff.size() < kMostBytes) {
    const std::size_t bytes = std::min(size_of(u16(in)), kMostBytes - diff.size());
    const std::string path = "f" + std::to_string(diff.size()) + ".txt";
    diff += "diff --git a/" + path + " b/" + path + "\n@@ -1 +1 @@\n";
    // Lines of up to 80 bytes, as many as make up the size.
    for (std::size_t at = 0; at < bytes; at += 80) diff += "+" + std::string(std::min<std::size_t>(79, bytes - at), static_cast<char>('a' + at % 26)) + "\n";
  }
  const quorrel::services::diff::RepositoryKey key{};
  const auto path = fuzz::scratch_dir() / "diff.zip";
  auto archive = DiffArchive::create(path, nullptr, nullptr);
  FUZZ_CHECK(archive.ok());
  if (!key_late) (*archive)->set_key(key);
  for (std::size_t at = 0; at < diff.size(); at += piece) FUZZ_CHECK((*archive)->add(std::string_view(diff).substr(at, piece)).ok());
  (*archive)->set_key(key);
  auto hashes = (*archive)->finish();
  const auto sections = DiffService::split_diff_by_file(diff);
  if (!hashes.ok()) {
    std::fprintf(stderr, "%s\n", hashes.error().message().c_str());
    FUZZ_CHECK(sections.empty());  // "No file diffs to process", or nothing at all
    return;
  }
  FUZZ_CHECK(hashes->size() == sections.size());

  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  FUZZ_CHECK(za != nullptr);
  std::map<std::string, std::string> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    FUZZ_CHECK(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0);
    std::string content(st.size + 1, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(zip_fread(f, content.data(), content.size()) == static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    content.resize(st.size);
    entries[st.name] = std::move(content);
  }
  zip_discard(za);
  FUZZ_CHECK(entries.size() == sections.size() + 1 && entries.count("manifest.json") == 1);
  const auto manifest = nlohmann::json::parse(entries["manifest.json"]);
  FUZZ_CHECK(manifest["files"].size() == sections.size());
  for (const auto& file : manifest["files"]) {
    const nlohmann::json sealed{{"encryptedContent", entries[file["encryptedFileName"].get<std::string>()]},
                                {"iv", file["iv"]},
                                {"authTag", file["authTag"]}};
    auto plain = quorrel::services::storage::encryption::EncryptionService::decrypt_content_bytes(sealed.dump(), key);
    FUZZ_CHECK(plain.ok());
    FUZZ_CHECK(*plain == sections.at(file["filePath"].get<std::string>()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    write_plan(in);
  } else {
    write_diff(in);
  }
  return 0;
}
