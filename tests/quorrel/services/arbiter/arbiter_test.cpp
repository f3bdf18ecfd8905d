// The arbiter's pure parts: reading the judge's and the verifier's answers, matching merged
// regions to the overlapping ranges, and splicing them into a file's text.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_dir.hpp"
#include "quorrel/services/arbiter/apply.hpp"
#include "quorrel/services/arbiter/judge.hpp"
#include "quorrel/services/arbiter/service.hpp"

namespace {

using nlohmann::json;
namespace arb = quorrel::services::arbiter;
using arb::types::Classification;
using arb::types::Confidence;
using arb::types::MergedRegion;

// Checks the steps from a judge's JSON answer to a changed file, each by direct calls without a
// fixture. An answer is parsed into a verdict, its merged regions are matched against the
// overlapping ranges, and regions are spliced into text; parsing of the verifier's answer, labels
// and path confinement are tested beside them. Doubtful input gives the cautious result: no value,
// low confidence or not clean. Only the path test touches the disk.
TEST(ArbiterJudgeAnswer, ParsesClassificationConfidenceRisksAndRegions) {
  // The classification is required and matched with case; without a valid one there is no verdict
  // at all.
  EXPECT_FALSE(arb::judge::parse_verdict({{"classification", "Compatible"}}));
  EXPECT_FALSE(arb::judge::parse_verdict({{"confidence", "high"}}));

  auto v = arb::judge::parse_verdict({{"classification", "auto_resolvable"},
                                      {"confidence", "high"},
                                      {"riskPerf", "true"},
                                      {"reason", "  "},
                                      {"mergedRegions",
                                       {{{"startLine", 3}, {"endLine", 4}, {"mergedCode", " x\n"}},
                                        {{"startLine", 10.5}, {"endLine", 11}, {"mergedCode", "y"}},
                                        {{"startLine", 1}, {"endLine", 2}, {"mergedCode", " \n "}},
                                        // Outside the 32-bit range: dropped, never cut to a small line.
                                        {{"startLine", 4294967301LL}, {"endLine", 4294967302LL}, {"mergedCode", "z"}},
                                        {{"startLine", -2}, {"endLine", 7}, {"mergedCode", "w"}}}}});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->classification, Classification::auto_resolvable);
  EXPECT_EQ(v->confidence, Confidence::high);
  EXPECT_FALSE(v->risk_perf);
  EXPECT_FALSE(v->reason);
  ASSERT_EQ(v->merged_regions.size(), 2u);
  EXPECT_EQ(v->merged_regions[0].merged_code, " x\n");
  EXPECT_EQ(v->merged_regions[1].start_line, -2);

  auto compatible = arb::judge::parse_verdict({{"classification", "compatible"}});
  ASSERT_TRUE(compatible);
  // A missing confidence counts as the lowest.
  EXPECT_EQ(compatible->confidence, Confidence::low);
}

TEST(ArbiterJudgeAnswer, VerifyAnswersAndLabels) {
  EXPECT_TRUE(arb::verify::parse_verify({{"clean", true}}).clean);
  // Only the boolean true means clean; the text "true" or a missing member does not.
  EXPECT_FALSE(arb::verify::parse_verify({{"clean", "true"}}).clean);
  auto blank = arb::verify::parse_verify({{"issue", "   "}});
  EXPECT_FALSE(blank.clean);
  EXPECT_FALSE(blank.issue);
  // A blank issue is dropped, but one with content keeps its outer spaces.
  EXPECT_EQ(arb::verify::parse_verify({{"clean", false}, {"issue", " loses the null check "}}).issue,
            " loses the null check ");

  EXPECT_EQ(arb::judge::range_label({}), "(whole file)");
  // A range is labelled by its first and last line, so 5, 7, 9 reads as 5-9. No ranges at all
  // means the whole file, while an empty range among others shows as a question mark.
  EXPECT_EQ(arb::judge::range_label({{12}, {30, 30}, {5, 7, 9}, {}}), "[12], [30-30], [5-9], [?]");
  // Region labels shorten 30-30 to 30, which neither the range labels nor the verify prompt do.
  EXPECT_EQ(arb::regions_label({{10, 14, "a"}, {30, 30, "b"}}), "10-14, 30");
  EXPECT_NE(arb::verify::build_verify_prompt("a.rs", "F", "M", 7, 7).find("replacing lines 7-7 of `a.rs`"),
            std::string::npos);
}

TEST(ArbiterRegions, DraftableOnlyWhenRegionsCoverTheRangesOneToOne) {
  // A region matches a range when its start and end equal the first and last line, so `{20}` needs
  // 20-20 and 10-13 fails against 10-12.
  const std::vector<std::vector<std::int32_t>> ranges = {{10, 12}, {20}};
  struct Case {
    std::vector<MergedRegion> regions;
    bool draftable;
  } cases[] = {
      {{{20, 20, "b"}, {10, 12, "a"}}, true},
      {{{10, 12, "a"}}, false},
      {{{10, 13, "a"}, {20, 20, "b"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto got = arb::apply::draftable_regions(c.regions, ranges);
    EXPECT_EQ(got.has_value(), c.draftable);
    if (got) {
      EXPECT_EQ(got->front().start_line, 10);
    }
  }
  EXPECT_TRUE(arb::apply::draftable_regions({{5, 9, "x"}}, {{5, 6, 9}}));
  EXPECT_FALSE(arb::apply::draftable_regions({{5, 9, "x"}}, {}));
  // One empty range rules out the whole set, even though the other range is matched.
  EXPECT_FALSE(arb::apply::draftable_regions({{5, 9, "x"}}, {{5, 9}, {}}));
}

TEST(ArbiterRegions, SpliceTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MergedRegion> regions;
    std::optional<std::string> out;
  } cases[] = {
      {"two regions", "a\nb\nc\nd\ne\n", {{5, 5, "Y\nZ"}, {2, 3, "X"}}, "a\nX\nd\nY\nZ\n"},
      {"crlf kept", "a\r\nb\r\nc\r\n", {{2, 2, "B"}}, "a\r\nB\r\nc\r\n"},
      // Untouched lines keep their own endings; merged lines take the first line's.
      {"mixed endings kept line by line", "a\r\nb\nc\r\nd\n", {{3, 3, "C"}}, "a\r\nb\nC\r\nd\n"},
      {"mixed endings, no final newline", "a\nb\r\nc", {{1, 1, "A\r\nA2"}}, "A\nA2\nb\r\nc"},
      {"appended after a last line without ending", "a\r\nb", {{9, 9, "z"}}, "a\r\nb\r\nz"},
      {"no final newline", "a\nb", {{2, 2, "B"}}, "a\nB"},
      {"start past the end appends", "a\nb\n", {{9, 9, "z"}}, "a\nb\nz\n"},
      {"end past the end replaces to the last line", "a\nb\nc\n", {{2, 9, "z"}}, "a\nz\n"},
      {"end before start inserts", "a\nb\nc\n", {{2, 1, "z"}}, "a\nz\nb\nc\n"},
      {"adjacent", "1\n2\n3\n4\n5\n6\n7\n", {{3, 5, "x"}, {6, 7, "y"}}, "1\n2\nx\ny\n"},
      {"overlapping", "1\n2\n3\n4\n5\n6\n7\n", {{3, 5, "x"}, {5, 7, "y"}}, std::nullopt},
      {"none", "a\n", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(arb::apply::splice_regions(c.text, c.regions), c.out) << c.name;
}

TEST(ArbiterPaths, FilesStayInsideTheWorktree) {
  kit::TempDir dir{"arbiter-root"};
  kit::TempDir outside{"arbiter-outside"};
  const auto root = dir.path() / "wt";
  std::filesystem::create_directories(root / "src");
  // One link leads out of the root and the other stays inside it, so links are judged by their
  // target and not refused as such.
  std::filesystem::create_symlink(outside.path(), root / "escape");
  std::filesystem::create_symlink(root / "src", root / "inner");

  EXPECT_TRUE(arb::confined_file(root, "src/a.rs"));
  // `src/a.rs` does not exist; `weakly_canonical` resolves the part that does and keeps the rest.
  // The returned path has its links resolved, hence `src` and not `inner`.
  EXPECT_EQ(*arb::confined_file(root, "inner/a.rs"), std::filesystem::weakly_canonical(root / "src/a.rs"));
  // `src/../../x` leaves the root only after its dots are worked out, and `escape/a.rs` only after
  // the link is followed. The last two name the root itself, not a file in it.
  for (const char* bad : {"/etc/passwd", "../x", "src/../../x", "escape/a.rs", "", "."}) {
    EXPECT_FALSE(arb::confined_file(root, bad)) << bad;
  }
  // Duplicates go and the order of first appearance stays: b, a, b gives b, a, unsorted.
  EXPECT_EQ(arb::dedup_files({{"p", "b", {}}, {"q", "a", {}}, {"r", "b", {}}}), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
