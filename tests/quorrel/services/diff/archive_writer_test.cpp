// Property tests of the diff archive's writer: whatever the order of piece sizes, the file
// holds what was appended and patched, and every archive reads back whole.
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "kit/temp_dir.hpp"
#include "kit/zip_pieces.hpp"
#include "quorrel/services/diff/zip_format.hpp"

namespace {

namespace fs = std::filesystem;
namespace zp = kit::zip_pieces;
using quorrel::services::diff::zip_format::ArchiveFile;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A size around the writer's thresholds for a gathering buffer of `g` bytes: nothing, a few
// bytes, just under, at or over half of it or all of it, or several times it.
std::size_t size_near(std::mt19937_64& rng, std::size_t g) {
  const auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  switch (pick(0, 6)) {
    case 0: return 0;
    case 1: return pick(1, 64);
    case 2: return pick(1, g / 2);
    case 3: return g / 2 - std::min(g / 2, pick(0, 3)) + pick(0, 3);
    case 4: return pick(g / 2, g + 8);
    case 5: return g - std::min(g, pick(0, 3)) + pick(0, 3);
    default: return pick(g, 4 * g);
  }
}

// The file holds exactly what was appended, with every patch over it, whatever the sizes and
// their order and wherever a patch falls (in what is gathered, in what was written, or across
// both).
TEST(ArchiveFileTest, HoldsWhatWasAppendedAndPatched) {
  kit::TempDir dir;
  std::mt19937_64 rng(20240611);
  for (int run = 0; run < 2000; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::size_t g = std::uniform_int_distribution<std::size_t>(8, 512)(rng);
    ArchiveFile file(g);
    const fs::path path = dir.path() / "file";
    ASSERT_TRUE(file.open(path).ok());
    std::string model;
    const int steps = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int step = 0; step < steps; ++step) {
      if (!model.empty() && rng() % 3 == 0) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng);
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, model.size() - at)(rng);
        const std::string bytes(n, static_cast<char>('A' + step));
        ASSERT_TRUE(file.patch(at, bytes).ok());
        model.replace(at, n, bytes);
      } else {
        const std::string bytes(size_near(rng, g), static_cast<char>('a' + step));
        ASSERT_TRUE(file.append(bytes).ok());
        model += bytes;
      }
      ASSERT_EQ(file.position(), model.size());
    }
    ASSERT_TRUE(file.close().ok());
    ASSERT_EQ(file_bytes(path), model);
    // The CRC kept while writing is the CRC of what the file holds, patches and all.
    ASSERT_EQ(file.crc(), ::crc32_z(0, reinterpret_cast<const Bytef*>(model.data()), model.size()));
    fs::remove(path);  // a file cut short and written again would be flushed when it closes
  }
}

// A plan of a few entries, each whole, apart or streamed in pieces of sizes around the
// gathering buffer's thresholds.
zp::Plan small_plan(std::mt19937_64& rng) {
  zp::Plan plan;
  plan.gathered = std::uniform_int_distribution<std::size_t>(16, 4096)(rng);
  const int entries = std::uniform_int_distribution<int>(1, 6)(rng);
  for (int i = 0; i < entries; ++i) {
    zp::Entry e;
    e.way = static_cast<zp::Way>(rng() % 3);
    e.seed = rng();
    const int pieces = e.way == zp::Way::streamed ? std::uniform_int_distribution<int>(1, 4)(rng) : 1;
    for (int k = 0; k < pieces; ++k) e.pieces.push_back(size_near(rng, plan.gathered));
    plan.entries.push_back(std::move(e));
  }
  return plan;
}

// The writer's own buffer of 1 MiB, short entries and pieces of 0.5 to 1 MiB after them, now and
// then one of several MiB.
zp::Plan full_size_plan(std::mt19937_64& rng) {
  zp::Plan plan;
  const std::size_t g = plan.gathered;
  const auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  const int entries = static_cast<int>(pick(2, 5));
  for (int i = 0; i < entries; ++i) {
    zp::Entry e;
    e.way = static_cast<zp::Way>(rng() % 3);
    e.seed = rng();
    const int pieces = e.way == zp::Way::streamed ? static_cast<int>(pick(1, 3)) : 1;
    for (int k = 0; k < pieces; ++k) {
      const std::size_t roll = pick(0, 19);
      e.pieces.push_back(roll < 12 ? pick(0, 64 * 1024) : roll < 19 ? pick(g / 2 - 4096, g) : pick(g, 6 * g));
    }
    plan.entries.push_back(std::move(e));
  }
  return plan;
}

// Every archive, whatever the order and sizes of its pieces, opens in libzip with its checks
// on and gives back every entry's bytes: 10,000 small plans around the thresholds of a
// gathering buffer of a few kB, and some at the writer's own size, a few of several MiB.
TEST(ArchiveWriterPropertyTest, EveryOrderOfPieceSizesReadsBackWhole) {
  kit::TempDir dir;
  std::mt19937_64 rng(7301);
  const fs::path path = dir.path() / "pieces.zip";
  for (int run = 0; run < 10'000 + 60; ++run) {
    const zp::Plan plan = run < 10'000 ? small_plan(rng) : full_size_plan(rng);
    const auto fault = kit::zip_pieces::write_and_read_back(plan, path);
    fs::remove(path);
    if (!fault) continue;
    std::string sizes;
    for (const zp::Entry& e : plan.entries) {
      sizes += std::string(e.way == zp::Way::whole ? " whole" : e.way == zp::Way::apart ? " apart" : " streamed") + "(";
      for (const std::size_t n : e.pieces) sizes += std::to_string(n) + ",";
      sizes.back() = ')';
    }
    FAIL() << "run " << run << ", gathering " << plan.gathered << " bytes, entries" << sizes << ": " << *fault;
  }
}

// The writer's own check of an archive finds the faults a reader would meet: entries that are
// not where the directory says, headers that disagree with it, a directory that is cut or
// displaced. A sound archive passes: a short one, and one whose directory and headers lie far
// apart in a file of several MiB.
TEST(ArchiveCheckTest, FindsWhatAReaderWouldNotFindWhole) {
  kit::TempDir dir;
  const fs::path path = dir.path() / "checked.zip";
  zp::Plan short_plan;
  short_plan.entries = {{zp::Way::whole, {300}, 1}, {zp::Way::streamed, {5000, 0, 70}, 2}, {zp::Way::apart, {40}, 3}};
  zp::Plan long_plan;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    long_plan.entries.push_back({zp::Way::whole, {40}, i});
    if (i == 1500) long_plan.entries.push_back({zp::Way::streamed, {3 << 20, 70}, i});
  }
  for (const zp::Plan* plan : {&short_plan, &long_plan}) {
    SCOPED_TRACE(std::to_string(plan->entries.size()) + " entries");
    ASSERT_FALSE(zp::write_and_read_back(*plan, path));
    const std::string sound = file_bytes(path);
    const std::string local_sig("PK\x03\x04", 4);
    const std::size_t directory = sound.find(std::string("PK\x01\x02", 4));
    const std::size_t second = sound.find(local_sig, 1);
    const std::size_t last = sound.rfind(local_sig, directory);
    ASSERT_NE(directory, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_EQ(sound.substr(last + 30, zp::entry_name(plan->entries.size() - 1).size()), zp::entry_name(plan->entries.size() - 1));
    const struct {
      const char* damage;
      std::function<void(std::string&)> apply;
    } cases[] = {
        {"none", [](std::string&) {}},
        // What a piece written ahead of bytes gathered before it did: everything after it moved.
        {"the second entry moved by a byte", [&](std::string& z) { z.insert(second, 1, 'x'); }},
        {"the last entry moved by a byte", [&](std::string& z) { z.insert(last, 1, 'x'); }},
        {"a local header's name differs", [&](std::string& z) { z[second + 30] ^= 1; }},
        {"the last local header's name differs", [&](std::string& z) { z[last + 35] ^= 1; }},
        {"a local header's size differs", [&](std::string& z) { z[second + 18] ^= 1; }},
        {"a local header's CRC differs", [&](std::string& z) { z[second + 14] ^= 1; }},
        {"the last local header's CRC differs", [&](std::string& z) { z[last + 14] ^= 1; }},
        {"the directory's count is one more", [](std::string& z) { z[z.size() - 12] += 1; }},
        {"the directory's place is one later", [](std::string& z) { z[z.size() - 6] += 1; }},
        {"the end record cut", [](std::string& z) { z.pop_back(); }},
        {"empty", [](std::string& z) { z.clear(); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.damage);
      std::string z = sound;
      c.apply(z);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << z;
      const auto checked = quorrel::services::diff::zip_format::check_archive(path);
      EXPECT_EQ(checked.ok(), std::string(c.damage) == "none") << (checked.ok() ? "" : checked.error().message());
    }
  }
}

}  // namespace

namespace zip64 {

std::uint64_t le(const std::string& z, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z.at(at + static_cast<std::size_t>(i)));
  return v;
}

}  // namespace zip64

// An archive of 65,535 entries or more lists its count in the 64-bit end records: the 16-bit
// field cannot hold it, and 0xffff there means "look in the 64-bit record".
TEST(ArchiveWriterTest, SixtyFiveThousandEntriesAndMoreReadBackWhole) {
  kit::TempDir dir;
  const fs::path path = dir.path() / "many.zip";
  for (const std::size_t count : {std::size_t{65'535}, std::size_t{65'536}}) {
    SCOPED_TRACE(std::to_string(count) + " entries");
    zp::Plan plan;
    plan.entries.assign(count, zp::Entry{zp::Way::whole, {1}, 5});
    EXPECT_EQ(zp::write_and_read_back(plan, path), std::nullopt);
    // A reader may take 0xffff as the count itself; the locator of the 64-bit record must be there.
    const std::string z = file_bytes(path);
    ASSERT_GT(z.size(), 42u);
    EXPECT_EQ(zip64::le(z, z.size() - 42, 4), 0x07064b50u);
    fs::remove(path);
  }
}

// Entries that start at 4 GiB or later carry their offset in a 64-bit extra field of their
// directory record, and the end records say where the 64-bit ones are. Read field by field
// as the format lays them out; no 4 GiB file is written.
TEST(ArchiveWriterTest, OffsetsFromFourGibOnAreWrittenInTheirSixtyFourBitFields) {
  using namespace quorrel::services::diff::zip_format;
  kit::TempDir dir;
  const fs::path path = dir.path() / "far.zip";
  const struct {
    std::uint64_t offset;
    bool wide;
  } cases[] = {{0xfffffffeull, false}, {0xffffffffull, true}, {0x100000007ull, true}, {0x123456789abull, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    {
      ArchiveFile file;
      ASSERT_TRUE(file.open(path).ok());
      DirectoryWriter directory(file, dos_time(0));
      ASSERT_TRUE(directory.add("a.enc", 0, EntrySizes{7, 10, 20}, c.offset).ok());
      ASSERT_TRUE(directory.finish().ok());
    }
    const std::string z = file_bytes(path);
    ASSERT_EQ(zip64::le(z, 0, 4), 0x02014b50u);
    const std::uint64_t extra = zip64::le(z, 30, 2);
    EXPECT_EQ(zip64::le(z, 6, 2), c.wide ? 45u : 20u);  // version needed
    if (c.wide) {
      EXPECT_EQ(zip64::le(z, 42, 4), 0xffffffffu);
      ASSERT_EQ(extra, 12u);
      EXPECT_EQ(zip64::le(z, 46 + 5, 2), 0x0001u);
      EXPECT_EQ(zip64::le(z, 46 + 5 + 2, 2), 8u);
      EXPECT_EQ(zip64::le(z, 46 + 5 + 4, 8), c.offset);
    } else {
      EXPECT_EQ(extra, 0u);
      EXPECT_EQ(zip64::le(z, 42, 4), c.offset);
    }
    const std::size_t record = 46 + 5 + extra;
    const std::size_t end = z.size() - 22;
    ASSERT_EQ(zip64::le(z, end, 4), 0x06054b50u);
    EXPECT_EQ(zip64::le(z, end + 10, 2), 1u);
    EXPECT_EQ(zip64::le(z, end + 12, 4), record);
    EXPECT_EQ(zip64::le(z, end + 16, 4), 0u);
    if (!c.wide) {
      EXPECT_EQ(end, record);
      continue;
    }
    ASSERT_EQ(end, record + 56 + 20);
    EXPECT_EQ(zip64::le(z, record, 4), 0x06064b50u);
    EXPECT_EQ(zip64::le(z, record + 4, 8), 44u);
    EXPECT_EQ(zip64::le(z, record + 32, 8), 1u);
    EXPECT_EQ(zip64::le(z, record + 40, 8), record);
    EXPECT_EQ(zip64::le(z, record + 48, 8), 0u);
    EXPECT_EQ(zip64::le(z, record + 56, 4), 0x07064b50u);
    EXPECT_EQ(zip64::le(z, record + 56 + 8, 8), record);
    EXPECT_EQ(zip64::le(z, record + 56 + 16, 4), 1u);
  }
}

// The check reads what the file says within the file's bounds: 64-bit records whose fields
// point past the end, wrap around or count more records than the directory can hold are
// refused, never read out of bounds or looped over.
TEST(ArchiveCheckTest, RefusesEndRecordsThatPointOutsideTheFile) {
  using namespace quorrel::services::diff::zip_format;
  kit::TempDir dir;
  const fs::path path = dir.path() / "hostile.zip";
  const auto file_with = [](std::uint64_t locator_to, std::uint64_t count, std::uint64_t bytes, std::uint64_t at) {
    std::string z;
    put32(z, kEnd64Sig);
    put64(z, 44);
    put16(z, kMadeBy);
    put16(z, kNeeds64);
    put32(z, 0);
    put32(z, 0);
    put64(z, count);
    put64(z, count);
    put64(z, bytes);
    put64(z, at);
    put32(z, kEnd64LocatorSig);
    put32(z, 0);
    put64(z, locator_to);
    put32(z, 1);
    put32(z, kEndSig);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0xffff);
    put16(z, 0xffff);
    put32(z, 0xffffffffu);
    put32(z, 0xffffffffu);
    put16(z, 0);
    return z;
  };
  const std::uint64_t wrap = ~std::uint64_t{0} - 55;  // plus the record's 56 bytes: 0
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"the locator points past the end", file_with(1ull << 40, 0, 0, 0)},
      {"the locator wraps around", file_with(wrap, 0, 0, 0)},
      {"the directory lies past the end", file_with(0, 1, 46, 1ull << 40)},
      {"the directory wraps around", file_with(0, 1, ~std::uint64_t{0}, 1)},
      {"more records than the directory holds", file_with(0, 1ull << 62, 0, 0)},
      {"the count of the 32-bit record alone", file_with(1ull << 40, 0, 0, 0).substr(76)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_FALSE(check_archive(path).ok());
  }
}
