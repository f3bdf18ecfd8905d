// Tests of the encrypted diff archive: entries and manifest per section, however the diff
// arrives; the zip's own fields; nonces, line breaks.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/child_report.hpp"
#include "quorrel/services/diff/archive.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::diff::DiffArchive;
using quorrel::services::diff::DiffService;
using quorrel::services::diff::FileHashes;
using quorrel::services::diff::RepositoryKey;
using support::Result;
using support::crypto::Bytes;

struct Entry {
  std::string name;
  std::string content;
  int method = -1;
  std::uint32_t attributes = 0;
  std::time_t mtime = 0;
};

// Every entry in archive order; libzip checks each entry's CRC as it reads it to the end.
std::vector<Entry> read_archive(const fs::path& path) {
  std::vector<Entry> out;
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(za, nullptr) << "not a consistent zip archive, error " << error;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(za, i, 0, &st), 0);
    Entry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &e.attributes);
    e.content.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size)) << e.name;
      char extra = 0;
      EXPECT_EQ(zip_fread(f, &extra, 1), 0) << e.name << ": CRC or length check failed";
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

// The fields of each entry as the zip directory and the entry's own header give them.
struct RawEntry {
  std::string name;
  std::uint16_t made_by = 0, needs = 0, flags = 0, method = 0, extra = 0;
  std::uint32_t external = 0;
  bool local_matches = false;  // the local header repeats flags, method, CRC, sizes and name
};

std::vector<RawEntry> raw_entries(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string z((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(z[at]) | static_cast<std::uint8_t>(z[at + 1]) << 8);
  };
  const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | std::uint32_t{u16(at + 2)} << 16); };
  std::vector<RawEntry> out;
  const std::size_t end = z.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > z.size()) {
    ADD_FAILURE() << "no end record";
    return out;
  }
  std::size_t at = u32(end + 16);
  for (std::uint16_t i = 0; i < u16(end + 10) && at + 46 <= z.size(); ++i) {
    RawEntry e;
    e.made_by = u16(at + 4);
    e.needs = u16(at + 6);
    e.flags = u16(at + 8);
    e.method = u16(at + 10);
    const std::uint16_t name_bytes = u16(at + 28);
    e.extra = u16(at + 30);
    e.external = u32(at + 38);
    e.name = z.substr(at + 46, name_bytes);
    const std::size_t local = u32(at + 42);
    e.local_matches = local + 30 <= z.size() && u32(local) == 0x04034b50 && u16(local + 6) == e.flags &&
                      u16(local + 8) == e.method && z.compare(local + 14, 12, z, at + 16, 12) == 0 &&
                      u16(local + 26) == name_bytes && u16(local + 28) == 0 && z.compare(local + 30, name_bytes, e.name) == 0;
    out.push_back(std::move(e));
    at += 46 + name_bytes + e.extra + u16(at + 32);
  }
  return out;
}

// A section body of `lines` changed lines, every line distinct.
std::string big_section(const std::string& path, int lines) {
  std::string s = "diff --git a/" + path + " b/" + path + "\nindex 1111111..2222222 100644\n--- a/" +
                  path + "\n+++ b/" + path + "\n@@ -1," + std::to_string(lines) + " +1," +
                  std::to_string(lines) + " @@\n";
  for (int i = 0; i < lines; ++i) s += "-old line " + std::to_string(i) + " of " + path + "\n";
  for (int i = 0; i < lines; ++i) s += "+new line " + std::to_string(i * 7) + " of " + path + "\n";
  return s;
}

// A section whose text is exactly `bytes` long: one padded added line makes up the rest.
std::string section_of_size(const std::string& path, std::size_t bytes) {
  std::string base = big_section(path, static_cast<int>(bytes / 128));
  std::string pad;
  for (;;) {
    const std::string text = base + "+" + pad + "\n";
    const auto sections = DiffService::split_diff_by_file(text);
    const std::size_t size = sections.begin()->second.size();
    if (size == bytes) return text;
    if (size > bytes) return {};
    pad.append(bytes - size, 'p');
  }
}

// A case's text is made when its test runs: every test process registers all the cases, and
// the large ones are megabytes.
struct ArchiveCase {
  const char* name;
  std::function<std::string()> diff;
};

std::function<std::string()> text(std::string diff) {
  return [diff = std::move(diff)] { return diff; };
}

std::vector<ArchiveCase> archive_cases() {
  const std::string crlf =
      "diff --git a/win.txt b/win.txt\r\nindex 1..2 100644\r\n--- a/win.txt\r\n+++ b/win.txt\r\n"
      "@@ -1 +1 @@\r\n-a\r\n+b\r\n";
  return {
      {"one small file", text("diff --git a/a.txt b/a.txt\nindex 1..2 100644\n--- a/a.txt\n+++ b/a.txt\n"
                              "@@ -2 +2 @@\n-x\n+y\n")},
      {"lines that end in a carriage return", text(crlf)},
      {"carriage returns in one section only",
       text(crlf + "diff --git a/unix.txt b/unix.txt\n--- a/unix.txt\n+++ b/unix.txt\n@@ -1 +1 @@\n-c\n+d\n")},
      {"last line without a line feed",
       text("diff --git a/z.txt b/z.txt\n--- a/z.txt\n+++ b/z.txt\n@@ -1 +1 @@\n-q\n+r\n\\ No newline at end of file")},
      {"a carriage return that ends the text",
       text("diff --git a/z.txt b/z.txt\n--- a/z.txt\n+++ b/z.txt\n@@ -1 +1 @@\n-q\n+r\r")},
      {"one path twice, the later wins",
       text("diff --git a/d.txt b/d.txt\n@@ -1 +1 @@\n-1\n+2\n"
            "diff --git a/e.txt b/e.txt\n@@ -5 +5,2 @@\n-5\n+6\n+7\n"
            "diff --git a/d.txt b/d.txt\n@@ -9 +9 @@\n-9\n+10\n")},
      {"text before the first section", [] { return "warning: something\n\n" + big_section("after.txt", 3); }},
      {"rename whose names hold \" b/\"",
       text("diff --git a/x b/y.txt b/x b/z.txt\nsimilarity index 90%\nrename from x b/y.txt\n"
            "rename to x b/z.txt\n@@ -1 +1 @@\n-1\n+2\n")},
      {"binary and mode-only sections",
       text("diff --git a/img.png b/img.png\nindex 1..2 100644\nBinary files a/img.png and b/img.png differ\n"
            "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n")},
      {"no section at all", text("")},
      {"quoted names", text("diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n@@ -1 +1 @@\n-a\n+b\n")},
      {"sections larger than one encryption step",
       [] {
         return big_section("large/one.rs", 3000) + big_section("large/two.rs", 1) +
                big_section("large/three.rs", 800);
       }},
      // Long sections are deflated in pieces of 1 MiB, side by side, and entries are packed
      // in runs of 4 MiB, the next while the last is written.
      {"sections of several pieces, over several runs",
       [] {
         return big_section("huge/a.rs", 45000) + big_section("huge/b.rs", 2) + big_section("huge/c.rs", 25000) +
                big_section("huge/d.rs", 25000) + big_section("huge/e.rs", 25000) + big_section("huge/f.rs", 7);
       }},
      // Short sections go out in batches of 256 KiB whose buffers are used again, as are those
      // of ended sections.
      {"short sections over several batches, a long one and a repeated path among them",
       [] {
         std::string diff;
         for (int i = 0; i < 12; ++i) {
           diff += big_section("short/" + std::to_string(i) + ".rs", 1200 + 97 * i);
           if (i == 5) diff += big_section("long/middle.rs", 30000);
           if (i == 8) diff += big_section("short/3.rs", 40);
         }
         return diff;
       }},
      {"sections of a whole number of pieces, and one byte either side",
       [] {
         return section_of_size("exact/two.rs", 2u << 20) + section_of_size("exact/over.rs", (1u << 20) + 1) +
                section_of_size("exact/under.rs", (1u << 20) - 1);
       }},
  };
}

class ArchiveTest : public ::testing::TestWithParam<ArchiveCase> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velk-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    key = quorrel::services::storage::encryption::EncryptionService::derive_repository_key("c0ffee", "host:team/app");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  RepositoryKey key{};
};

// How a diff reaches the archive: whole, or in pieces as git writes it, with the key known
// from the start or only halfway through (a first upload derives it beside git).
struct Feed {
  const char* name;
  std::size_t piece;  // 0: whole
  bool key_late;
};
constexpr Feed kFeeds[] = {
    {"whole", 0, false},
    {"in pieces of 977 bytes", 977, false},
    {"in pieces of 64 KiB and 3 bytes, the key halfway", 65539, true},
    {"byte by byte, the key halfway", 1, true},
};

Result<FileHashes> build_archive(std::string_view diff, const RepositoryKey& key, const fs::path& path,
                                 const Feed& feed) {
  if (feed.piece == 0) return DiffService::create_per_file_encrypted_zip(diff, key, path, nullptr, nullptr);
  auto archive = DiffArchive::create(path, nullptr, nullptr);
  if (!archive.ok()) return archive.error();
  if (!feed.key_late) (*archive)->set_key(key);
  for (std::size_t at = 0; at < diff.size(); at += feed.piece) {
    if (feed.key_late && at >= diff.size() / 2) (*archive)->set_key(key);
    if (auto added = (*archive)->add(diff.substr(at, feed.piece)); !added.ok()) return added.error();
  }
  (*archive)->set_key(key);
  return (*archive)->finish();
}

// The archive holds, for every section the splitter finds, the very entry the one-shot
// encryption of that section gives with the nonce the manifest names, in the manifest's order,
// and the manifest is the one built from the splitter's sections and blocks; the zip's own
// fields are those peers have always read.
void expect_entries_of_whole_sections(const fs::path& archive, const std::map<std::string, std::string>& sections,
                                      const quorrel::services::diff::BlockMap& blocks, const RepositoryKey& key) {
  const auto entries = read_archive(archive);
  ASSERT_EQ(entries.size(), sections.size() + 1);
  ASSERT_EQ(entries.back().name, "manifest.json");
  const json manifest = json::parse(entries.back().content);
  ASSERT_EQ(manifest["files"].size(), sections.size());

  const Bytes key_bytes(key.begin(), key.end());
  json expected_files = json::array();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Entry& entry = entries[i];
    const json& listed = manifest["files"][i];
    const std::string path = listed.value("filePath", "");
    ASSERT_EQ(sections.count(path), 1u) << path;
    const std::string& text = sections.at(path);
    const std::string name = support::crypto::sha256_hex(path) + ".enc";
    EXPECT_EQ(entry.name, name);
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << path;
    EXPECT_EQ(entry.attributes >> 16, 0100644u) << path;
    EXPECT_EQ(entry.mtime, entries.back().mtime) << path;

    const std::string iv = listed.value("iv", "");
    auto nonce = support::crypto::hex_decode(iv);
    ASSERT_TRUE(nonce.ok());
    ASSERT_EQ(nonce->size(), 12u);
    auto sealed = support::crypto::aes256gcm_encrypt(key_bytes, *nonce, text);
    ASSERT_TRUE(sealed.ok());
    const std::string digits = support::crypto::hex_encode(*sealed);
    EXPECT_EQ(entry.content, digits) << path;
    EXPECT_EQ(listed.value("authTag", ""), digits.substr(digits.size() - 32)) << path;

    const json record{{"encryptedContent", entry.content}, {"iv", iv}, {"authTag", listed["authTag"]}};
    auto plain =
        quorrel::services::storage::encryption::EncryptionService::decrypt_content_bytes(record.dump(), key);
    EXPECT_TRUE(plain.ok()) << path;
    if (plain.ok()) {
      EXPECT_EQ(*plain, text) << path;
    }

    json ranges = json::array();
    if (auto it = blocks.find(path); it != blocks.end()) {
      for (const auto& r : DiffService::block_changes_to_line_ranges(it->second)) ranges.push_back({r[0], r[1]});
    }
    expected_files.push_back(json{{"authTag", listed["authTag"]},
                                  {"encryptedFileName", name},
                                  {"filePath", path},
                                  {"iv", iv},
                                  {"lineNumbers", std::move(ranges)}});
  }
  EXPECT_EQ(entries.back().content,
            support::json::dump_pretty(json{{"files", std::move(expected_files)}, {"version", 2}}));

  // The zip's own fields, as peers have always read them: Unix 6.3 made, 2.0 needed, no
  // extra fields, regular files; the manifest deflated at the fastest level.
  const auto raw = raw_entries(archive);
  ASSERT_EQ(raw.size(), entries.size());
  for (const RawEntry& e : raw) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.made_by, 0x033f);
    EXPECT_EQ(e.needs, 20);
    EXPECT_EQ(e.flags, e.name == "manifest.json" ? 4 : 0);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.extra, 0);
    EXPECT_EQ(e.external, 0100644u << 16);
    EXPECT_TRUE(e.local_matches);
  }
}

// Whole sections, however the diff came in.
TEST_P(ArchiveTest, EntriesAndManifestAreThoseOfTheWholeSections) {
  const std::string diff = GetParam().diff();
  const auto sections = DiffService::split_diff_by_file(diff);
  const auto blocks = DiffService::extract_file_metadata(diff);
  FileHashes expected_hashes;
  for (const auto& [path, text] : sections) expected_hashes[path] = DiffService::compute_diff_hash(text);

  for (const Feed& feed : kFeeds) {
    if (feed.piece == 1 && diff.size() > 64 * 1024) continue;  // a byte at a time: small diffs only
    SCOPED_TRACE(feed.name);
    const fs::path archive = dir / "diffs.zip";
    auto hashes = build_archive(diff, key, archive, feed);
    ASSERT_TRUE(hashes.ok()) << hashes.error().message();
    EXPECT_EQ(*hashes, expected_hashes);

    expect_entries_of_whole_sections(archive, sections, blocks, key);
  }
}

INSTANTIATE_TEST_SUITE_P(Diffs, ArchiveTest, ::testing::ValuesIn(archive_cases()),
                         [](const ::testing::TestParamInfo<ArchiveCase>& info) {
                           std::string n;
                           for (const char c : std::string(info.param.name)) {
                             n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return n;
                         });

// Random diffs through the whole archive: short sections packed in batches, sections of 0.5 to
// 1 MiB after short ones, long ones streamed in pieces, now and then one of several MiB or so
// many files that the manifest packs to more than half a MiB; fed whole or in pieces of random
// sizes as git writes them, the key now and then late. Every archive reads back whole.
TEST_F(ArchiveTest, RandomDiffsReadBackWhole) {
  std::mt19937_64 rng(81);
  const auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string diff;
    const bool many = run == 29;
    const std::size_t files = many ? 8200 : pick(1, 6);
    for (std::size_t f = 0; f < files; ++f) {
      // About 50 bytes a line.
      const std::size_t roll = pick(0, 19);
      const std::size_t lines = many || roll < 15 ? pick(0, many ? 2 : 40)
                                : roll < 19       ? pick(10'000, 21'000)
                                                  : pick(21'000, 45'000);
      diff += big_section("r/" + std::to_string(f) + ".txt", static_cast<int>(lines));
    }
    const std::size_t piece = run % 3 == 0 ? 0 : pick(1, 256 * 1024);
    const Feed feed{"random", piece, piece != 0 && run % 2 == 0};
    const fs::path archive = dir / ("random-" + std::to_string(run) + ".zip");
    auto hashes = build_archive(diff, key, archive, feed);
    ASSERT_TRUE(hashes.ok()) << hashes.error().message();
    expect_entries_of_whole_sections(archive, DiffService::split_diff_by_file(diff),
                                     DiffService::extract_file_metadata(diff), key);
    fs::remove(archive);
    if (HasFatalFailure()) return;
  }
}

// An archive that cannot be written is an error, and leaves nothing where it was to go.
TEST_F(ArchiveTest, AnArchiveThatCannotBeWrittenIsAnErrorAndLeavesNothing) {
  const std::string diff = archive_cases().back().diff();
  fs::create_directories(dir / "taken.zip");
  const struct {
    const char* label;
    fs::path archive;
  } cases[] = {
      {"in a folder that does not exist", dir / "gone" / "diffs.zip"},
      {"where a folder stands", dir / "taken.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto hashes = DiffService::create_per_file_encrypted_zip(diff, key, c.archive, nullptr, nullptr);
    EXPECT_FALSE(hashes.ok());
  }
  EXPECT_FALSE(fs::exists(dir / "gone"));
  EXPECT_TRUE(fs::is_directory(dir / "taken.zip"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"taken.zip"});
}

// More entries than the zip directory's 16-bit count holds: the archive gives the count in
// its 64-bit end record, and every entry and the manifest read back.
TEST_F(ArchiveTest, MoreEntriesThanAShortCountHolds) {
  std::string diff;
  constexpr int kFiles = 70000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "d/f" + std::to_string(i);
    diff += "diff --git a/" + path + " b/" + path + "\n@@ -1 +1 @@\n-a\n+" + std::to_string(i) + "\n";
  }
  const fs::path archive = dir / "many.zip";
  auto hashes = DiffService::create_per_file_encrypted_zip(diff, key, archive, nullptr, nullptr);
  ASSERT_TRUE(hashes.ok()) << hashes.error().message();
  EXPECT_EQ(hashes->size(), static_cast<std::size_t>(kFiles));
  const auto entries = read_archive(archive);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kFiles) + 1);
  const json manifest = json::parse(entries.back().content);
  ASSERT_EQ(manifest["files"].size(), static_cast<std::size_t>(kFiles));
  const json& last = manifest["files"][kFiles - 1];
  const json record{{"encryptedContent", entries[kFiles - 1].content}, {"iv", last["iv"]}, {"authTag", last["authTag"]}};
  auto plain = quorrel::services::storage::encryption::EncryptionService::decrypt_content(record.dump(), key);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, DiffService::split_diff_by_file(diff).at(last["filePath"].get<std::string>()));
}

// Two runs over one diff give the same entries apart from the nonces: the texts that went in
// are the same.
TEST_F(ArchiveTest, RunsDifferOnlyInTheirNonces) {
  const std::string diff = archive_cases().back().diff();
  auto first = DiffService::create_per_file_encrypted_zip(diff, key, dir / "1.zip", nullptr, nullptr);
  auto second = DiffService::create_per_file_encrypted_zip(diff, key, dir / "2.zip", nullptr, nullptr);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  const auto a = read_archive(dir / "1.zip");
  const auto b = read_archive(dir / "2.zip");
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].content.size(), b[i].content.size());
    EXPECT_NE(a[i].content, b[i].content);
  }
}

// What `work` reports, run in a child process that has `room` bytes of address space beyond
// what it has mapped and no thread to spare: every thread it starts would need more.
std::string report_of_child(std::uint64_t room, const std::function<std::string()>& work) {
  return kit::report_of_child([&]() -> std::string {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 40);
    pthread_setattr_default_np(&attr);
    std::uint64_t mapped = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mapped + room;
    return mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0 ? "no limit" : work();
  });
}

// Reading waits while too much is handed to the packing, also inside one call that brings the
// whole diff (a held diff comes so): with no thread to pack on, the packing is done as reading
// waits, and the archive of a diff of 64 MiB is made in far less room than that.
TEST_F(ArchiveTest, AWholeDiffInOneCallIsPackedWithinTheRoomOfWhatIsPending) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back for its own checks";
#endif
  std::string diff;
  for (int i = 0; i < 8; ++i) {
    diff += big_section("long/" + std::to_string(i) + ".rs", 120'000);
    for (int k = 0; k < 40; ++k) diff += big_section("short/" + std::to_string(i) + "/" + std::to_string(k) + ".rs", 600);
  }
  const auto sections = DiffService::split_diff_by_file(diff);
  FileHashes expected_hashes;
  for (const auto& [path, text] : sections) expected_hashes[path] = DiffService::compute_diff_hash(text);
  const fs::path archive = dir / "whole.zip";
  const std::string report = report_of_child(std::uint64_t{48} << 20, [&]() -> std::string {
    auto hashes = DiffService::create_per_file_encrypted_zip(diff, key, archive, nullptr, nullptr);
    if (!hashes.ok()) return hashes.error().message();
    return *hashes == expected_hashes ? "" : "other hashes";
  });
  ASSERT_EQ(report, "");
  expect_entries_of_whole_sections(archive, sections, DiffService::extract_file_metadata(diff), key);
}

// A file that became a symlink comes as two sections of its path, its deletion and then its
// creation, and the later one is listed. The text of a deletion dropped so leaves the batch it
// was gathered in: many of them, read as git writes them, are not kept until the archive ends.
TEST_F(ArchiveTest, SectionsDroppedFromABatchLeaveItsText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back for its own checks";
#endif
  std::string diff;
  for (int i = 0; i < 400; ++i) {
    const std::string path = "link/" + std::to_string(i);
    diff += "diff --git a/" + path + " b/" + path + "\ndeleted file mode 100644\nindex 1111111..0000000\n--- a/" + path +
            "\n+++ /dev/null\n@@ -1,4000 +0,0 @@\n";
    for (int k = 0; k < 4000; ++k) diff += "-line " + std::to_string(k) + " of the file at " + path + "\n";
    diff += "diff --git a/" + path + " b/" + path + "\nnew file mode 120000\nindex 0000000..2222222\n--- /dev/null\n+++ b/" +
            path + "\n@@ -0,0 +1 @@\n+../target/" + std::to_string(i) + "\n\\ No newline at end of file\n";
  }
  const auto sections = DiffService::split_diff_by_file(diff);
  FileHashes expected_hashes;
  for (const auto& [path, text] : sections) expected_hashes[path] = DiffService::compute_diff_hash(text);
  const fs::path archive = dir / "links.zip";
  const std::string report = report_of_child(std::uint64_t{32} << 20, [&]() -> std::string {
    auto made = DiffArchive::create(archive, nullptr, nullptr);
    if (!made.ok()) return made.error().message();
    (*made)->set_key(key);
    for (std::size_t at = 0; at < diff.size(); at += 65536) {
      if (auto added = (*made)->add(std::string_view(diff).substr(at, 65536)); !added.ok()) return added.error().message();
    }
    auto hashes = (*made)->finish();
    if (!hashes.ok()) return hashes.error().message();
    return *hashes == expected_hashes ? "" : "other hashes";
  });
  ASSERT_EQ(report, "");
  expect_entries_of_whole_sections(archive, sections, DiffService::extract_file_metadata(diff), key);
}

// A section is the diff's own bytes: a CRLF file's carriage returns stay in its lines (the
// last one too), only the line feed after the section's last line is left out.
TEST(SplitViewsTest, CarriageReturnsAndDuplicates) {
  const auto cases = archive_cases();
  auto split = [&](std::size_t at) { return DiffService::split_diff_by_file(cases[at].diff()); };
  EXPECT_EQ(split(1), (std::map<std::string, std::string>{
                          {"win.txt", "diff --git a/win.txt b/win.txt\r\nindex 1..2 100644\r\n--- a/win.txt\r\n"
                                      "+++ b/win.txt\r\n@@ -1 +1 @@\r\n-a\r\n+b\r"}}));
  EXPECT_EQ(split(2).at("win.txt"), split(1).at("win.txt"));
  EXPECT_EQ(split(2).at("unix.txt"), "diff --git a/unix.txt b/unix.txt\n--- a/unix.txt\n+++ b/unix.txt\n@@ -1 +1 @@\n-c\n+d");
  EXPECT_EQ(split(4).at("z.txt"), "diff --git a/z.txt b/z.txt\n--- a/z.txt\n+++ b/z.txt\n@@ -1 +1 @@\n-q\n+r\r");
  const auto twice = split(5);
  EXPECT_EQ(twice.at("d.txt"), "diff --git a/d.txt b/d.txt\n@@ -9 +9 @@\n-9\n+10");
  EXPECT_EQ(twice.at("e.txt"), "diff --git a/e.txt b/e.txt\n@@ -5 +5,2 @@\n-5\n+6\n+7");
  EXPECT_EQ(split(7).count("x b/z.txt"), 1u);
}

}  // namespace
