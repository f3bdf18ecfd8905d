// Tests of inference records, checkpoint files, commit batching and the run estimate.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/full_disk.hpp"
#include "kit/log_capture.hpp"
#include "kit/sync_log.hpp"
#include "kit/temp_dir.hpp"
#include "quorrel/services/inference/checkpoint.hpp"
#include "quorrel/services/inference/grouping.hpp"
#include "quorrel/services/inference/types.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::inference;
using types::CommitData;
using types::FileChange;

// Uses one string for both sha fields and gives every path the same change counts; fields not set
// here keep their defaults, so tests overwrite what they need.
CommitData commit(std::string sha, std::optional<std::uint32_t> pr, std::vector<std::string> paths) {
  CommitData c;
  c.sha = sha;
  c.short_sha = sha;
  c.pr_number = pr;
  for (auto& p : paths) c.files_changed.push_back({p, 1, 0, "M"});
  return c;
}

// The limit counts bytes and includes the three dots: 1000 bytes pass unchanged, while 1001 become
// 997 plus the dots. Stepping back over a split character can make the result shorter than the
// limit, 999 bytes in the third case.
TEST(InferenceRecords, TextCutKeepsCharactersWhole) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {std::string(1000, 'a'), 1000, std::string(1000, 'a')},
      {std::string(1001, 'a'), 1000, std::string(997, 'a') + "..."},
      // "é" is two bytes; byte 997 falls inside it, so the cut steps back before it.
      {std::string(996, 'a') + "\xC3\xA9" + "zzz", 1000, std::string(996, 'a') + "..."},
      {"abcdef", 5, "ab..."},
  };
  for (const auto& c : cases) EXPECT_EQ(types::cut_text(c.text, c.limit), c.want) << c.limit;
}

TEST(InferenceRecords, CommitWritesOnlyPresentMembersAndReadsBack) {
  CommitData plain = commit("abc", std::nullopt, {"bin.png"});
  plain.files_changed[0] = {"bin.png", 0, 0, "M"};
  auto written = types::to_json(plain);
  std::vector<std::string> keys;
  // The keys come out in writing order, not alphabetically, so the order of members in the output
  // is part of what is checked.
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sha", "short_sha", "author_name", "date", "subject", "body",
                                            "files_changed", "is_revert"}));
  // Going through text and a plain `json`, which sorts its keys, shows that reading doesn't depend
  // on member order.
  auto back = types::commit_from_json(json::parse(written.dump()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, plain);

  CommitData rich = plain;
  rich.pr_number = 12;
  // An empty but present body has to survive the round trip as present; writing by emptiness would
  // turn it into an absent one and break the equality below.
  rich.pr_body = "";
  rich.pr_comments = {"looks good"};
  rich.diff = "patch";
  rich.issue_discussions.push_back({7, "Title", "open", {"design"}, "body", {"a", "b"}, 3});
  auto rich_json = types::to_json(rich);
  EXPECT_TRUE(rich_json.contains("pr_body")) << "presence, not emptiness, decides";
  auto rich_back = types::commit_from_json(json::parse(rich_json.dump()));
  ASSERT_TRUE(rich_back.ok()) << rich_back.error().message();
  EXPECT_EQ(*rich_back, rich);

  // Optional members may be absent, but `files_changed` is required even when a commit has no
  // files; the reader reports it by name instead of assuming an empty list.
  json missing = json::parse(written.dump());
  missing.erase("files_changed");
  auto fail = types::commit_from_json(missing);
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message(), "missing field `files_changed`");
}

TEST(InferenceRecords, StoryReadsCommitsAliasAndWritesSortedWithoutEmptyLists) {
  // The input names the list `commits`, while the writer uses `commitShas`, so a story read under
  // the alias is written back under the other name.
  json value = {{"title", "T"}, {"summary", "S"}, {"templateType", "feature"}, {"commits", {"a1", "b2"}}};
  auto story = types::story_from_json(value);
  ASSERT_TRUE(story.ok()) << story.error().message();
  EXPECT_EQ(story->commit_shas, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(types::story_to_json(*story).dump(),
            R"({"commitShas":["a1","b2"],"summary":"S","templateType":"feature","title":"T"})");

  // The empty fourth text and the two empty lists are left out of the written decision, just as
  // empty lists are left out of the story itself.
  story->decisions.push_back({"fork", "sum", "why", "", {}, {}});
  EXPECT_EQ(types::story_to_json(*story)["decisions"].dump(), R"([{"rationale":"why","summary":"sum","type":"fork"}])");

  json bad_lesson = value;
  // `json::array` is spelled out so that the single lesson stays wrapped in a list; a bare brace
  // list could be taken for an object.
  bad_lesson["lessons"] = json::array({{{"title", "x"}, {"symptom", "y"}}});
  EXPECT_FALSE(types::story_from_json(bad_lesson).ok()) << "a lesson without a solution fails the story";

  // `value_hint` may be missing and reads as empty text, whereas the second call fails because
  // `templateType` has no default.
  auto groups = types::read_groups_text(R"([{"title":"a","summary":"b","templateType":"feature","commits":["x"]}])");
  ASSERT_TRUE(groups.ok()) << groups.error().message();
  EXPECT_EQ((*groups)[0].value_hint, "");
  EXPECT_FALSE(types::read_groups_text(R"([{"title":"a","summary":"b","commits":["x"]}])").ok());
}

TEST(InferenceRecords, OptionsDefaultsNullsAndRangeCheck) {
  // Null counts as absent for the optional `origin` and `commitRange`, and the unknown member `x`
  // is ignored. A `force` of null is refused below: a member with a default may be left out, but
  // not set to null.
  auto read = types::read_run_request(json{{"repoPath", "/r"}, {"origin", nullptr}, {"commitRange", nullptr}, {"x", 1}},
                                      "RunInferenceRequest");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->second.model, "claude-sonnet-4-20250514");
  EXPECT_FALSE(read->second.commit_range);

  EXPECT_FALSE(types::read_run_request(json{{"repoPath", "/r"}, {"force", nullptr}}, "RunInferenceRequest").ok());
  auto missing = types::read_run_request(json::object(), "RunInferenceRequest");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `repoPath`");
  // A request that isn't an object at all gets a different error, which carries the type name
  // passed as the second argument.
  auto wrong = types::read_run_request(nullptr, "RunInferenceRequest");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("struct RunInferenceRequest"), std::string::npos);

  // A commit count of 0 means that no count was given, so it can stand beside a range; 5 together
  // with a range is refused. An empty range is an error, unlike an absent one, and a leading dash
  // is refused because the text could be read as a command-line flag.
  struct Case {
    std::uint32_t commits;
    std::optional<std::string> range;
    std::string error;
  } cases[] = {
      {5, "a..b", "infer_history: `commits` and `commit_range` are mutually exclusive — set only one"},
      {0, "", "infer_history: commit_range must not be empty"},
      {0, "--output=/tmp/x", "infer_history: commit_range must not start with '-' (flag injection guard)"},
      {0, "a..b", ""},
      {5, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    types::InferenceConfig config;
    config.commits = c.commits;
    config.commit_range = c.range;
    auto st = types::check_range(config);
    // An empty expected error stands for success, so one comparison covers both outcomes and the
    // exact wording.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
  }
}

// Each test gets its own directory, so no checkpoint carries over from one test to another.
class CheckpointTest : public ::testing::Test {
 protected:
  kit::TempDir dir;
  std::filesystem::path base() const { return dir.path() / "abc.json"; }
};

TEST_F(CheckpointTest, StoryFileSkipsCorruptLinesAndMatchesCommitsInAnyOrder) {
  checkpoint::InferenceCheckpoint ckpt(base());
  // The checkpoint's extension replaces that of the base path, and is simply added when the base
  // has none.
  EXPECT_EQ(ckpt.path(), dir.path() / "abc.ckpt");
  EXPECT_EQ(checkpoint::EvolutionCheckpoint(dir.path() / "abc").path(), dir.path() / "abc.evolve.ckpt");

  // No file exists yet; loading then succeeds with nothing in it, so a first run needs no special
  // case.
  auto empty = ckpt.load();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->stories.empty());

  ASSERT_TRUE(ckpt.append({"b", "a"}, json{{"n", 1}}).ok());
  {
    std::ofstream out(ckpt.path(), std::ios::app);
    out << "\nnot json\n";
  }
  ASSERT_TRUE(ckpt.append({"b", "a"}, json{{"n", 2}}).ok());
  kit::LogCapture logs;
  auto loaded = ckpt.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Both appends name the same commits, so `stories` keeps two entries while `done` holds one key.
  // The key ignores order, but needs the whole set: `a` alone doesn't match.
  EXPECT_EQ(loaded->stories.size(), 2u);
  EXPECT_EQ(loaded->done.size(), 1u);
  EXPECT_TRUE(checkpoint::InferenceCheckpoint::is_done(*loaded, {"a", "b"}));
  EXPECT_FALSE(checkpoint::InferenceCheckpoint::is_done(*loaded, {"a"}));
  auto warnings = logs.matching("Skipping corrupt checkpoint line 3");
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(CheckpointTest, RecordCutByACrashDoesNotTakeTheNextRecordWithIt) {
  checkpoint::InferenceCheckpoint ckpt(base());
  ASSERT_TRUE(ckpt.append({"a"}, json{{"n", 1}}).ok());
  {
    std::ofstream out(ckpt.path(), std::ios::app);
    // The text has no line end. The next append has to start a fresh line first; otherwise its
    // record would be glued to this fragment and both would be lost on loading.
    out << R"({"commits":["b"],"story":{"n")";  // the crash
  }
  ASSERT_TRUE(ckpt.append({"c"}, json{{"n", 3}}).ok());
  auto loaded = ckpt.load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->stories.size(), 2u);
  EXPECT_EQ(loaded->stories[1], (json{{"n", 3}}));

  checkpoint::EvolutionCheckpoint evolve(base());
  {
    std::ofstream out(evolve.path());
    out << R"({"bucket":0,"edg)";
  }
  ASSERT_TRUE(evolve.append(1, {json{{"earlier", "s0:d0"}}}).ok());
  auto edges = evolve.load();
  ASSERT_TRUE(edges.ok());
  // Bucket 0 isn't reported as done because its line was cut, so its edges are not mistaken for
  // complete ones.
  EXPECT_EQ(edges->buckets, (std::set<std::uint64_t>{1}));
  EXPECT_EQ(edges->edges.size(), 1u);
}

// Each analysed story costs a model call: its line is on the disk before the append returns.
// An append the disk has no room for leaves the file as it was, and the next one lands whole.
TEST_F(CheckpointTest, AStoryLineIsOnTheDiskWholeOrNotAtAll) {
  kit::FullDisk disk;
  checkpoint::InferenceCheckpoint ckpt(base(), disk);
  {
    kit::SyncLog syncs;
    ASSERT_TRUE(ckpt.append({"a"}, json{{"n", 1}}).ok());
    // The first append creates the file, so the folder is synced as well: without that, a crash
    // could lose the new name even though the content was synced.
    EXPECT_EQ(syncs.steps(dir.path()), (std::vector<std::string>{"file abc.ckpt", "folder ."}));
  }
  const auto length = std::filesystem::file_size(ckpt.path());
  // Ten bytes are fewer than the record needs, so the append fails partway. The file must be back
  // at its earlier length, or a fragment would remain for the next load to trip over.
  disk.set_room(10);
  auto failed = ckpt.append({"b"}, json{{"n", 2}});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("No space left on device"), std::string::npos) << failed.error().message();
  EXPECT_EQ(std::filesystem::file_size(ckpt.path()), length);

  disk.set_room(kit::FullDisk::kUnlimited);
  {
    kit::SyncLog syncs;
    ASSERT_TRUE(ckpt.append({"c"}, json{{"n", 3}}).ok());
    // The file's name is already in the folder, so syncing the file is enough this time.
    EXPECT_EQ(syncs.steps(dir.path()), (std::vector<std::string>{"file abc.ckpt"}));
  }
  kit::LogCapture logs;
  auto loaded = ckpt.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->stories, (std::vector<json>{{{"n", 1}}, {{"n", 3}}}));
  // No warning means that the failed append left no trace, not merely one that loading skips.
  EXPECT_TRUE(logs.matching("Skipping corrupt").empty());
}

// A crash during an append can cut a title inside a character: that line is skipped with a
// warning like any damaged line, and the stories around it stay paid for.
TEST_F(CheckpointTest, LineCutInsideACharacterIsSkippedAndTheOthersLoad) {
  checkpoint::InferenceCheckpoint ckpt(base());
  ASSERT_TRUE(ckpt.append({"a"}, json{{"title", "Caf\u00e9"}}).ok());
  {
    const std::string torn = R"({"commits":["b"],"story":{"title":"Caf)";
    std::ofstream out(ckpt.path(), std::ios::app | std::ios::binary);
    // The lone byte makes the line invalid UTF-8 as well as incomplete JSON. Loading must survive
    // both, including when it builds the warning: the library's `dump` throws on invalid UTF-8 by
    // default.
    out << torn << '\xc3';  // the first byte of "é", then the crash
  }
  ASSERT_TRUE(ckpt.append({"c"}, json{{"title", "Na\u00efve"}}).ok());
  kit::LogCapture logs;
  auto loaded = ckpt.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->stories, (std::vector<json>{{{"title", "Caf\u00e9"}}, {{"title", "Na\u00efve"}}}));
  EXPECT_TRUE(checkpoint::InferenceCheckpoint::is_done(*loaded, {"c"}));
  // The skipped commits don't count as done, so a resumed run can tell that they still need their
  // story.
  EXPECT_FALSE(checkpoint::InferenceCheckpoint::is_done(*loaded, {"b"}));
  EXPECT_EQ(logs.matching("Skipping corrupt checkpoint line 2").size(), 1u);

  // The same for the evolution edges.
  checkpoint::EvolutionCheckpoint evolve(base());
  {
    std::ofstream out(evolve.path(), std::ios::binary);
    out << "{\"bucket\":0,\"edges\":[\"\xe2\x80\n";
  }
  ASSERT_TRUE(evolve.append(1, {json{{"earlier", "s0:d0"}}}).ok());
  auto edges = evolve.load();
  ASSERT_TRUE(edges.ok()) << edges.error().message();
  EXPECT_EQ(edges->buckets, (std::set<std::uint64_t>{1}));
  EXPECT_EQ(logs.matching("Skipping corrupt evolution checkpoint line 1").size(), 1u);
}

// The whole-file checkpoints replace the old file only once the new one is on the disk: a
// crash while writing keeps the old one, and a link to the old file still reads it.
TEST_F(CheckpointTest, WholeFileCheckpointsAreReplacedNotRewrittenInPlace) {
  const auto extract = dir.path() / "x.extract.json";
  const auto pass1 = dir.path() / "x.pass1.json";
  ASSERT_TRUE(checkpoint::ExtractCheckpoint::save(extract, "X", 50, {commit("c1", 3, {"a.txt"})}).ok());
  ASSERT_TRUE(checkpoint::Pass1Checkpoint::save(pass1, "X", 50, {}).ok());
  // A hard link names the same stored file, not the path. After a rename it keeps the old content,
  // whereas a rewrite in place would show through it.
  std::filesystem::create_hard_link(extract, dir.path() / "old-extract");

  kit::SyncLog syncs;
  ASSERT_TRUE(checkpoint::ExtractCheckpoint::save(extract, "Y", 50, {commit("c2", 3, {"b.txt"})}).ok());
  ASSERT_TRUE(checkpoint::Pass1Checkpoint::save(pass1, "Y", 50, {}).ok());
  // The order matters: the content is synced before the rename, so the final name can't point to a
  // half-written file after a crash, and the folder is synced last to make the rename itself
  // durable.
  EXPECT_EQ(syncs.steps(dir.path()),
            (std::vector<std::string>{"file x.extract.json", "rename x.extract.json", "folder .",
                                      "file x.pass1.json", "rename x.pass1.json", "folder ."}));
  EXPECT_TRUE(checkpoint::ExtractCheckpoint::load_if_valid(extract, "Y", 50));
  EXPECT_TRUE(checkpoint::Pass1Checkpoint::load_if_valid(pass1, "Y", 50));
  EXPECT_TRUE(checkpoint::ExtractCheckpoint::load_if_valid(dir.path() / "old-extract", "X", 50));
}

// A saved file is reused only if both the head and the requested count match. A result for 50
// commits is refused for 40, even with the same head, and a refusal is an empty result rather than
// an error.
TEST_F(CheckpointTest, WholeFileCheckpointsAreValidOnlyForTheirHeadAndCount) {
  auto path = dir.path() / "x.extract.json";
  std::vector<CommitData> commits = {commit("c1", 3, {"a.txt"})};
  ASSERT_TRUE(checkpoint::ExtractCheckpoint::save(path, "X", 50, commits).ok());
  auto same = checkpoint::ExtractCheckpoint::load_if_valid(path, "X", 50);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, commits);
  EXPECT_FALSE(checkpoint::ExtractCheckpoint::load_if_valid(path, "X", 40));
  EXPECT_FALSE(checkpoint::ExtractCheckpoint::load_if_valid(path, "Y", 50));

  auto pass1 = dir.path() / "x.pass1.json";
  {
    std::ofstream out(pass1);
    // The head matches and the requested count is 0, so the missing `commits_arg` is the sole
    // reason for refusal: absence isn't read as 0. The second file adds the member and loads,
    // which also shows that `extra` does no harm.
    out << R"({"head_sha":"X","groups":[],"extra":1})";
  }
  EXPECT_FALSE(checkpoint::Pass1Checkpoint::load_if_valid(pass1, "X", 0)) << "no commits_arg";
  {
    std::ofstream out(pass1);
    out << R"({"head_sha":"X","commits_arg":0,"groups":[],"extra":1})";
  }
  EXPECT_TRUE(checkpoint::Pass1Checkpoint::load_if_valid(pass1, "X", 0));
}

TEST(CommitBatching, WorkedExampleKeepsPullRequestsAndSharedFilesTogether) {
  std::vector<CommitData> commits = {commit("0", 12, {"P"}), commit("1", std::nullopt, {"P"}),
                                     commit("2", std::nullopt, {"R"}), commit("3", std::nullopt, {"P", "Q"}),
                                     commit("4", 12, {"Q"}), commit("5", std::nullopt, {})};
  using B = std::vector<grouping::Batch>;
  // The numbers are positions in `commits`. Commits 0 and 4 share pull request 12, and 1 and 3
  // share a file; together they fill the limit of 4. Commits 2 and 5 share nothing and go into the
  // next batch. Order within a batch follows the groups, not the input.
  EXPECT_EQ(grouping::batch_commits(commits, 4), (B{{0, 4, 1, 3}, {2, 5}}));
  EXPECT_EQ(grouping::batch_commits(commits, 50), (B{{0, 4, 1, 3, 2, 5}}));
  EXPECT_TRUE(grouping::batch_commits({}, 50).empty());

  std::vector<CommitData> one_pr;
  for (int i = 0; i < 60; ++i) one_pr.push_back(commit(std::to_string(i), 9, {}));
  auto big = grouping::batch_commits(one_pr, 50);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].size(), 60u) << "a group is never split";

  // Two pull requests of 30 make 60, over the limit of 50. Since neither may be split, the second
  // opens its own batch instead of topping up the first.
  std::vector<CommitData> halves;
  for (int i = 0; i < 60; ++i) halves.push_back(commit(std::to_string(i), i < 30 ? 1 : 2, {}));
  EXPECT_EQ(grouping::batch_commits(halves, 50).size(), 2u);
}

// Fixes the estimate for ten equal commits, so a change to any constant in the formula shows up
// here. Totals are the sums of both passes: 1975 + 6510 = 8485 in and 800 + 2400 = 3200 out. Costs
// come out in whole cents.
TEST(RunEstimate, WorkedExampleAndPrices) {
  std::vector<CommitData> commits;
  for (int i = 0; i < 10; ++i) {
    CommitData c = commit(std::to_string(i), std::nullopt, {std::string(30, 'p'), std::string(30, 'q')});
    c.subject = std::string(40, 's');
    c.body = std::string(100, 'b');
    commits.push_back(c);
  }
  auto e = grouping::estimate_tokens(commits, "claude-sonnet");
  EXPECT_EQ(e.pass1_input, 1975u);
  EXPECT_EQ(e.pass1_output, 800u);
  EXPECT_EQ(e.pass2_input, 6510u);
  EXPECT_EQ(e.pass2_output, 2400u);
  EXPECT_EQ(e.total_input, 8485u);
  EXPECT_EQ(e.total_output, 3200u);
  EXPECT_DOUBLE_EQ(e.cost_usd, 0.07);
  // The model name is matched without regard to case, and `opus` is tested before `haiku`: a name
  // with both gets the higher price.
  EXPECT_DOUBLE_EQ(grouping::estimate_tokens(commits, "Claude-OPUS-haiku").cost_usd, 0.37);
  EXPECT_DOUBLE_EQ(grouping::estimate_tokens(commits, "claude-haiku").cost_usd, 0.02);
  // With no commits even the fixed share of the prompts is dropped, and an unknown model name is
  // accepted.
  auto none = grouping::estimate_tokens({}, "x");
  EXPECT_EQ(none.total_input, 0u);
  EXPECT_EQ(none.cost_usd, 0.0);
}

}  // namespace
