// Tests of project paths: hashes, component-wise comparison, names; the activation cache.
#include "quorrel/services/repo/project.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using quorrel::services::repo::display_name;
using quorrel::services::repo::hash_path;
using quorrel::services::repo::Highlight;
using quorrel::services::repo::path_equals;
using quorrel::services::repo::path_starts_with;
using quorrel::services::repo::Project;
using quorrel::services::repo::relative_to;
using quorrel::services::repo::WorkstateUser;

// The hash is the first 16 hex digits of SHA-256 over the path's text, so spelling matters:
// "/w/app" and "/w/app/" get different hashes.
TEST(ProjectPaths, HashPathIsSixteenHexDigitsOfTheTextDigest) {
  EXPECT_EQ(hash_path(std::string_view("/w/app")),
            support::crypto::sha256_hex("/w/app").substr(0, 16));
  // Invalid UTF-8 is hashed in its replaced form.
  EXPECT_EQ(hash_path(std::string_view("/w/\xff")),
            support::crypto::sha256_hex("/w/\xEF\xBF\xBD").substr(0, 16));
  EXPECT_NE(hash_path(std::string_view("/w/app")), hash_path(std::string_view("/w/app/")));
}

// One table drives both functions, because they must agree: relative_to gives a value exactly when
// path_starts_with is true.
TEST(ProjectPaths, ComponentWiseComparison) {
  struct Case {
    const char* path;
    const char* root;
    // A path equal to its root yields an empty string, not none, as the "/w" under "/w/" case
    // shows.
    std::optional<std::string> relative;  // none: not under the root
  };
  // Repeated slashes, "." and a trailing slash do not count, but case does. "/a/bc/f" begins with
  // the text "/a/b" and is still outside it, because "bc" and "b" are different components.
  const Case cases[] = {
      {"/w/sub/src/a.rs", "/w/sub", "src/a.rs"},
      {"/w/sub/src/a.rs", "/w/sub/", "src/a.rs"},
      {"/w//sub/./src/a.rs", "/w/sub", "src/a.rs"},
      {"/a/bc/f", "/a/b", std::nullopt},
      {"/w/subx/a.rs", "/w/sub", std::nullopt},
      {"/W/a.rs", "/w", std::nullopt},
      {"/w", "/w/", ""},
      {"/w/a.rs", "/", "w/a.rs"},
      {"w/a.rs", "/w", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_to(c.path, c.root), c.relative) << c.path << " under " << c.root;
    EXPECT_EQ(path_starts_with(c.path, c.root), c.relative.has_value()) << c.path;
  }
  EXPECT_TRUE(path_equals("/w/", "/w"));
  EXPECT_TRUE(path_equals("/w//x/.", "/w/x"));
  EXPECT_FALSE(path_equals("/w/x", "/w/X"));
}

// A root without a last component, or with one that is not valid UTF-8, falls back to "unknown".
// Valid non-ASCII names pass through unchanged.
TEST(ProjectPaths, DisplayNameIsTheLastValidComponent) {
  struct Case {
    const char* root;
    const char* name;
  };
  const Case cases[] = {
      {"/work/app", "app"},
      {"/work/app/", "app"},
      {"/", "unknown"},
      {"", "unknown"},
      {"/work/\xff", "unknown"},
      {"/work/caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.root), c.name) << c.root;
}

TEST(ProjectActivationCache, FreshForFiveSecondsOnTheGivenClock) {
  // The time is fixed and passed into each call, so ages are exact and nothing has to sleep.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  Project p("p", "app", "/w/app", "local");
  const std::vector<Highlight> highlights{{"aggregate", "modified", 3, 3}};
  const std::vector<WorkstateUser> users{{"u1", "ana@example.com", "Ana", std::nullopt}};
  p.update_activation_cache("src/a.rs", highlights, {"ana"}, users,
                            std::vector<std::string>{"src/a.rs"}, t0);

  struct Case {
    const char* path;
    std::chrono::system_clock::duration after;
    bool fresh;
  };
  // An entry is fresh while its age is at least zero and below five seconds: 4900ms still counts,
  // 5000ms does not, and a negative age is stale. Freshness belongs to one path, so b.rs gains
  // nothing from a.rs.
  const Case cases[] = {
      {"src/a.rs", 0ms, true},
      {"src/a.rs", 4900ms, true},
      {"src/a.rs", 5000ms, false},
      {"src/a.rs", 60s, false},
      {"src/a.rs", -1s, false},  // clock moved backwards
      {"src/b.rs", 0ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.should_throttle(c.path, t0 + c.after), c.fresh)
        << c.path << " +" << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count();
    EXPECT_EQ(p.get_cached_activation(c.path, t0 + c.after).has_value(), c.fresh);
  }
  const auto cached = p.get_cached_activation("src/a.rs", t0 + 1s);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->highlights, highlights);
  EXPECT_EQ(cached->contributors, std::vector<std::string>{"ana"});
  EXPECT_EQ(cached->users, users);
  EXPECT_EQ(cached->tree, std::vector<std::string>{"src/a.rs"});

  // A new store replaces the entry and restarts its freshness.
  p.update_activation_cache("src/a.rs", {}, {}, {}, std::nullopt, t0 + 10s);
  // This is 2s after the second store but 12s after the first, so it holds only if the store
  // restarted the window.
  EXPECT_TRUE(p.should_throttle("src/a.rs", t0 + 12s));
  // An entry with empty highlights is still a cached answer, distinct from having no entry.
  EXPECT_TRUE(p.get_cached_activation("src/a.rs", t0 + 12s)->highlights.empty());
}

}  // namespace
