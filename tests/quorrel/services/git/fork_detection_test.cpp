// Tests of fork detection: owner from the origin, gh answers, remote fallback, stalled gh.
#include "quorrel/services/git/fork_detection.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"

namespace {

using quorrel::services::git::fork_detection::detect_fork;
using quorrel::services::git::fork_detection::detect_fork_blocking;
using quorrel::services::git::fork_detection::fork_author_from_origin;
using quorrel::services::git::fork_detection::parse_gh_repo_view;
using quorrel::services::repo::ForkAuthor;
using quorrel::services::repo::ForkInfo;

TEST(ForkAuthorFromOrigin, OwnerFromAddressForms) {
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      {"git@HOST:OWNER/REPO.git", "OWNER"},
      {"git@HOST:OWNER", "OWNER"},
      {"HOST:OWNER/REPO", "OWNER"},
      {"git@HOST:/OWNER/REPO", "OWNER"},
      {"git@HOST:OWNER.NAME/REPO", std::nullopt},
      {"https://HOST/OWNER/REPO.git", "OWNER"},
      {"https://HOST/OWNER/REPO/", "OWNER"},
      {"ssh://git@HOST:22/OWNER/REPO.git", "OWNER"},
      {"https://HOST/GROUP/SUBGROUP/REPO", "SUBGROUP"},
      {"https://HOST/OWNER", "HOST"},
      {"OWNER/REPO", "OWNER"},
      {"REPO", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto author = fork_author_from_origin(c.address, "gitlab");
    ASSERT_EQ(author.has_value(), c.owner.has_value()) << c.address.value_or("<none>");
    if (author) {
      EXPECT_EQ(author->user, *c.owner) << *c.address;
      EXPECT_EQ(author->platform, "gitlab");
      EXPECT_EQ(author->origin, *c.address);
    }
  }
  EXPECT_EQ(fork_author_from_origin(std::string("  git@h:me/r \n"), "github")->origin, "git@h:me/r");
}

TEST(ParseGhRepoView, ReadsForkFlagAndAddresses) {
  struct Case {
    const char* json;
    bool is_fork;
    std::optional<std::string> url;
    std::optional<std::string> parent_url;
  };
  const Case cases[] = {
      {R"({"isFork":true,"url":"u","parent":{"url":"p"}})", true, "u", "p"},
      {R"({"isFork":false,"url":"u","parent":{"url":"p"}})", false, "u", std::nullopt},
      {R"({"url":"u","parent":{"url":"p"}})", true, "u", "p"},
      {R"({"isFork":"yes","url":"u","parent":null})", false, "u", std::nullopt},
      {R"({"isFork":true,"url":5,"parent":{"name":"x"}})", true, std::nullopt, std::nullopt},
      {R"([1,2])", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_gh_repo_view(c.json);
    ASSERT_TRUE(parsed.ok()) << c.json;
    EXPECT_EQ(parsed->is_fork, c.is_fork) << c.json;
    EXPECT_EQ(parsed->url, c.url) << c.json;
    EXPECT_EQ(parsed->parent_url, c.parent_url) << c.json;
  }
  EXPECT_FALSE(parse_gh_repo_view("not json").ok());
}

class ForkDetectionTest : public kit::HomeTest {
 protected:
  ForkDetectionTest() { repo.commit("first"); }

  // A `gh` that answers the probe with `view` (exit `view_code`) and the login lookup with
  // `login` (exit `login_code`).
  void fake_gh(const std::string& view, int view_code, const std::string& login, int login_code) {
    bin.add("gh", "case \"$1\" in\n"
                  "  repo) printf '%s' '" + view + "'; [ " + std::to_string(view_code) +
                      " -eq 0 ] || echo 'not logged in' >&2; exit " + std::to_string(view_code) + ";;\n"
                  "  api) printf '%s' '" + login + "'; exit " + std::to_string(login_code) + ";;\n"
                  "esac\nexit 9\n");
  }

  kit::GitRepo repo;
  kit::FakeBin bin;
};

TEST_F(ForkDetectionTest, GhAnswersAFork) {
  fake_gh(R"({"isFork":true,"url":"https://github.com/dev/app","parent":{"url":"https://github.com/team/app"}})",
          0, "  dev-login \n", 0);
  ForkInfo info = detect_fork_blocking(repo.path());
  EXPECT_EQ(info, (ForkInfo{"https://github.com/team/app", "https://github.com/dev/app",
                            ForkAuthor{"github", "dev-login", "https://github.com/dev/app"}, true}));
  auto calls = bin.calls("gh");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"repo", "view", "--json", "parent,url,isFork"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"api", "user", "--jq", ".login"}));
}

TEST_F(ForkDetectionTest, GhAnswerVariants) {
  struct Case {
    const char* name;
    std::string view;
    std::string login;
    int login_code;
    ForkInfo expected;
  };
  const std::string fork_view =
      R"({"isFork":true,"url":"https://github.com/dev/app","parent":{"url":"https://github.com/team/app"}})";
  const Case cases[] = {
      {"login lookup fails", fork_view, "", 1,
       ForkInfo{"https://github.com/team/app", "https://github.com/dev/app",
                ForkAuthor{"github", "dev", "https://github.com/dev/app"}, true}},
      {"blank login", fork_view, " \n\t", 0,
       ForkInfo{"https://github.com/team/app", "https://github.com/dev/app",
                ForkAuthor{"github", "dev", "https://github.com/dev/app"}, true}},
      {"parent without url", R"({"isFork":true,"url":"https://github.com/dev/app","parent":{}})",
       "dev", 0,
       ForkInfo{std::nullopt, "https://github.com/dev/app",
                ForkAuthor{"github", "dev", "https://github.com/dev/app"}, true}},
      {"canonical", R"({"isFork":false,"url":"https://github.com/team/app","parent":null})", "x", 0,
       ForkInfo{}},
  };
  // An upstream remote does not overrule gh's answer.
  repo.add_remote("origin", "git@github.com:dev/app.git");
  repo.add_remote("upstream", "git@github.com:team/app.git");
  for (const auto& c : cases) {
    fake_gh(c.view, 0, c.login, c.login_code);
    EXPECT_EQ(detect_fork_blocking(repo.path()), c.expected) << c.name;
  }
}

TEST_F(ForkDetectionTest, RemoteFallbackWhenGhFails) {
  struct Case {
    const char* name;
    const char* origin;
    const char* upstream;
    ForkInfo expected;
  };
  const Case cases[] = {
      {"different remotes", "git@github.com:dev/app.git", "git@github.com:team/app.git",
       ForkInfo{"git@github.com:team/app.git", "git@github.com:dev/app.git",
                ForkAuthor{"github", "dev", "git@github.com:dev/app.git"}, true}},
      {"gitlab in any case", "https://GitLab.Example.com/dev/app.git",
       "https://gitlab.example.com/team/app.git",
       ForkInfo{"https://gitlab.example.com/team/app.git", "https://GitLab.Example.com/dev/app.git",
                ForkAuthor{"gitlab", "dev", "https://GitLab.Example.com/dev/app.git"}, true}},
      {"same address", "git@github.com:team/app.git", "git@github.com:team/app.git", ForkInfo{}},
      {"credentials dropped", "https://dev:t0ken@github.com/dev/app.git",
       "https://github.com/team/app.git",
       ForkInfo{"https://github.com/team/app.git", "https://github.com/dev/app.git",
                ForkAuthor{"github", "dev", "https://github.com/dev/app.git"}, true}},
  };
  fake_gh("", 1, "", 1);
  repo.add_remote("origin", "x");
  repo.add_remote("upstream", "y");
  for (const auto& c : cases) {
    repo.git("remote", "set-url", "origin", c.origin);
    repo.git("remote", "set-url", "upstream", c.upstream);
    EXPECT_EQ(detect_fork_blocking(repo.path()), c.expected) << c.name;
  }
}

TEST_F(ForkDetectionTest, FallbackWithoutUpstreamOrOutsideTheRoot) {
  fake_gh("{not json", 0, "", 0);
  repo.add_remote("origin", "git@github.com:dev/app.git");
  EXPECT_EQ(detect_fork_blocking(repo.path()), ForkInfo{});

  repo.add_remote("upstream", "git@github.com:team/app.git");
  repo.write("sub/file.txt", "x");
  // The fallback opens exactly the given folder; a sub-folder is no repository.
  EXPECT_EQ(detect_fork_blocking(repo.path() / "sub"), ForkInfo{});
  EXPECT_TRUE(detect_fork_blocking(repo.path()).is_fork);
}

TEST_F(ForkDetectionTest, NoGhInstalled) {
  repo.add_remote("origin", "git@github.com:dev/app.git");
  repo.add_remote("upstream", "git@github.com:team/app.git");
  kit::TempDir empty_bin;
  kit::ScopedEnv env;
  env.set("PATH", empty_bin.path().string());
  auto info = detect_fork(repo.path());
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_fork);
  ASSERT_TRUE(info->fork_author.has_value());
  EXPECT_EQ(info->fork_author->user, "dev");
}

TEST_F(ForkDetectionTest, StalledGhIsKilledAndTheFallbackAnswers) {
  // Far longer than the test's own time limit: only the kill lets the call return.
  bin.add("gh", "sleep 600\n");
  repo.add_remote("origin", "git@github.com:dev/app.git");
  repo.add_remote("upstream", "git@github.com:team/app.git");
  // Long enough for the fake to start and record its call on a loaded machine before the kill.
  ForkInfo info = detect_fork_blocking(repo.path(), std::chrono::seconds(3));
  EXPECT_TRUE(info.is_fork);
  EXPECT_EQ(info.upstream, std::optional<std::string>("git@github.com:team/app.git"));
  EXPECT_EQ(bin.calls("gh").size(), 1u);
}

}  // namespace
