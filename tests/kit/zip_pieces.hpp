// Test kit: an archive written entry by entry and piece by piece with the diff archive's own
// writer, as a plan says, then read back whole by libzip.
#pragma once

// Shared by the archive writer's property test and its fuzz target, so header-only and free
// of the test framework: a check answers the first fault it found, or nothing.

#include <zip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/services/diff/packing.hpp"
#include "quorrel/services/diff/zip_format.hpp"
#include "support/crypto.hpp"

namespace kit::zip_pieces {

namespace zip_format = quorrel::services::diff::zip_format;
namespace packing = quorrel::services::diff::packing;

// How an entry reaches the file, as the archive's writer sends them.
enum class Way : std::uint8_t {
  whole,     // header and data in one append (a short section)
  apart,     // the header in one append, the data in the next (the manifest)
  streamed,  // the header without sizes, each piece in an append of its own, then the sizes
             // patched in (a long section)
};

struct Entry {
  Way way = Way::whole;
  // Bytes of ciphertext in each piece; whole and apart entries pack them in one go.
  std::vector<std::size_t> pieces;
  std::uint64_t seed = 0;
};

struct Plan {
  std::size_t gathered = zip_format::ArchiveFile::kGathered;
  std::vector<Entry> entries;
};

// The entry's ciphertext: the same bytes for the same seed and length.
inline std::string ciphertext(std::uint64_t seed, std::size_t bytes) {
  std::string out(bytes, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t at = 0; at < bytes; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && at + k < bytes; ++k) out[at + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

inline std::size_t total(const Entry& e) {
  std::size_t n = 0;
  for (const std::size_t piece : e.pieces) n += piece;
  return n;
}

inline std::string entry_name(std::size_t i) { return "entry-" + std::to_string(i) + ".enc"; }

// Writes the plan's archive at `path` with the archive writer: local headers, pieces packed
// as the archive packs them, patched sizes, the directory and end records.
inline std::optional<std::string> write(const Plan& plan, const std::filesystem::path& path) {
  packing::BufferPool pool(packing::packed_bound(1024 * 1024 + 16));
  zip_format::ArchiveFile file(plan.gathered);
  const zip_format::DosTime when = zip_format::dos_time(0);
  struct Listed {
    zip_format::EntrySizes sizes;
    std::uint64_t offset;
  };
  std::vector<Listed> listed;
  const auto failed = [](const support::Status& s) -> std::optional<std::string> {
    if (s.ok()) return std::nullopt;
    return "write failed: " + s.error().message();
  };
  if (auto e = failed(file.open(path))) return e;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const Entry& entry = plan.entries[i];
    const std::string name = entry_name(i);
    const std::string bytes = ciphertext(entry.seed, total(entry));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    Listed item{{}, file.position()};
    if (entry.way == Way::streamed) {
      std::string header;
      zip_format::put_local_header(header, name, 0, when, {});
      if (auto e = failed(file.append(header))) return e;
      item.sizes.crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
      std::size_t at = 0;
      for (std::size_t k = 0; k < entry.pieces.size(); ++k) {
        const std::size_t n = entry.pieces[k];
        auto packed = packing::pack_digits(data + at, n, k + 1 == entry.pieces.size(), pool);
        item.sizes.crc = static_cast<std::uint32_t>(
            ::crc32_combine(item.sizes.crc, packed.crc, static_cast<z_off_t>(packed.digits)));
        item.sizes.packed += packed.size;
        item.sizes.plain += packed.digits;
        if (auto e = failed(file.append(std::string_view(packed.data.get(), packed.size)))) return e;
        if (packed.pooled) pool.give(std::move(packed.data));
        at += n;
      }
      if (auto e = failed(zip_format::patch_local_sizes(file, item.offset, item.sizes))) return e;
    } else {
      auto packed = packing::pack_digits(data, bytes.size(), true, pool);
      item.sizes = {packed.crc, packed.size, packed.digits};
      std::string out;
      zip_format::put_local_header(out, name, 0, when, item.sizes);
      if (entry.way == Way::apart) {
        if (auto e = failed(file.append(out))) return e;
        out.clear();
      }
      out.append(packed.data.get(), packed.size);
      if (auto e = failed(file.append(out))) return e;
      if (packed.pooled) pool.give(std::move(packed.data));
    }
    listed.push_back(item);
  }
  zip_format::DirectoryWriter directory(file, when);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (auto e = failed(directory.add(entry_name(i), 0, listed[i].sizes, listed[i].offset))) return e;
  }
  return failed(directory.finish());
}

// Reads the archive at `path` with libzip, its consistency checks on, and compares every
// entry, name and bytes, with the plan's. The first difference found, or nothing.
inline std::optional<std::string> read_back(const Plan& plan, const std::filesystem::path& path) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (za == nullptr) return "libzip cannot open the archive: error " + std::to_string(error);
  struct Close {
    zip_t* za;
    ~Close() { zip_discard(za); }
  } close{za};
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count != static_cast<zip_int64_t>(plan.entries.size())) {
    return "the archive lists " + std::to_string(count) + " entries, not " + std::to_string(plan.entries.size());
  }
  std::string content;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const std::string want_name = entry_name(i);
    const std::string where = "entry " + std::to_string(i) + ": ";
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0) return where + "no stat";
    if (want_name != st.name) return where + "named " + st.name;
    const std::string want = support::crypto::hex_encode(ciphertext(plan.entries[i].seed, total(plan.entries[i])));
    if (st.size != want.size()) return where + std::to_string(st.size) + " bytes, not " + std::to_string(want.size());
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (f == nullptr) return where + "cannot be opened: " + zip_strerror(za);
    content.assign(want.size() + 1, '\0');
    const zip_int64_t got = zip_fread(f, content.data(), content.size());
    const std::string fault = got < 0 ? zip_file_strerror(f) : std::string();
    zip_fclose(f);
    if (got < 0) return where + "unreadable (" + fault + ")";
    content.resize(static_cast<std::size_t>(got));
    if (content != want) return where + "bytes differ";
  }
  return std::nullopt;
}

// Written, read back, and found whole by the writer's own check too.
inline std::optional<std::string> write_and_read_back(const Plan& plan, const std::filesystem::path& path) {
  if (auto fault = write(plan, path)) return fault;
  if (auto fault = read_back(plan, path)) return fault;
  if (auto checked = zip_format::check_archive(path); !checked.ok()) return "the writer's check refuses it: " + checked.error().message();
  return std::nullopt;
}

}  // namespace kit::zip_pieces
