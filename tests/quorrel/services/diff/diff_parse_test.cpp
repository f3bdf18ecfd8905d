// Tests of diff parsing: sections per file, blocks and ranges, diff hash, cSHA form.
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/diff/sections.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/utf8.hpp"

namespace {

using quorrel::services::diff::BlockChange;
using quorrel::services::diff::BlockMap;
using quorrel::services::diff::DiffService;
using quorrel::services::diff::LineRange;

// One row drives two calls on the same diff: split_diff_by_file must give the sections and
// extract_file_metadata the blocks. A file without a hunk, such as a pure rename or a binary file,
// is listed in sections and left out of blocks.
struct SplitCase {
  const char* name;
  std::string diff;
  // path -> section text
  std::map<std::string, std::string> sections;
  // A block is {old start line, minus the lines removed, lines added}: "@@ -4,2 +4 @@" with two
  // "-" lines and one "+" line reads {4, -2, 1}.
  BlockMap blocks;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// gtest runs this body once per row of the suite instantiated below. Both checks are EXPECT, so a
// wrong section does not hide a wrong block.
TEST_P(SplitTest, SectionsAndBlocks) {
  const SplitCase& c = GetParam();
  auto sections = DiffService::split_diff_by_file(c.diff);
  // Copied into a map so that sections compare by path, whatever order the split returns them in.
  std::map<std::string, std::string> got(sections.begin(), sections.end());
  EXPECT_EQ(got, c.sections);
  EXPECT_EQ(DiffService::extract_file_metadata(c.diff), c.blocks);
}

const std::string kTwoFiles =
    "diff --git a/a.txt b/a.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/a.txt\n"
    "+++ b/a.txt\n"
    "@@ -3 +3 @@\n"
    "-old\n"
    "+new\n"
    "diff --git a/dir/b.rs b/dir/b.rs\n"
    "index 3333333..4444444 100644\n"
    "--- a/dir/b.rs\n"
    "+++ b/dir/b.rs\n"
    "@@ -10,0 +11,2 @@ fn main() {\n"
    "+    one();\n"
    "+    two();\n";

// A section runs from its "diff --git" line to the next one, without its final line feed; the
// warning before the first header belongs to none. Lines break at the line feed alone, so the CRLF
// row keeps a carriage return at its end. The row's name becomes the test's suffix, which gtest
// wants unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Diffs, SplitTest,
    ::testing::Values(
        SplitCase{"empty", "", {}, {}},
        SplitCase{"two_files_and_a_preamble",
                  "warning: something git said\n" + kTwoFiles,
                  {{"a.txt",
                    "diff --git a/a.txt b/a.txt\nindex 1111111..2222222 100644\n--- a/a.txt\n"
                    "+++ b/a.txt\n@@ -3 +3 @@\n-old\n+new"},
                   {"dir/b.rs",
                    "diff --git a/dir/b.rs b/dir/b.rs\nindex 3333333..4444444 100644\n"
                    "--- a/dir/b.rs\n+++ b/dir/b.rs\n@@ -10,0 +11,2 @@ fn main() {\n"
                    "+    one();\n+    two();"}},
                  {{"a.txt", {{3, -1, 1}}}, {"dir/b.rs", {{10, 0, 2}}}}},
        SplitCase{"crlf_line_breaks",
                  "diff --git a/w.txt b/w.txt\r\n@@ -1 +1 @@\r\n-a\r\n+b\r\n",
                  {{"w.txt", "diff --git a/w.txt b/w.txt\r\n@@ -1 +1 @@\r\n-a\r\n+b\r"}},
                  {{"w.txt", {{1, -1, 1}}}}},
        SplitCase{"name_holding_b_slash",
                  "diff --git a/x b/y b/x b/y\n--- a/x b/y\t\n+++ b/x b/y\t\n@@ -1 +1 @@\n-p\n+q\n",
                  {{"x b/y",
                    "diff --git a/x b/y b/x b/y\n--- a/x b/y\t\n+++ b/x b/y\t\n@@ -1 +1 @@\n-p\n+q"}},
                  {{"x b/y", {{1, -1, 1}}}}},
        SplitCase{"rename_takes_the_new_name",
                  "diff --git a/old.txt b/new.txt\nsimilarity index 100%\nrename from old.txt\n"
                  "rename to new.txt\n",
                  {{"new.txt",
                    "diff --git a/old.txt b/new.txt\nsimilarity index 100%\nrename from old.txt\n"
                    "rename to new.txt"}},
                  {}},
        SplitCase{"rename_of_a_name_holding_b_slash",
                  "diff --git a/m b/n b/m b/o\nsimilarity index 90%\nrename from m b/n\n"
                  "rename to m b/o\n@@ -2 +2 @@\n-s\n+t\n",
                  {{"m b/o",
                    "diff --git a/m b/n b/m b/o\nsimilarity index 90%\nrename from m b/n\n"
                    "rename to m b/o\n@@ -2 +2 @@\n-s\n+t"}},
                  {{"m b/o", {{2, -1, 1}}}}},
        SplitCase{"quoted_non_ascii_names_start_their_own_section",
                  "diff --git a/a.txt b/a.txt\n@@ -1 +1 @@\n-x\n+y\n"
                  "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n"
                  "--- \"a/caf\\303\\251.txt\"\n+++ \"b/caf\\303\\251.txt\"\n@@ -4,2 +4 @@\n-u\n-v\n+w\n",
                  {{"a.txt", "diff --git a/a.txt b/a.txt\n@@ -1 +1 @@\n-x\n+y"},
                   {"caf\xC3\xA9.txt",
                    "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n"
                    "--- \"a/caf\\303\\251.txt\"\n+++ \"b/caf\\303\\251.txt\"\n@@ -4,2 +4 @@\n-u\n-v\n+w"}},
                  {{"a.txt", {{1, -1, 1}}}, {"caf\xC3\xA9.txt", {{4, -2, 1}}}}},
        // git prints "a/u b/u b/u b/u" for a change of "u b/u" and for a rename of "u" to
        // "u b/u b/u" alike: the lines after it name the file.
        SplitCase{"one_header_line_for_a_change_and_a_rename",
                  "diff --git a/u b/u b/u b/u\nindex 587be6b..b77b4eb 100644\n--- a/u b/u\t\n+++ b/u b/u\t\n"
                  "@@ -1,0 +2 @@ x\n+y\n"
                  "diff --git a/u b/u b/u b/u\nsimilarity index 100%\nrename from u\nrename to u b/u b/u\n",
                  {{"u b/u",
                    "diff --git a/u b/u b/u b/u\nindex 587be6b..b77b4eb 100644\n--- a/u b/u\t\n+++ b/u b/u\t\n"
                    "@@ -1,0 +2 @@ x\n+y"},
                   {"u b/u b/u",
                    "diff --git a/u b/u b/u b/u\nsimilarity index 100%\nrename from u\nrename to u b/u b/u"}},
                  {{"u b/u", {{1, 0, 1}}}}},
        // Names that are not UTF-8 keep apart: they are named the way git quotes them.
        SplitCase{"names_that_are_not_utf8",
                  "diff --git \"a/latin\\351.txt\" \"b/latin\\351.txt\"\n@@ -1 +1 @@\n-a\n+b\n"
                  "diff --git a/latin\xE8.txt b/latin\xE8.txt\n@@ -2 +2 @@\n-c\n+d\n",
                  {{"\"latin\\351.txt\"",
                    "diff --git \"a/latin\\351.txt\" \"b/latin\\351.txt\"\n@@ -1 +1 @@\n-a\n+b"},
                   {"\"latin\\350.txt\"", "diff --git a/latin\xE8.txt b/latin\xE8.txt\n@@ -2 +2 @@\n-c\n+d"}},
                  {{"\"latin\\351.txt\"", {{1, -1, 1}}}, {"\"latin\\350.txt\"", {{2, -1, 1}}}}},
        SplitCase{"binary_file_has_a_section_but_no_blocks",
                  "diff --git a/img.png b/img.png\nindex 1..2 100644\nBinary files a/img.png and "
                  "b/img.png differ\n",
                  {{"img.png",
                    "diff --git a/img.png b/img.png\nindex 1..2 100644\nBinary files a/img.png and "
                    "b/img.png differ"}},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the suite name with the TEST_P above because gtest registers the
// instantiated suite as "Diffs/SplitTest". One half of this header is quoted and the other is not,
// so each half needs its own reading.
TEST(SplitTest, QuotedNewNameAfterPlainOldName) {
  // In git's quoting \303\251 are the octal bytes C3 A9 (é), \" is a quote and \t a tab; the
  // doubled backslashes are C++'s own.
  const std::string diff =
      "diff --git a/plain.txt \"b/t\\303\\251\\\"st\\tx.txt\"\nsimilarity index 100%\n"
      "rename from plain.txt\nrename to \"t\\303\\251\\\"st\\tx.txt\"\n";
  auto sections = DiffService::split_diff_by_file(diff);
  // Stops on a wrong count, since begin() of an empty result must not be read.
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections.begin()->first, "t\xC3\xA9\"st\tx.txt");
}

// The one file path a diff of one section gives, or "" when it gives another number.
std::string only_path(const std::string& diff) {
  const auto sections = DiffService::split_diff_by_file(diff);
  // EXPECT, because ASSERT returns without a value and does not compile in a function that returns
  // a string. The caller gets "" and goes on to its other rows.
  EXPECT_EQ(sections.size(), 1u);
  return sections.size() == 1 ? sections.begin()->first : std::string();
}

// A row of the two table tests below: a diff of one section and the name it must be listed under.
// The label is printed when the row fails.
struct NameCase {
  const char* label;
  std::string diff;
  std::string path;
};

// Every form of a section's first lines that git prints for one header line: the name is the
// one the lines after the header state, the header's halves only when none does.
TEST(SplitTest, TheSectionsOwnLinesNameTheFile) {
  // This line can be cut in three places: "u" to "u b/u b/u", "u b/u" to itself, or "u b/u b/u" to
  // "u". The rows share it and differ in the lines that follow.
  const std::string header = "diff --git a/u b/u b/u b/u\n";
  // A deletion has /dev/null on its +++ line, so its name comes from the --- line. The mode change
  // and the binary file have no rename, copy, --- or +++ line and fall back on the cut with equal
  // halves, "u b/u". In the last row "-rename to x" stands after the hunk header, where it is file
  // content.
  const NameCase cases[] = {
      {"a change", header + "--- a/u b/u\t\n+++ b/u b/u\t\n@@ -1 +1 @@\n-a\n+b\n", "u b/u"},
      {"a rename to the longer name", header + "similarity index 100%\nrename from u\nrename to u b/u b/u\n",
       "u b/u b/u"},
      {"a rename to the shorter name", header + "similarity index 100%\nrename from u b/u b/u\nrename to u\n", "u"},
      {"a rename with changes",
       header + "similarity index 80%\nrename from u\nrename to u b/u b/u\n--- a/u\n+++ b/u b/u b/u\t\n@@ -1 +1 @@\n-a\n+b\n",
       "u b/u b/u"},
      {"a copy", header + "similarity index 100%\ncopy from u\ncopy to u b/u b/u\n", "u b/u b/u"},
      {"a deletion", header + "deleted file mode 100644\n--- a/u b/u\t\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n", "u b/u"},
      {"a new file", header + "new file mode 100644\n--- /dev/null\n+++ b/u b/u\t\n@@ -0,0 +1 @@\n+a\n", "u b/u"},
      {"a mode change", header + "old mode 100644\nnew mode 100755\n", "u b/u"},
      {"a binary file", header + "index 1..2 100644\nBinary files a/u b/u and b/u b/u differ\n", "u b/u"},
      {"a content line that reads like a rename line",
       header + "--- a/u b/u\t\n+++ b/u b/u\t\n@@ -1 +1 @@\n-rename to x\n+copy to y\n", "u b/u"},
  };
  for (const auto& c : cases) EXPECT_EQ(only_path(c.diff), c.path) << c.label;
}

// A name is carried as it is when it is UTF-8, and the way git quotes it otherwise; a UTF-8
// name that itself reads as a quoted name is quoted too, so two files never share a name.
TEST(SplitTest, FilePathsAreOneToOne) {
  // The leading line feed ends the header line that the rows put before it.
  const std::string hunk = "\n@@ -1 +1 @@\n-a\n+b\n";
  // Octal \351 is the byte E9. In the row that reads as a quoted name, the quotes and the
  // backslash are characters of the name itself; listed bare, it would equal the Latin-1 file's
  // listed name, so it gets a second layer of quotes. The last row's name opens with a quote but
  // does not close it, so it cannot be taken for a quoted name and stays bare.
  const NameCase cases[] = {
      {"plain", "diff --git a/caf\xC3\xA9.txt b/caf\xC3\xA9.txt" + hunk, "caf\xC3\xA9.txt"},
      {"quoted UTF-8", "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"" + hunk, "caf\xC3\xA9.txt"},
      {"Latin-1, quoted by git", "diff --git \"a/latin\\351.txt\" \"b/latin\\351.txt\"" + hunk, "\"latin\\351.txt\""},
      {"Latin-1, as git prints it without quoting", "diff --git a/latin\xE9.txt b/latin\xE9.txt" + hunk,
       "\"latin\\351.txt\""},
      {"a byte cut from its character, a tab and a quote", "diff --git \"a/x\\303\\t\\\"\" \"b/x\\303\\t\\\"\"" + hunk,
       "\"x\\303\\t\\\"\""},
      {"UTF-8 that reads as a quoted name",
       "diff --git \"a/\\\"latin\\\\351.txt\\\"\" \"b/\\\"latin\\\\351.txt\\\"\"" + hunk,
       "\"\\\"latin\\\\351.txt\\\"\""},
      {"UTF-8 in quotes that do not quote", "diff --git \"a/\\\"x\" \"b/\\\"x\"" + hunk, "\"x"},
  };
  for (const auto& c : cases) EXPECT_EQ(only_path(c.diff), c.path) << c.label;
}

// Against random names of the bytes that matter (quotes, backslashes, escapes' letters and
// digits, control bytes, parts of UTF-8 sequences and stray high bytes): every listed name is
// UTF-8, and reading a quoted one back gives the name, so no two names share one.
TEST(SplitTest, EveryNameReadsBackFromItsFilePath) {
  namespace sections = quorrel::services::diff::sections;
  // A backslash before t, 3 or 7 can start an escape. C3 A9 and E2 82 AC are whole characters, but
  // their bytes are drawn one at a time, so broken sequences come up as well as complete ones.
  const std::string alphabet = "\"\\ab/t3 7\t\n\x01\x7f\xC3\xA9\xE9\xFF\xE2\x82\xAC";
  // The seed is fixed and % is used in place of a distribution: the standard fixes the output of
  // mt19937 but not that of its distributions, so the names are the same on every platform.
  std::mt19937 random(78);
  for (int round = 0; round < 20000; ++round) {
    std::string raw;
    const int length = 1 + static_cast<int>(random() % 8);
    // A quote is put at either end one time in four, as the alphabet alone would seldom give a
    // name that both starts and ends with one.
    if (random() % 4 == 0) raw += '"';
    for (int i = 0; i < length; ++i) raw += alphabet[random() % alphabet.size()];
    if (random() % 4 == 0) raw += '"';
    const std::string listed = sections::file_path_name(raw);
    ASSERT_TRUE(support::utf8::is_valid(listed)) << testing::PrintToString(raw);
    // A name listed unchanged stands for itself; a changed one has to come back through
    // unquote_field, whose empty result would fail the comparison below.
    const auto back = listed == raw ? std::optional<std::string>(raw) : sections::unquote_field(listed);
    ASSERT_EQ(back, std::optional<std::string>(raw)) << testing::PrintToString(listed);
    // A name listed as it is never reads as a quoted one.
    if (listed == raw && !raw.empty() && raw.front() == '"') {
      EXPECT_FALSE(sections::unquote_field(raw).has_value()) << testing::PrintToString(raw);
    }
  }
}

// Against git itself, with names made of what trips a reader (" b/", quotes, backslashes,
// tabs, line feeds, stray high bytes, UTF-8): for changes, additions, deletions and renames,
// with and without git quoting non-ASCII, the sections and the archive name exactly the files
// git lists with -z, each under its one listed name.
TEST(SplitTest, SectionsNameTheFilesGitLists) {
  namespace sections = quorrel::services::diff::sections;
  // Parts are joined with "/", so a part ending in " b" gives " b/", the text that separates the
  // halves of a header. "\xE9" is one raw byte, while "\\351" is four plain characters that look
  // like its escape.
  const std::vector<std::string> pieces = {"u", "b", " ", " b", "\"", "\\", "\t", "\n", "\xE9", "\xC3\xA9", "\\351"};
  // The archive is not decrypted in this test, so the inputs of the key do not matter.
  const auto key = quorrel::services::storage::encryption::EncryptionService::derive_repository_key("c0", "h:t/a");
  std::mt19937 random(81);
  for (int round = 0; round < 12; ++round) {
    // Names whose folders are never another name.
    std::vector<std::string> names;
    std::set<std::string> folders;
    // A path cannot be both a file and a folder in one tree. With "u/b" taken, "u" is refused
    // because it is a folder; with "u" taken, "u/b" is refused because its first part is a file.
    const auto clashes = [&](const std::string& name) {
      if (folders.count(name) != 0) return true;
      for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        if (std::find(names.begin(), names.end(), name.substr(0, at)) != names.end()) return true;
      }
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    // The first six of the eight names are committed and the last two are kept as rename targets,
    // which is why the loops below stop at i + 2 < names.size().
    while (names.size() < 8) {
      std::string name;
      const int parts = 1 + static_cast<int>(random() % 3);
      for (int p = 0; p < parts; ++p) {
        if (p > 0) name += '/';
        const int count = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i) name += pieces[random() % pieces.size()];
      }
      bool usable = name.find("/ /") == std::string::npos;
      for (const auto& part : {std::string("."), std::string("..")}) usable = usable && name != part;
      if (!usable || clashes(name)) continue;
      for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        folders.insert(name.substr(0, at));
      }
      names.push_back(name);
    }
    kit::GitRepo repo;
    // With "false" git prints high bytes as they are instead of as octal escapes, so the parser
    // can meet both spellings.
    repo.git("config", "core.quotePath", random() % 2 == 0 ? "true" : "false");
    // The file's number is in every line, so two files share no line and git pairs a rename with
    // its own source. One line added to twelve stays far above git's default similarity limit of
    // 50%.
    const auto content = [](std::size_t i) {
      std::string text;
      for (int line = 0; line < 12; ++line) text += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
      return text;
    };
    for (std::size_t i = 0; i + 2 < names.size(); ++i) repo.write(names[i], content(i));
    const std::string base = repo.commit("base");
    // 0 changed, 1 deleted, 2 renamed to a name not yet used (changed a little or not), 3 kept.
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
      switch (random() % 4) {
        case 0: repo.write(names[i], content(i) + "more\n"); break;
        case 1: repo.remove(names[i]); break;
        case 2: {
          const std::size_t to = names.size() - 1 - (random() % 2);
          // Checked before the removal: if an earlier rename took the target, this file stays as
          // it was, where going on would overwrite the other one.
          if (std::filesystem::exists(repo.path() / names[to])) break;
          repo.remove(names[i]);
          repo.write(names[to], random() % 2 == 0 ? content(i) : content(i) + "moved\n");
          break;
        }
        default: break;
      }
    }
    // A diff against a commit leaves out untracked files; without this a rename's new name would
    // be missing and its old name would look deleted.
    repo.git("add", "-A");
    // The prefixes are spelled out because a user's git settings can change or drop them.
    const std::string diff = repo.git("diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", "--no-ext-diff",
                                      "--src-prefix=a/", "--dst-prefix=b/", base, "--") + "\n";
    // git's own list: a status, then one name, or two for a rename or copy.
    const std::string listed = repo.git("diff", "--name-status", "-z", base, "--");
    std::set<std::string> expected;
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < listed.size();) {
      // "M\0a\0" gives the fields "M" and "a". min() covers a last field without a NUL: it takes
      // the rest, and the position then passes the end of the text.
      const std::size_t end = std::min(listed.find('\0', at), listed.size());
      fields.push_back(listed.substr(at, end - at));
      at = end + 1;
    }
    for (std::size_t i = 0; i < fields.size();) {
      const bool two = fields[i][0] == 'R' || fields[i][0] == 'C';
      // For the fields M, a, R100, b, c the names taken are those at 1 and 4: "a", and the
      // rename's new name "c".
      const std::size_t at = i + (two ? 2 : 1);
      ASSERT_LT(at, fields.size());
      expected.insert(sections::file_path_name(fields[at]));
      i = at + 1;
    }
    const auto split = DiffService::split_diff_by_file(diff);
    std::set<std::string> got;
    for (const auto& [path, text] : split) got.insert(path);
    EXPECT_EQ(got, expected) << testing::PrintToString(diff);
    kit::TempDir dir;
    // The returned hashes are keyed by listed path, so they tell which files were archived without
    // opening the archive.
    auto hashes = DiffService::create_per_file_encrypted_zip(diff, key, dir.path() / "a.zip", nullptr, nullptr);
    ASSERT_TRUE(hashes.ok()) << hashes.error().message();
    std::set<std::string> archived;
    for (const auto& [path, hash] : *hashes) archived.insert(path);
    EXPECT_EQ(archived, expected) << testing::PrintToString(diff);
  }
}

// The blocks that parse_diff_file returns, not the expected ones, go on to
// block_changes_to_line_ranges, so ranges covers the two calls together.
struct BlockCase {
  const char* name;
  std::string section;
  std::vector<BlockChange> blocks;
  std::vector<LineRange> ranges;
};

class BlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockTest, BlocksAndRanges) {
  const BlockCase& c = GetParam();
  const auto blocks = DiffService::parse_diff_file(c.section);
  EXPECT_EQ(blocks, c.blocks);
  EXPECT_EQ(DiffService::block_changes_to_line_ranges(blocks), c.ranges);
}

// A range covers the added lines from the block's start, or one line if none were added: {10, -2,
// 3} gives 10 to 12 and {7, -3, 0} gives 7 to 7. After the backslash line the next block starts at
// 7, which is 4 plus the two removed lines plus that line. "---x" after a hunk header is the
// removed line "--x", not a file header. An old start too large to hold becomes 0 and its block is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Hunks, BlockTest,
    ::testing::Values(
        BlockCase{"empty", "", {}, {}},
        BlockCase{"pure_deletion", "diff --git a/f b/f\n@@ -7,3 +6,0 @@\n-a\n-b\n-c", {{7, -3, 0}}, {{7, 7}}},
        BlockCase{"insertion_after_line", "@@ -10,0 +11,2 @@\n+a\n+b", {{10, 0, 2}}, {{10, 11}}},
        BlockCase{"replacement", "@@ -10,2 +10,3 @@\n-a\n-b\n+c\n+d\n+e", {{10, -2, 3}}, {{10, 12}}},
        BlockCase{"backslash_line_splits_a_block",
                  "@@ -4,2 +4,2 @@\n-a\n-b\n\\ No newline at end of file\n+c\n+d",
                  {{4, -2, 0}, {7, 0, 2}},
                  {{4, 4}, {7, 8}}},
        BlockCase{"header_lines_before_the_hunk_are_skipped",
                  "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n---x\n+++y",
                  {{1, -1, 1}},
                  {{1, 1}}},
        BlockCase{"two_hunks", "@@ -1 +1 @@\n-a\n+b\n@@ -20,0 +21 @@\n+c", {{1, -1, 1}, {20, 0, 1}},
                  {{1, 1}, {20, 20}}},
        BlockCase{"old_start_beyond_32_bits", "@@ -99999999999 +1 @@\n+a", {{0, 0, 1}}, {{0, 0}}},
        BlockCase{"hunk_header_that_does_not_match_is_ignored", "@@ nonsense @@\n+a", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiffHashTest, Sha256OfTheTextAsIs) {
  EXPECT_EQ(DiffService::compute_diff_hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The final line feed counts, so two texts must end alike for their hashes to be comparable.
  EXPECT_NE(DiffService::compute_diff_hash("a\n"), DiffService::compute_diff_hash("a"));
}

TEST(CshaTest, OnlyFortyOrSixtyFourHexDigits) {
  using quorrel::services::diff::is_valid_csha;
  EXPECT_TRUE(is_valid_csha(std::string(40, 'a')));
  // Upper-case digits pass as well, and 64 digits is the length of a SHA-256 object id.
  EXPECT_TRUE(is_valid_csha(std::string(64, 'F')));
  // The last value is 40 characters long, so a check of the length alone would pass it. git could
  // read a value that starts with "-" as an option, and "HEAD" can move from one commit to
  // another.
  for (const std::string& bad : {std::string(), std::string("--output=x"), std::string(39, 'a'),
                                std::string(41, 'a'), std::string(40, 'g'), std::string("HEAD"),
                                "-" + std::string(39, 'a')}) {
    EXPECT_FALSE(is_valid_csha(bad)) << bad;
  }
}

}  // namespace
