// The local changes of a repository as display diffs.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/diff/diff_service.hpp"

namespace {

using nlohmann::json;
using quorrel::services::diff::DiffService;

// Path -> the file's record as JSON.
std::map<std::string, json> display(const kit::GitRepo& repo, std::uint32_t depth) {
  // A failure is recorded but does not stop the test. The helper then returns an empty map, so a
  // caller that expects files must check the size before it calls at().
  auto files = DiffService::get_diff_for_display(repo.path(), depth);
  EXPECT_TRUE(files.ok()) << (files.ok() ? "" : files.error().message());
  std::map<std::string, json> out;
  if (files.ok()) {
    // Records are keyed by path, so a path listed twice would leave only its last record; the size
    // checks below count distinct paths.
    for (const auto& f : *files) out[f.path] = json(f);
  }
  return out;
}

// Keeps the order of the hunk's lines, so a test can compare the whole sequence of add, del and
// context at once.
std::vector<std::string> types_of(const json& hunk) {
  std::vector<std::string> out;
  for (const auto& l : hunk["lines"]) out.push_back(l["type"]);
  return out;
}

class DisplayDiffTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    repo.write("a.txt", "1\n2\n3\n");
    repo.write("gone.txt", "x\ny\n");
    // The length is explicit because the literal starts with a NUL byte; without it the string
    // would be empty.
    repo.write("bin.dat", std::string("\0\1\2\3", 4));
    repo.write("crlf.txt", "a\r\nb\r\n");
    repo.write("stage.txt", "s1\n");
    repo.commit("root");
    repo.write("a.txt", "1\nTWO\n3\n");
    repo.commit("second");
  }
  kit::GitRepo repo;
};

TEST_F(DisplayDiffTest, CleanTreeAndDepthZero) {
  // With nothing changed since HEAD, depths 0 and 1 are both empty: the commits themselves are
  // counted only from depth 2 on.
  EXPECT_TRUE(display(repo, 0).empty());
  EXPECT_TRUE(display(repo, 1).empty());
  // Depth 2 shows the last commit's change.
  const auto last = display(repo, 2);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last.at("a.txt")["additions"], 1);
  EXPECT_EQ(last.at("a.txt")["deletions"], 1);
}

TEST_F(DisplayDiffTest, WorkingTreeAndHistoryMergedPerFile) {
  repo.write("a.txt", "1\nTWO\n3\nfour");  // no newline at the end
  // The edits from here cover an append, a deletion, a binary change, a CRLF change, an untracked
  // file and a file that is staged and then edited again.
  repo.remove("gone.txt");
  repo.write("bin.dat", std::string("\0\1\2\4", 4));
  repo.write("crlf.txt", "a\r\nB\r\n");
  repo.write("new/dir/f.txt", "p\nq\n");
  repo.write("stage.txt", "s2\n");
  repo.git("add", "stage.txt");
  repo.write("stage.txt", "s3\n");

  const auto one = display(repo, 1);
  // Depth 0 behaves as depth 1: both show only what differs from HEAD.
  EXPECT_EQ(display(repo, 0), one);
  // Five changed committed files plus one untracked file make six.
  ASSERT_EQ(one.size(), 6u);

  const json& a = one.at("a.txt");
  EXPECT_EQ(a["additions"], 1);
  EXPECT_EQ(a["deletions"], 0);
  ASSERT_EQ(a["hunks"].size(), 1u);
  const json& hunk = a["hunks"][0];
  EXPECT_EQ(hunk["oldStart"], 1);
  EXPECT_EQ(hunk["newLines"], 4);
  // Searching backwards from position 0 makes this a starts-with test, so text after the second @@
  // would not fail it.
  EXPECT_EQ(hunk["context"].get<std::string>().rfind("@@ -1,3 +1,4 @@", 0), 0u);
  const json four = {{"content", "four"}, {"newLineNo", 4}, {"oldLineNo", nullptr}, {"type", "add"}};
  EXPECT_NE(std::find(hunk["lines"].begin(), hunk["lines"].end(), four), hunk["lines"].end()) << hunk.dump();
  // The end-of-file marker is neither added nor removed.
  EXPECT_EQ(types_of(hunk).back(), "context");

  const json& gone = one.at("gone.txt");
  EXPECT_EQ(gone["deletions"], 2);
  for (const auto& l : gone["hunks"][0]["lines"]) {
    EXPECT_EQ(l["type"], "del");
    EXPECT_TRUE(l["newLineNo"].is_null());
  }
  // Comparing the whole record shows that a changed binary file is still listed, with zero counts,
  // no hunks and no further keys.
  EXPECT_EQ(one.at("bin.dat"), (json{{"additions", 0}, {"deletions", 0}, {"hunks", json::array()}, {"path", "bin.dat"}}));

  // This file was never added to the index, yet it is listed by its full path rather than by its
  // folder.
  const json& untracked = one.at("new/dir/f.txt");
  EXPECT_EQ(untracked["additions"], 2);
  ASSERT_EQ(untracked["hunks"].size(), 1u);
  EXPECT_EQ(types_of(untracked["hunks"][0]), (std::vector<std::string>{"add", "add"}));
  EXPECT_TRUE(untracked["hunks"][0]["lines"][0]["oldLineNo"].is_null());

  // A carriage return stays; only the line feed goes.
  bool found_cr = false;
  for (const auto& l : one.at("crlf.txt")["hunks"][0]["lines"]) found_cr |= l["content"] == "B\r";
  EXPECT_TRUE(found_cr);

  // Staged and unstaged changes together, against HEAD.
  const auto stage = one.at("stage.txt")["hunks"][0]["lines"];
  // The staged "s2" appears nowhere: the old side is HEAD's "s1" and the new side is the working
  // tree's "s3".
  EXPECT_EQ(stage, (json{{{"content", "s1"}, {"newLineNo", nullptr}, {"oldLineNo", 1}, {"type", "del"}},
                         {{"content", "s3"}, {"newLineNo", 1}, {"oldLineNo", nullptr}, {"type", "add"}}}));

  // Depth 2: the commit's hunk comes first, counts are summed.
  const auto two = display(repo, 2);
  const json& a2 = two.at("a.txt");
  ASSERT_EQ(a2["hunks"].size(), 2u);
  EXPECT_EQ(types_of(a2["hunks"][0]), (std::vector<std::string>{"context", "del", "add", "context"}));
  // The working tree's hunk is the same as at depth 1; merging does not renumber its lines.
  EXPECT_EQ(a2["hunks"][1], hunk);
  // The commit gives one addition and one deletion and the working tree one more addition, hence 2
  // and 1.
  EXPECT_EQ(a2["additions"], 2);
  EXPECT_EQ(a2["deletions"], 1);
  // Deeper than the history: the base is the root commit, whose own files are not shown.
  EXPECT_EQ(display(repo, 3), two);
  EXPECT_EQ(display(repo, 50), two);
}

// A plain folder and a repository without a commit must both come back as error results; the
// second must also carry a message.
TEST(DisplayDiffErrors, NoRepositoryOrNoHead) {
  kit::TempHome home;
  kit::TempDir plain;
  EXPECT_FALSE(DiffService::get_diff_for_display(plain.path(), 1).ok());
  kit::GitRepo empty;
  auto r = DiffService::get_diff_for_display(empty.path(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
