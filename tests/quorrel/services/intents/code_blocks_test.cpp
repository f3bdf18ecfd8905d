// Trimmed lines, the window index over recently changed files and the scan that places a
// stored block by its content alone.

#include "quorrel/services/intents/code_blocks.hpp"

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"
#include "support/crypto.hpp"
#include "support/text.hpp"

namespace {

namespace cb = quorrel::services::intents::code_blocks;
using quorrel::services::intents::intent_types::ApiBlock;

std::string hex(const cb::Digest& d) { return support::crypto::hex_encode(d.data(), d.size()); }

TEST(TrimmedLines, SplitsLikeTheHashAndPointsIntoTheText) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"  a  \r\nb\n", {"a", "b"}},
      {"a\n\n\tb", {"a", "", "b"}},
      {"a\r", {"a"}},
      {"\xC2\xA0x\xE3\x80\x80\ny", {"x", "y"}},  // no-break and ideographic spaces
  };
  for (const auto& c : cases) {
    const auto got = cb::trimmed_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
    for (auto line : got) {
      if (line.empty()) continue;
      EXPECT_TRUE(line.data() >= c.text.data() && line.data() + line.size() <= c.text.data() + c.text.size());
    }
    // The stored hash of a block and the index's window hash must never disagree.
    EXPECT_EQ(hex(cb::sha256_normalized_bytes(c.text)), support::text::content_hash(c.text)) << c.text;
  }
}

class HashIndex : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((dir.path() / rel).parent_path());
    std::ofstream(dir.path() / rel, std::ios::binary) << content;
  }
  static ApiBlock block(std::string hash) {
    ApiBlock b;
    b.file_path = "old.rs";
    b.start_line = 1;
    b.end_line = 2;
    b.content_hash = std::move(hash);
    return b;
  }

  kit::TempDir dir;
};

TEST_F(HashIndex, HashesEveryWantedWindowAsTheBlockHashWould) {
  write("a.rs", "x\n  one\ntwo\r\ny\n");
  write("src/b.rs", "one\ntwo  \n");
  write("bin.dat", std::string("one\ntwo\n\xff", 9));
  write("empty.rs", "");
  const std::set<std::string> files = {"a.rs", "src/b.rs", "bin.dat", "empty.rs", "missing.rs", "../a.rs"};

  const auto index = cb::build_content_hash_index(dir.path(), files, {0, 2, 9});
  // Height 2 only: three windows of a.rs, one of b.rs; "one\ntwo" stands in both.
  std::size_t places = 0;
  for (const auto& [digest, list] : index) {
    for (const auto& p : list) {
      ++places;
      std::ifstream in(dir.path() / p.file_path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(cb::extract_content_and_hash(text, p.start_line, p.end_line).hash, hex(digest)) << p.file_path;
      EXPECT_EQ(p.end_line - p.start_line + 1, 2u);
    }
  }
  EXPECT_EQ(places, 4u);
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.at(cb::sha256_normalized_bytes("one\ntwo")),
            (std::vector<cb::Place>{{"a.rs", 2, 3}, {"src/b.rs", 1, 2}}));

  // Several heights at once share one pass per start line.
  const auto multi = cb::build_content_hash_index(dir.path(), {"a.rs"}, {1, 4});
  EXPECT_EQ(multi.at(cb::sha256_normalized_bytes("x\none\ntwo\ny")), (std::vector<cb::Place>{{"a.rs", 1, 4}}));
  EXPECT_EQ(multi.at(cb::sha256_normalized_bytes("y")), (std::vector<cb::Place>{{"a.rs", 4, 4}}));
  EXPECT_EQ(multi.size(), 5u);

  EXPECT_TRUE(cb::build_content_hash_index(dir.path(), files, {}).empty());
  EXPECT_TRUE(cb::build_content_hash_index(dir.path(), files, {0}).empty());
  EXPECT_TRUE(cb::build_content_hash_index(dir.path(), {}, {2}).empty());
}

TEST_F(HashIndex, ScanPlacesABlockOnlyWhereItsCodeStandsOnce) {
  write("a.rs", "x\n  one\ntwo\ny\nz\n");
  write("b.rs", "one\ntwo\n");
  const auto index = cb::build_content_hash_index(dir.path(), {"a.rs", "b.rs"}, {2});
  const std::string unique = hex(cb::sha256_normalized_bytes("y\nz"));

  const auto placed = cb::try_reanchor_block_via_scan(block(unique), dir.path(), index);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->file_path, "a.rs");
  EXPECT_EQ(placed->start_line, 4u);
  EXPECT_EQ(placed->end_line, 5u);
  EXPECT_EQ(placed->text, "x\n  one\ntwo\ny\nz\n");

  struct Miss {
    const char* why;
    std::string hash;
  };
  std::string not_hex = unique;
  not_hex[10] = 'g';
  const Miss misses[] = {
      {"code in two places", hex(cb::sha256_normalized_bytes("one\ntwo"))},
      {"63 digits", unique.substr(0, 63)},
      {"non-hex digit", not_hex},
      {"31 bytes", unique.substr(0, 62)},
      {"not indexed", hex(cb::sha256_normalized_bytes("nowhere"))},
      {"empty", ""},
  };
  for (const auto& m : misses) {
    EXPECT_FALSE(cb::try_reanchor_block_via_scan(block(m.hash), dir.path(), index)) << m.why;
  }

  // The file went away after the index was built.
  std::filesystem::remove(dir.path() / "a.rs");
  EXPECT_FALSE(cb::try_reanchor_block_via_scan(block(unique), dir.path(), index));
}

TEST_F(HashIndex, BlocksAreReadThroughLinksOnlyWhileTheyStayInTheRepository) {
  kit::TempDir outside;
  std::ofstream(outside.path() / "key.rs") << "secret one\nsecret two\n";
  write("src/a.rs", "secret one\nsecret two\n");
  std::filesystem::create_symlink(outside.path(), dir.path() / "docs");  // a folder elsewhere
  std::filesystem::create_symlink("src", dir.path() / "alias");          // a folder inside
  ApiBlock b = block(support::text::content_hash("secret one\nsecret two"));
  b.file_path = "alias/a.rs";
  const auto inside = cb::try_reanchor_block_local(b, dir.path());
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->text, "secret one\nsecret two\n");
  b.file_path = "docs/key.rs";
  EXPECT_FALSE(cb::try_reanchor_block_local(b, dir.path()));
  const auto index = cb::build_content_hash_index(dir.path(), {"docs/key.rs"}, {2});
  EXPECT_TRUE(index.empty());
}

// What the index would place, block by block: the one window whose lines hash as stored.
std::vector<std::optional<cb::Place>> placed_by_index(const std::filesystem::path& root,
                                                     const std::set<std::string>& files,
                                                     const std::set<std::uint32_t>& widths,
                                                     const std::vector<std::string>& hashes) {
  const auto index = cb::build_content_hash_index(root, files, widths);
  std::vector<std::optional<cb::Place>> out;
  for (const auto& hash : hashes) {
    ApiBlock b;
    b.content_hash = hash;
    const auto placed = cb::try_reanchor_block_via_scan(b, root, index);
    out.push_back(placed ? std::optional(cb::Place{placed->file_path, placed->start_line, placed->end_line})
                         : std::nullopt);
  }
  return out;
}

// Finding code by its lines must place every block exactly where hashing every window
// places it: on generated files full of repeats, blank lines, stray spaces and CRLF, for
// blocks with and without their code, code that is not what the hash says, and heights the
// index does not hash.
TEST_F(HashIndex, FindingCodeByItsLinesPlacesWhatTheWindowIndexPlaces) {
  std::mt19937 random(42);
  const std::vector<std::string> words = {"a", "b", "  a", "b  ", "", "c\r", "\t", "d", "a b"};
  std::size_t placed = 0, compared = 0;
  for (int round = 0; round < 60; ++round) {
    std::set<std::string> files;
    std::vector<std::vector<std::string>> raw;  // each file's lines as written
    const int file_count = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < file_count; ++f) {
      std::vector<std::string> lines;
      const int n = static_cast<int>(random() % 14);
      std::string text;
      for (int i = 0; i < n; ++i) {
        lines.push_back(words[random() % (round % 2 == 0 ? 4 : words.size())]);
        text += lines.back() + "\n";
      }
      if (random() % 3 == 0 && !text.empty()) text.pop_back();  // no final line feed
      const std::string name = "f" + std::to_string(f) + ".rs";
      write(name, text);
      files.insert(name);
      raw.push_back(std::move(lines));
    }
    std::set<std::uint32_t> widths;
    for (int i = 0; i < 3; ++i) widths.insert(static_cast<std::uint32_t>(random() % 6));

    std::vector<std::string> hashes;
    std::vector<cb::Sought> sought;
    for (int k = 0; k < 8; ++k) {
      // A run of lines from one of the files, or from nowhere.
      const auto& lines = raw[random() % raw.size()];
      std::string code;
      const std::size_t height = 1 + random() % 5;
      const std::size_t start = lines.empty() ? 0 : random() % lines.size();
      for (std::size_t i = start; i < std::min(lines.size(), start + height); ++i) {
        code += (i > start ? "\n" : "") + lines[i];
      }
      if (random() % 5 == 0) code += "\nnowhere";
      const std::string hash = support::text::content_hash(code);
      const auto digest = cb::digest_of(hash);
      ASSERT_TRUE(digest);
      cb::Sought one{*digest, std::nullopt, static_cast<std::uint32_t>(height)};
      switch (random() % 3) {
        case 0: one.normalized = cb::normalized_if_hashes_to(code, *digest); break;
        case 1: break;  // stored without its code
        default:        // code that is not what the hash says gives no lines to look for
          EXPECT_FALSE(cb::normalized_if_hashes_to(code + "x", *digest));
      }
      hashes.push_back(hash);
      sought.push_back(std::move(one));
    }
    const auto want = placed_by_index(dir.path(), files, widths, hashes);
    const auto got = cb::find_unique_places(dir.path(), files, widths, sought);
    ASSERT_FALSE(got.stopped);
    for (std::size_t i = 0; i < want.size(); ++i) {
      ++compared;
      if (want[i]) ++placed;
      ASSERT_EQ(got.places[i], want[i]) << "round " << round << " block " << i << " code given: "
                                        << sought[i].normalized.has_value();
    }
    for (const auto& f : files) std::filesystem::remove(dir.path() / f);
  }
  EXPECT_GT(placed, compared / 10);  // the comparison is not only about code found nowhere
}

// Code that came back with its block is found in time linear in the file's length, where
// hashing every window of its height would take the length times the height; and a
// requester that left stops the scan.
TEST_F(HashIndex, CodeIsFoundInALargeFileWithoutHashingItsWindowsAndTheScanStops) {
  std::string text;
  for (int i = 0; i < 30'000; ++i) text += "    \"pkg-" + std::to_string(i) + "\": \"1.0." + std::to_string(i % 7) + "\",\n";
  write("package-lock.json", text);
  const auto code = cb::extract_content_and_hash(text, 10'001, 20'000);
  const auto digest = cb::digest_of(code.hash);
  ASSERT_TRUE(digest);
  const cb::Sought sought{*digest, cb::normalized_if_hashes_to(code.content, *digest)};
  ASSERT_TRUE(sought.normalized);

  const auto found = cb::find_unique_places(dir.path(), {"package-lock.json"}, {10'000}, {sought});
  ASSERT_FALSE(found.stopped);
  EXPECT_EQ(found.places.at(0), (cb::Place{"package-lock.json", 10'001, 20'000}));
  EXPECT_LT(found.lines, 5u * 30'000u) << "lines compared";

  // Without its code every window is hashed: asked once per start line, the requester that
  // left stops it at once. (A height the file can hash: windows of 10,000 lines are not.)
  int asked = 0;
  const auto stopped = cb::find_unique_places(dir.path(), {"package-lock.json"}, {100},
                                              {cb::Sought{*digest, std::nullopt}}, [&] { return ++asked > 1; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.places.at(0));
  EXPECT_LT(stopped.lines, 200'000u);
}

// A block known only by its hash costs lines linear in the file: one spanning a whole file
// (rewritten since, or not) is one window, not a hash from every start line to the end; a
// tall block far from the file's length is not looked for by hash in a long file.
TEST_F(HashIndex, ABlockWithoutItsCodeCostsLinesLinearInTheFile) {
  std::string text;
  for (int i = 0; i < 10'000; ++i) text += "    \"pkg-" + std::to_string(i) + "\": \"1.0." + std::to_string(i % 7) + "\",\n";
  write("package-lock.json", text);
  const auto whole = cb::extract_content_and_hash(text, 1, 10'000);
  const auto rewritten = cb::extract_content_and_hash("a rewrite\n" + text, 1, 10'000);
  const auto half = cb::extract_content_and_hash(text, 2'001, 7'000);
  const auto short_one = cb::extract_content_and_hash(text, 5'001, 5'040);
  struct Case {
    const char* what;
    std::string hash;
    std::uint32_t height;
    std::optional<cb::Place> place;
  };
  const Case cases[] = {
      {"the whole file", whole.hash, 10'000, cb::Place{"package-lock.json", 1, 10'000}},
      {"a whole file rewritten since", rewritten.hash, 10'000, std::nullopt},
      {"half the file, too costly to hash", half.hash, 5'000, std::nullopt},
      {"a short block", short_one.hash, 40, cb::Place{"package-lock.json", 5'001, 5'040}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto digest = cb::digest_of(c.hash);
    ASSERT_TRUE(digest);
    const auto found = cb::find_unique_places(dir.path(), {"package-lock.json"}, {c.height},
                                              {cb::Sought{*digest, std::nullopt, c.height}});
    EXPECT_EQ(found.places.at(0), c.place);
    EXPECT_LE(found.lines, 64u * 10'000u) << "lines hashed";
  }
}

// A block without its code is looked for among windows no taller than its own range (its
// code never has more lines); a tall block found by its code does not make every start line
// of every file hash that many lines.
TEST_F(HashIndex, ATallBlockWithCodeDoesNotRaiseTheHashingOfOneWithout) {
  std::string text;
  for (int i = 0; i < 3'000; ++i) text += "line " + std::to_string(i) + "\n";
  write("generated.txt", text);
  const auto tall = cb::extract_content_and_hash(text, 1'001, 2'000);
  const auto short_one = cb::extract_content_and_hash(text, 2'501, 2'502);
  const auto tall_digest = cb::digest_of(tall.hash);
  const auto short_digest = cb::digest_of(short_one.hash);
  ASSERT_TRUE(tall_digest && short_digest);
  const std::vector<cb::Sought> sought = {
      {*tall_digest, cb::normalized_if_hashes_to(tall.content, *tall_digest), 1'000},
      {*short_digest, std::nullopt, 2},
  };
  const auto found = cb::find_unique_places(dir.path(), {"generated.txt"}, {2, 1'000}, sought);
  EXPECT_EQ(found.places.at(0), (cb::Place{"generated.txt", 1'001, 2'000}));
  EXPECT_EQ(found.places.at(1), (cb::Place{"generated.txt", 2'501, 2'502}));
  EXPECT_LT(found.lines, 10u * 3'000u) << "lines compared or hashed";
}

// Many blocks found by their code in one long file: each is a pass over its lines, so the
// requester that left is asked between passes, not only between files.
TEST_F(HashIndex, LookingForManyCodesInOneLongFileStopsWhenTheRequesterLeaves) {
  std::string text;
  for (int i = 0; i < 70'000; ++i) text += "row " + std::to_string(i) + "\n";
  write("rows.txt", text);
  std::vector<cb::Sought> sought;
  for (int b = 0; b < 20; ++b) {
    const auto code = cb::extract_content_and_hash(text, 1 + b * 100, 3 + b * 100);
    const auto digest = cb::digest_of(code.hash);
    ASSERT_TRUE(digest);
    sought.push_back({*digest, cb::normalized_if_hashes_to(code.content, *digest), 3});
  }
  int asked = 0;
  const auto scan = cb::find_unique_places(dir.path(), {"rows.txt"}, {3}, sought, [&] { return ++asked > 1; });
  EXPECT_TRUE(scan.stopped);
  EXPECT_LT(scan.lines, 5u * 70'000u) << "lines compared";
}

}  // namespace
