// Tests of the constraints file: headings and descriptions, first candidate wins.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"
#include "quorrel/services/decisions/constraints.hpp"
#include "support/fs.hpp"

namespace {

using namespace quorrel::services::decisions;

// Checks how a constraints file is read from text and how it is found in a repository. The parser
// turns ## headings into categories and one-word ### headings into constraints whose description
// is the text below them. The loader takes the first candidate that exists and reports an error
// when it cannot be read, without trying the next one.
TEST(ConstraintsFile, HeadingsAndDescriptions) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<ProjectConstraint> want;
  };
  // Description lines are trimmed, blank ones skipped and the rest joined by one space: "Never
  // log", an empty line and "  tokens." give "Never log tokens.". A ### heading of two words is no
  // heading and stays in the description. "## How to Use" ends the reading only while a constraint
  // is open; before any constraint it is an ordinary category.
  const std::vector<Case> cases = {
      {"only prose", "# Title\nSome words.\n", {}},
      {"category and two constraints",
       "## Security\nintro ignored\n### no-secrets\nNever log\n\n  tokens.\n### tls\nAlways\r\n## Speed\n### fast\nGo\n",
       {{"no-secrets", "Security", "Never log tokens."}, {"tls", "Security", "Always"}, {"fast", "Speed", "Go"}}},
      {"constraint before any category", "### lone\ntext\n", {{"lone", "", "text"}}},
      {"non-headings inside a description",
       "### a\nx\n### two words\n#### deep\n###nospace\n# one\n",
       {{"a", "", "x ### two words #### deep ###nospace # one"}}},
      {"closing heading ends the reading",
       "## Cat\n### first\nline\n## How to Use this file\n### second\nmore\n", {{"first", "Cat", "line"}}},
      {"closing heading without an open constraint is a category",
       "## How to Use\n### later\nx\n", {{"later", "How to Use", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_constraints_file(c.text), c.want);
  }
}

TEST(ConstraintsFile, FirstCandidateWinsEvenWhenUnreadable) {
  kit::TempDir dir;
  std::filesystem::create_directories(dir.path() / ".github");
  std::filesystem::create_directories(dir.path() / "docs");
  ASSERT_TRUE(support::fs::atomic_write(dir.path() / "docs" / "CONSTRAINTS.md", "### d\nfrom docs\n").ok());
  auto loaded = load_constraints_from_repo(dir.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (std::vector<ProjectConstraint>{{"d", "", "from docs"}}));

  ASSERT_TRUE(support::fs::atomic_write(dir.path() / ".github" / "CONSTRAINTS.md", "### g\nfrom github\n").ok());
  // Both files exist now, and the one in .github comes before the one in docs.
  EXPECT_EQ(load_constraints_from_repo(dir.path())->at(0).id, "g");

  // A folder of that name in the repository root is found first and cannot be read.
  std::filesystem::create_directories(dir.path() / "CONSTRAINTS.md");
  // The two readable files are still there, so an error here shows that the loader does not fall
  // back to them.
  auto failed = load_constraints_from_repo(dir.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("Failed to read "));

  // A repository folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(load_constraints_from_repo(dir.path() / "missing")->empty());
  EXPECT_EQ(get_default_constraints().size(), 6u);
}

// A cloned repository decides what its CONSTRAINTS.md is; a link must not make the engine read
// (and send to the model) a file outside it.
TEST(ConstraintsFile, AConstraintsFileThatLinksOutOfTheRepositoryIsNotRead) {
  kit::TempDir repo;
  kit::TempDir outside;
  ASSERT_TRUE(support::fs::atomic_write(outside.path() / "secret.md", "### key\nsk-outside\n").ok());
  std::filesystem::create_symlink(outside.path() / "secret.md", repo.path() / "CONSTRAINTS.md");
  auto loaded = load_constraints_from_repo(repo.path());
  // The streamed text shows what was read if the link was followed; its check for an empty list
  // keeps at(0) from throwing.
  ASSERT_FALSE(loaded.ok()) << (loaded.ok() && !loaded->empty() ? loaded->at(0).description : "");
  EXPECT_TRUE(loaded.error().message().starts_with("Failed to read "));
}

}  // namespace
