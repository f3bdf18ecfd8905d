// Tests of commit extraction: listing, pull requests, bots, keywords, the forge tool.
#include <gtest/gtest.h>

#include "kit/fake_bin.hpp"
#include "kit/git_repo.hpp"
#include "quorrel/services/inference/history.hpp"

namespace {

using namespace quorrel::services::inference;
using history::CommitExtractor;

// Four records go in and three come out: the one that reads "broken" has only two fields and is
// dropped, so commits[2] is cccc.
TEST(CommitExtraction, ListingIsParsedIntoCommitsWithFilesAndPullRequests) {
  const std::string out =
      "---COMMIT_BOUNDARY---aaaa---FIELD---aa---FIELD---Ana---FIELD---2026-01-02T03:04:05+01:00---FIELD---"
      "Fix lookup (#12)---FIELD---see #7\nsecond line\twith\ttabs\n\n3\t1\tsrc/a.rs\n-\t-\tlogo.png\n"
      "---COMMIT_BOUNDARY---bbbb---FIELD---bb---FIELD---Bo---FIELD---d---FIELD---Revert \"x\"---FIELD---"
      "closes #99999999999 and #7\n"
      "---COMMIT_BOUNDARY---broken---FIELD---only\n"
      "---COMMIT_BOUNDARY---cccc---FIELD---cc---FIELD---Cy---FIELD---d---FIELD---Unrevert it---FIELD---\n";
  auto commits = history::parse_log(out);
  ASSERT_EQ(commits.size(), 3u);
  // The number comes from the subject's "(#12)", not from the #7 in the body.
  EXPECT_EQ(commits[0].pr_number, 12u);
  EXPECT_EQ(commits[0].body, "see #7");
  // Index 0 is the tabbed body line, index 1 is src/a.rs with 3 insertions and 1 deletion, and
  // index 2 is logo.png, whose "-" counts read as 0.
  ASSERT_EQ(commits[0].files_changed.size(), 3u) << "a body line with two tabs reads as a file";
  EXPECT_EQ(commits[0].files_changed[1].insertions, 3u);
  EXPECT_EQ(commits[0].files_changed[2].path, "logo.png");
  EXPECT_EQ(commits[0].files_changed[2].insertions, 0u);
  EXPECT_TRUE(commits[1].is_revert);
  EXPECT_EQ(commits[1].pr_number, 7u) << "a number too large for 32 bits is passed over";
  // "Unrevert it" contains the word but is no revert, so a plain substring match would fail here.
  EXPECT_FALSE(commits[2].is_revert);
  EXPECT_FALSE(commits[2].pr_number);
  // Issue 7 comes from the body and 12 from the subject, and the order is checked too.
  EXPECT_EQ(commits[0].referenced_issues(), (std::vector<std::uint32_t>{7, 12}));
}

TEST(CommitExtraction, SlugsBotsKeywordsAndAnnotations) {
  struct Slug {
    std::string url;
    std::optional<std::string> want;
  } slugs[] = {
      {"git@github.com:team/app.git", "team/app"},
      {"git@host:team/app.git.git", "team/app"},
      {"https://github.com/team/app.git.git", "team/app.git"},
      {"ssh://git@github.com/team/app.git", std::nullopt},
      {"https://github.com/", std::nullopt},
  };
  for (const auto& s : slugs) EXPECT_EQ(history::slug_from_url(s.url), s.want) << s.url;

  // The suffix needs its separator or brackets: "_bot" alone is enough, while "bot" and "robot"
  // are people.
  EXPECT_TRUE(history::is_bot_author("renovate[bot]"));
  EXPECT_TRUE(history::is_bot_author("ci-bot"));
  EXPECT_TRUE(history::is_bot_author("_bot"));
  EXPECT_FALSE(history::is_bot_author("bot"));
  EXPECT_FALSE(history::is_bot_author("robot"));
  EXPECT_TRUE(history::has_decision_keyword("We went this way BECAUSE of speed"));
  EXPECT_FALSE(history::has_decision_keyword("lgtm"));

  // Of the added lines only the first counts, without its plus sign and indentation. Lower-case
  // "note:" and a "#NOTE:" with no space after the sign are passed over.
  auto notes = history::annotations_of("+++ b/x\n+    // NOTE: keep sorted\n+// note: lower\n+#NOTE: tight\n context\n");
  EXPECT_EQ(notes, (std::vector<std::string>{"// NOTE: keep sorted"}));
}

TEST(CommitExtraction, RealRepositoryWithForgeTool) {
  kit::FakeBin bin;
  // The script picks its reply by the first two arguments and exits 1 for anything else, so an
  // unexpected subcommand shows up as a failed tool.
  bin.add("gh", R"(case "$1 $2" in
  "auth status") exit 0 ;;
  "pr view") echo '{"state":"CLOSED","body":"x"}' ;;
  "issue view") echo '{"number":5,"title":"Design","state":"OPEN","labels":[{"name":"rfc"},"x"],"comments":[
    {"author":{"login":"ana"},"body":"We chose this approach because the alternative was far too slow for large repositories and hard to test."},
    {"author":{"login":"bo"},"body":"Considered the other option too; the trade-off is memory versus speed, and we decided memory matters less here."},
    {"author":{"login":"ci-bot"},"body":"Automated: because because because because because because because because because because because because."}]}' ;;
  *) exit 1 ;;
esac)");
  kit::GitRepo repo;
  repo.add_remote("origin", "git@github.com:team/app.git");
  repo.write("a.txt", "1");
  repo.commit("Root");
  repo.write("a.txt", "    // NOTE: keep\n");
  repo.commit("Second (#4) refs #5");
  CommitExtractor ex(repo.path(), false);
  auto commits = ex.extract(5);
  ASSERT_TRUE(commits.ok()) << commits.error().message();
  ASSERT_EQ(commits->size(), 2u);
  EXPECT_EQ(ex.forge(), history::Forge::GitHub);
  // Commits come newest first, so index 0 is "Second" and index 1 is the root.
  const auto& second = (*commits)[0];
  EXPECT_FALSE(second.pr_body) << "a closed pull request adds nothing";
  ASSERT_TRUE(second.diff);
  EXPECT_TRUE(second.diff->starts_with("=== Annotations ===\n// NOTE: keep\n\n")) << *second.diff;
  EXPECT_FALSE((*commits)[1].diff) << "the root commit has no parent to diff against";
  ASSERT_EQ(second.issue_discussions.size(), 1u);
  // Three comments come back but ci-bot is not counted as a participant. Labels are read both as
  // objects with a name and as bare strings.
  EXPECT_EQ(second.issue_discussions[0].participants, 2u);
  EXPECT_EQ(second.issue_discussions[0].labels, (std::vector<std::string>{"rfc", "x"}));
  EXPECT_EQ(ex.repo_slug(), "team/app");

  // A range that begins with a dash has to come back as an error, since git would take it as an
  // option.
  auto flag = ex.extract_range("--output=/tmp/owned");
  EXPECT_FALSE(flag.ok());
  EXPECT_TRUE(ex.extract(0)->empty());
}

}  // namespace
