// Tests of decision evolution: keyword bucketing, windows, statuses, edge replies, ids.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/inference/pipeline.hpp"
#include "quorrel/services/clustering/bucketing.hpp"
#include "quorrel/services/evolution/bucketing.hpp"
#include "quorrel/services/evolution/classifier.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services;
using clustering::bucketing::BucketItem;
using evolution::bucketing::DecisionStatus;
using evolution::bucketing::EvolutionEdge;
using Set = std::unordered_set<std::string>;
using Groups = std::vector<std::vector<std::size_t>>;

// Builds a story whose decisions all share one summary and one file list. Decision ids in these
// tests come from position: the second decision of the first story is s0:d1.
json story_with(std::size_t decisions, std::vector<std::string> files = {}) {
  json list = json::array();
  for (std::size_t i = 0; i < decisions; ++i) list.push_back({{"summary", "d"}, {"relatedFiles", files}});
  return {{"title", "t"}, {"summary", "s"}, {"decisions", list}};
}

TEST(KeywordBucketing, KeywordsDropStopWordsShortWordsAndNonAscii) {
  struct Case {
    std::string text;
    Set want;
  } cases[] = {
      {"Fixed the parser for Widget2Client", {"parser", "widget2client"}},
      {"a1 b_2 xyz", {"b_2", "xyz"}},
      {"café", {"caf"}},
      {"The THE the", {}},
      {"Parser PARSER", {"parser"}},
      {"3d _x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(clustering::bucketing::extract_keywords(c.text), c.want) << c.text;
}

TEST(KeywordBucketing, SharedKeysJoinTransitivelyAndKeywordsAttachOnlyKeyless) {
  // The index is what the groups report back, not the item's place in the argument; the second
  // check below uses 10, 11 and 12 to tell the two apart.
  auto item = [](Set files, Set keywords, std::size_t index) { return BucketItem{files, keywords, index}; };
  // Items 0 and 2 have no file in common, but item 1 shares x.md with one and y.md with the other,
  // so all three end in one group.
  EXPECT_EQ(clustering::bucketing::bucket({item({"x.md"}, {}, 0), item({"x.md", "y.md"}, {}, 1), item({"y.md"}, {}, 2),
                                           item({"z.md"}, {}, 3)}),
            (Groups{{0, 1, 2}, {3}}));
  EXPECT_EQ(clustering::bucketing::bucket({item({"f"}, {}, 10), item({"g"}, {}, 11), item({"f"}, {}, 12)}),
            (Groups{{10, 12}, {11}}));

  Set k3a = {"alpha", "beta", "gamma"};
  Set k3c = {"delta", "omega", "sigma"};
  // Shares three keywords with each keyed item, so neither has the better claim.
  Set keyless = {"alpha", "beta", "gamma", "delta", "omega", "sigma"};
  // Equal counts: the first keyed item wins.
  EXPECT_EQ(clustering::bucketing::bucket({item({"a"}, k3a, 0), item({"c"}, k3c, 1), item({}, keyless, 2)}),
            (Groups{{0, 2}, {1}}));
  // Two keyless items never join each other.
  Set shared = {"one1", "two2", "three3", "four4"};
  // Four shared keywords are more than the three that sufficed above, yet without a keyed item to
  // attach to, each stays alone.
  EXPECT_EQ(clustering::bucketing::bucket({item({}, shared, 0), item({}, shared, 1)}), (Groups{{0}, {1}}));
}

TEST(DecisionEvolution, WindowsStopAtTheFirstThatReachesTheEnd) {
  std::vector<json> stories = {story_with(100), story_with(40), story_with(20), story_with(5)};
  // 100 + 40 = 140 decisions fit in one window, 160 with the next story do not. The second window
  // starts again at story 1, so neighbours overlap, and 40 + 20 + 5 reaches the end.
  auto windows = evolution::bucketing::split_bucket_windows({0, 1, 2, 3}, stories);
  EXPECT_EQ(windows, (Groups{{0, 1}, {1, 2, 3}})) << "no further paid calls for the tail of the bucket";

  // A story too large to share a window still gets one of its own instead of being dropped.
  std::vector<json> big = {story_with(200), story_with(1)};
  EXPECT_EQ(evolution::bucketing::split_bucket_windows({0, 1}, big), (Groups{{0}, {1}}));
}

TEST(DecisionEvolution, PathsAreNormalisedBeforeBucketing) {
  // Three spellings of one path must meet in one bucket. The fourth story names the same file but
  // has no decisions, so it appears in no group.
  std::vector<json> stories = {story_with(1, {"src/a.md"}), story_with(1, {"/src/a.md/"}), story_with(1, {"src\\a.md"}),
                               story_with(0, {"src/a.md"})};
  EXPECT_EQ(evolution::bucketing::bucket_stories(stories), (Groups{{0, 1, 2}}));
}

TEST(DecisionEvolution, StatusesFollowEdgePrecedenceAndCurationKeepsShape) {
  std::vector<json> stories = {story_with(2), story_with(1), story_with(1)};
  stories[1]["commitShas"] = {"abc"};
  // s0:d0 is the earlier end of both edges. Contradiction outranks supersession whatever the edge
  // order, the later ends count as stable, and s0:d1, which no edge touches, is an orphan.
  std::vector<EvolutionEdge> edges = {{"s0:d0", "s1:d0", "contradicts", {}}, {"s0:d0", "s2:d0", "supersedes", {}}};
  auto statuses = evolution::bucketing::annotate_decisions(stories, edges);
  EXPECT_EQ(statuses["s0:d0"], DecisionStatus::Abandoned);
  EXPECT_EQ(statuses["s1:d0"], DecisionStatus::Stable);
  EXPECT_EQ(statuses["s2:d0"], DecisionStatus::Stable);
  EXPECT_EQ(statuses["s0:d1"], DecisionStatus::Orphan);

  auto curated = evolution::classifier::build_curated_stories(stories, statuses);
  // Curation writes each status into its decision as lower-case text, carries commitShas over as
  // commits, and fills in a template type where the story has none.
  EXPECT_EQ(curated[0]["decisions"][0]["_status"], "abandoned");
  EXPECT_EQ(curated[1]["commits"], json::array({"abc"}));
  EXPECT_EQ(curated[0]["templateType"], "feature");
}

TEST(DecisionEvolution, EdgeRepliesAreReadLeniently) {
  // The JSON sits in prose and a code fence, and the second edge lacks a type: that edge alone is
  // left out.
  auto edges = evolution::classifier::parse_edges_response(
      "Here you go:\n```json\n{\"edges\": [{\"earlier\": \"s0:d0\", \"later\": \"s1:d0\", \"type\": \"supersedes\", "
      "\"reason\": \"r\"}, {\"earlier\": \"s0:d0\", \"later\": \"s1:d0\"}]}\n```");
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].reason, "r");
  EXPECT_TRUE(evolution::classifier::parse_edges_response("no json here").empty());
}

TEST(DecisionEvolution, DecisionIdsAndCuratedRemapping) {
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(evolution::bucketing::parse_decision_id("s3:d0"), (P{3, 0}));
  // The last id has twenty digits, more than a 64-bit number holds; it must be refused, not
  // wrapped to some other story.
  for (const char* bad : {"x", "s:d1", "s1:d", "s1-d2", "s1:d2x", "s99999999999999999999:d0"}) {
    EXPECT_FALSE(evolution::bucketing::parse_decision_id(bad)) << bad;
  }

  json good = {{"title", "t"}, {"summary", "s"}, {"templateType", "feature"}, {"commits", {"a"}}};
  json bad = {{"title", "t"}};
  // The surviving list maps new places to old ones: place 1 now holds what was story 2.
  auto [stories, surviving] = quorrel::services::inference::pipeline::deserialize_curated({good, bad, good});
  EXPECT_EQ(stories.size(), 2u);
  EXPECT_EQ(surviving, (std::vector<std::size_t>{0, 2}));
  // s2 becomes s1 and keeps its decision number. The second edge names the dropped story 1 and the
  // third has an id that cannot be parsed, so both disappear.
  auto remapped = quorrel::services::inference::pipeline::remap_edges_to_surviving(
      {{"s2:d1", "s0:d0", "supersedes", {}}, {"s1:d0", "s2:d0", "reinforces", {}}, {"x", "s0:d0", "t", {}}}, surviving);
  ASSERT_EQ(remapped.size(), 1u);
  EXPECT_EQ(remapped[0].earlier, "s1:d1");
  EXPECT_EQ(remapped[0].later, "s0:d0");
}

}  // namespace
