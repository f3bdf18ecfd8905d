// Tests of the commit graph: collection, limits, hash and delta, graph state files.
#include "quorrel/services/repo/graph.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorrel::services::git::git2_repository::Git2Repository;
using quorrel::services::repo::graph::BranchHead;
using quorrel::services::repo::graph::CommitNode;
using quorrel::services::repo::graph::GraphDelta;
using quorrel::services::repo::graph::GraphService;
using quorrel::services::repo::graph::GraphServiceOptions;
using quorrel::services::repo::graph::GraphState;
using quorrel::services::repo::graph::graph_state_folder_name;
using quorrel::services::repo::graph::RepoGraphPayload;
using SysTime = std::chrono::system_clock::time_point;

// The kit's first commit time; each further commit is one minute later.
constexpr std::int64_t kT0 = 1704067200;

// Takes whole Unix seconds, so a test can place "now" to the second and work out the age bound by
// plain addition.
SysTime at(std::int64_t seconds) { return SysTime(std::chrono::seconds(seconds)); }

// Writes a linear history of `count` commits on main straight into the object store, one a
// minute from `start`.
void import_linear_history(const fs::path& repo, int count, std::int64_t start) {
  // Commit i carries mark :i, and the next commit names that mark as its parent. With start 1000
  // and count 3 the times are 1000, 1060 and 1120.
  std::string stream;
  for (int i = 1; i <= count; ++i) {
    // The 2 after "data" is the byte count of the message "c\n". fast-import reads exactly that
    // many bytes, so a longer message needs a new count or the rest of the stream is misread.
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter T <t@t> " +
              std::to_string(start + 60 * (i - 1)) + " +0000\ndata 2\nc\n";
    // The first commit has no earlier mark to name and becomes the root of the branch.
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    // A blank line closes the commit, so the next "commit" line starts a new command.
    stream += "\n";
  }
  support::process::Options options;
  options.argv = {"git", "fast-import", "--quiet"};
  options.cwd = repo;
  // fast-import writes objects and moves the ref but leaves index and working tree as they were,
  // which is enough for tests that read history.
  options.stdin_data = stream;
  // fast-import grows and trims its heap once per commit; on a machine where giving pages back
  // is slow that alone took seconds to minutes. A higher trim threshold keeps its heap.
  options.env_set["GLIBC_TUNABLES"] = "glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=16777216";
  auto out = support::process::run(options);
  // ASSERT macros return from the function they stand in, so this helper has to be void, and a
  // failure here leaves the helper, not the calling test.
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out->success()) << out->stderr_text;
}

// Keying by sha lets the tests check parents without relying on the walk order. Two nodes with one
// sha would collapse into one entry, so node counts are checked on the vector instead.
std::map<std::string, std::vector<std::string>> parents_by_sha(const RepoGraphPayload& g) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& n : g.nodes) out[n.sha] = n.p;
  return out;
}

// As with the parents, a name listed twice would be hidden by the map, so the number of heads has
// to be checked on the list itself.
std::map<std::string, std::string> heads_by_name(const std::vector<BranchHead>& heads) {
  std::map<std::string, std::string> out;
  for (const auto& h : heads) out[h.name] = h.sha;
  return out;
}

// main: c1 - c2 - m (merge of feature); feature: c1 - f1. A remote-tracking branch, its
// symbolic HEAD and two tags sit beside them.
class GraphFixture : public ::testing::Test {
 protected:
  // The order of these steps fixes both the shape of the history and its times, since the kit
  // moves the clock one minute per commit. An extra commit in between would shift the times that
  // the limit and bound tests rely on.
  void SetUp() override {
    c1 = repo.commit("one");        // kT0
    // This only creates the name at c1. main stays checked out, so the next commit lands there and
    // the two branches part at c1.
    repo.branch("feature");
    c2 = repo.commit("two");        // kT0 + 60
    repo.checkout("feature");
    f1 = repo.commit("feature");    // kT0 + 120
    repo.checkout("main");
    // The merge is made from main, so c2 becomes its first parent and f1 its second. Both branches
    // have a commit of their own, so c1 can be reached along two paths.
    repo.git("merge", "-q", "--no-ff", "-m", "merge", "feature");  // kT0 + 180
    m = repo.head();
    // Writing the ref by hand needs no real remote. It points at c2, one step behind main, so a
    // mix-up of main and origin/main shows in the shas.
    repo.git("update-ref", "refs/remotes/origin/main", c2);
    // This resolves to the same commit as origin/main. If symbolic references were followed and
    // counted, a fourth head would appear.
    repo.git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main");
    repo.git("tag", "v1", c1);
    // v1 points straight at a commit while v2 has a tag object of its own, so both kinds of tag
    // are present when the heads are checked.
    repo.git("tag", "-a", "-m", "annotated", "v2", c2);
  }

  // Calls the free function rather than the service, so a test sets the commit limit and age limit
  // itself. A failed collection is recorded and then gives an empty payload, because an ASSERT
  // cannot be used in a function that returns a value.
  RepoGraphPayload collect(std::optional<std::size_t> limit, std::optional<std::uint32_t> days,
                           SysTime now) {
    auto opened = Git2Repository::open(repo.path());
    EXPECT_TRUE(opened.ok());
    auto g = quorrel::services::repo::graph::collect_repo_graph(*opened, "github.com:team/app", "cid",
                                                          limit, days, now);
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.ok() ? *g : RepoGraphPayload{};
  }

  kit::TempHome home;
  kit::GitRepo repo;
  std::string c1, c2, f1, m;
};

using GraphCollect = GraphFixture;

TEST_F(GraphCollect, CollectsBranchesNodesAndTheHeadLine) {
  // One day after the first commit keeps all four commits well inside the age bound, so neither
  // bound cuts this graph.
  const SysTime now = at(kT0 + 86400);
  // No limits are passed here, so the service's own defaults apply. They show in the expected
  // bound of 90 days before now: 1704153600 - 7776000 = 1696377600.
  GraphService service(home.path() / "work", nullptr, nullptr, GraphServiceOptions{[=] { return now; }});
  auto g = service.collect_repo_graph(repo.path().string(), "github.com:team/app", "vscode-1");
  ASSERT_TRUE(g.ok()) << g.error().message();

  EXPECT_EQ(g->origin, "github.com:team/app");
  EXPECT_EQ(g->client_id, "vscode-1");
  EXPECT_EQ(g->truncated, false);
  EXPECT_EQ(g->since, kT0 + 86400 - 90 * 86400);
  // The line is the commit time in UTC, the sha, two spaces and the checked-out branch. The merge
  // is the fourth commit, three minutes after kT0, hence 00:03:00.
  EXPECT_EQ(g->head, "2024-01-01T00:03:00+00:00 " + m + "  (HEAD -> main)");

  const auto parents = parents_by_sha(*g);
  // Checked on the vector because c1 is the parent of both c2 and f1: if it were listed once per
  // path there would be five nodes, which the map would hide.
  ASSERT_EQ(g->nodes.size(), 4u);
  EXPECT_EQ(parents.at(m), (std::vector<std::string>{c2, f1}));  // first parent first
  EXPECT_EQ(parents.at(c2), std::vector<std::string>{c1});
  EXPECT_EQ(parents.at(f1), std::vector<std::string>{c1});
  EXPECT_TRUE(parents.at(c1).empty());
  for (const auto& n : g->nodes) {
    if (n.sha == c1) {
      EXPECT_EQ(n.t, kT0);
    }
    if (n.sha == m) {
      EXPECT_EQ(n.t, kT0 + 180);
    }
  }
  // Children come before their parents.
  auto pos = [&](const std::string& sha) {
    // Gives the index in the list, or the list's size for a sha that is not there. The lookups of
    // parents above have already shown that all four are present.
    return std::find_if(g->nodes.begin(), g->nodes.end(),
                        [&](const CommitNode& n) { return n.sha == sha; }) - g->nodes.begin();
  };
  // Only child before parent is required. c2 and f1 are not related, so their order to each other
  // is left open here.
  EXPECT_LT(pos(m), pos(c2));
  EXPECT_LT(pos(m), pos(f1));
  EXPECT_LT(pos(c2), pos(c1));
  EXPECT_LT(pos(f1), pos(c1));

  // Symbolic references and tags are no heads.
  EXPECT_EQ(heads_by_name(g->heads),
            (std::map<std::string, std::string>{{"feature", f1}, {"main", m}, {"origin/main", c2}}));
  // The map above would merge a head that was listed twice; the size of the list does not.
  EXPECT_EQ(g->heads.size(), 3u);
}

TEST_F(GraphCollect, CommitLimitCountsDistinctCommits) {
  struct Case {
    std::size_t limit;
    std::size_t nodes;
    bool truncated;
  };
  // The history holds four commits, with c1 reachable twice but counted once, so a limit of 5
  // gives 4 nodes. A limit of exactly 4 is already reported as truncated: reaching the limit sets
  // the flag, even when nothing is left to read.
  const Case cases[] = {{0, 0, true}, {1, 1, true}, {3, 3, true}, {4, 4, true}, {5, 4, false}};
  for (const auto& c : cases) {
    // An age limit of 0 switches the time bound off, so the commit limit alone decides and the
    // value of now plays no part.
    const auto g = collect(c.limit, 0, at(kT0));
    EXPECT_EQ(g.nodes.size(), c.nodes) << "limit " << c.limit;
    EXPECT_EQ(g.truncated, c.truncated) << "limit " << c.limit;
    // Without an age limit there is no bound to report, so the field stays unset rather than
    // holding 0.
    EXPECT_FALSE(g.since);
  }
  // The newest commit is the one kept under a limit of one.
  EXPECT_EQ(collect(1, 0, at(kT0)).nodes.at(0).sha, m);
}

TEST_F(GraphCollect, TimeBoundStopsTheWalkAtTheFirstOlderCommit) {
  // (since, nodes) with an age limit of one day, so now = since + 1 day.
  // Walk order: m (t0+180), f1 (t0+120), c2 (t0+60), c1 (t0).
  const std::pair<std::int64_t, std::size_t> cases[] = {
      {kT0 + 60, 3},   // c2 exactly at the bound is kept
      {kT0 + 61, 2},   // c2 one second before it ends the walk
      {kT0 + 181, 0},
      {kT0, 4},
  };
  // The bound is inclusive. With since = kT0 + 61 the walk keeps m and f1, meets c2 at kT0 + 60
  // and stops with 2 nodes. With kT0 + 181 the newest commit is already too old, which gives an
  // empty graph and not an error.
  for (const auto& [since, nodes] : cases) {
    // Adding the one-day limit back to the wanted bound makes the computed bound equal to since,
    // which is checked two lines below.
    const auto g = collect(std::nullopt, 1, at(since + 86400));
    EXPECT_EQ(g.nodes.size(), nodes) << "since " << since;
    EXPECT_EQ(g.since, since);
    EXPECT_EQ(g.truncated, false) << "a stop at the time bound is not a truncation";
  }
  // An age limit of 0 switches the bound off, however old the history is.
  const auto unbounded = collect(std::nullopt, 0, at(kT0 + 3650 * 86400LL));
  EXPECT_EQ(unbounded.nodes.size(), 4u);
  EXPECT_FALSE(unbounded.since);
}

// The walk reads only the commits within its bounds and the parents just past them: history
// older than that may be slow to read or absent (here the first commit's object is deleted),
// and a long history must cost no more than its recent part.
TEST(GraphCollectBounds, HistoryPastTheBoundsIsNeverRead) {
  kit::TempHome home;
  kit::GitRepo repo;
  std::vector<std::string> shas;
  // A straight line of history: shas[0] is the oldest commit and shas[4] the newest.
  for (int i = 0; i < 5; ++i) shas.push_back(repo.commit("c" + std::to_string(i)));  // kT0 + 60 i
  // Git stores a loose object in a folder named by the first two hex digits of its sha, in a file
  // named by the rest.
  const fs::path object = repo.path() / ".git" / "objects" / shas[0].substr(0, 2) / shas[0].substr(2);
  // remove returns false when there was no such file. Asserting it stops the test if the object is
  // not stored loose, since the cases below would then pass with the history still whole.
  ASSERT_TRUE(fs::remove(object));

  struct Case {
    const char* what;
    std::optional<std::size_t> limit;
    std::uint32_t days;
    std::int64_t now;
    std::size_t nodes;
    bool truncated;
  };
  // With the bound at the third commit, shas[4] to shas[2] are kept, shas[1] is read and found too
  // old, and the walk ends before the deleted shas[0]. With a limit of four, shas[1] is the last
  // one kept; it names shas[0] as its parent, but that object must not be opened.
  const Case cases[] = {
      {"time bound at the third commit", std::nullopt, 1, kT0 + 120 + 86400, 3, false},
      {"time bound at the fourth commit", std::nullopt, 1, kT0 + 180 + 86400, 2, false},
      {"limit of three", 3, 0, kT0, 3, true},
      {"limit of four", 4, 0, kT0, 4, true},
  };
  for (const auto& c : cases) {
    // Opened anew for each case, so that no case can lean on objects an earlier walk has already
    // read.
    auto opened = Git2Repository::open(repo.path());
    ASSERT_TRUE(opened.ok());
    auto g = quorrel::services::repo::graph::collect_repo_graph(*opened, "local", "cid", c.limit,
                                                                c.days, at(c.now));
    ASSERT_TRUE(g.ok()) << c.what << ": " << g.error().message();
    EXPECT_EQ(g->nodes.size(), c.nodes) << c.what;
    EXPECT_EQ(g->truncated, c.truncated) << c.what;
    // The walk starts at the newest commit, so a cut takes away old commits. Each case keeps at
    // least two nodes, so there is a front to look at.
    EXPECT_EQ(g->nodes.front().sha, shas[4]) << c.what;
  }
  // Walking into the missing commit is still an error, not a shorter graph.
  auto opened = Git2Repository::open(repo.path());
  ASSERT_TRUE(opened.ok());
  // With neither a limit nor a bound, the walk has to follow shas[1] to its deleted parent.
  EXPECT_FALSE(quorrel::services::repo::graph::collect_repo_graph(*opened, "local", "cid", std::nullopt, 0,
                                                                  at(kT0)).ok());
}

TEST_F(GraphCollect, DetachedHeadAndUnbornHead) {
  // A detached HEAD has no branch to name, so the head line shows HEAD itself after the arrow. c2
  // is the second commit, hence the time 00:01:00.
  repo.git("checkout", "-q", "--detach", c2);
  const auto g = collect(std::nullopt, 0, at(kT0));
  EXPECT_EQ(g.head, "2024-01-01T00:01:00+00:00 " + c2 + "  (HEAD -> HEAD)");

  // A repository with no commits has a HEAD naming a branch that does not exist yet. Collection
  // reports an error for it, as it does for a folder that is not there, instead of giving an empty
  // graph.
  kit::GitRepo empty;
  GraphService service(home.path() / "work", nullptr, nullptr);
  EXPECT_FALSE(service.collect_repo_graph(empty.path().string(), "local", "c").ok());
  EXPECT_FALSE(service.collect_repo_graph((home.path() / "nowhere").string(), "local", "c").ok());
}

TEST(GraphCollectDefaults, FourThousandCommitsAtMost) {
  kit::TempHome home;
  kit::GitRepo repo;
  const std::int64_t now = 1'800'000'000;
  // The commits run from now - 240060 to now - 60, less than three days. That is far inside the
  // default age bound, so the default commit limit must be what drops the one commit over 4000.
  import_linear_history(repo.path(), 4001, now - 4001 * 60);
  GraphService service(home.path() / "work", nullptr, nullptr,
                       GraphServiceOptions{[=] { return at(now); }});
  auto g = service.collect_repo_graph(repo.path().string(), "local", "c");
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->nodes.size(), 4000u);
  EXPECT_EQ(g->truncated, true);
  // The oldest commit is the one left out.
  for (const auto& n : g->nodes) EXPECT_FALSE(n.p.empty());
}

// ---- hash and delta ----------------------------------------------------------------------

CommitNode node(std::string sha, std::vector<std::string> parents = {}) {
  // All nodes get the same time, so two nodes built from the same sha and parents compare equal in
  // the tests below.
  return CommitNode{std::move(sha), 1, std::move(parents)};
}

TEST(GraphHash, SortedShasOfNodesAndHeads) {
  using support::crypto::sha256_hex;
  // Both labels stay even when the lists are empty. The exact text matters because hashes are
  // stored in state files: a new format would make an unchanged graph look changed.
  EXPECT_EQ(GraphService::compute_graph_hash({}, {}), sha256_hex("nodes:|heads:"));
  // Node shas are sorted, so b, a becomes a,b. Heads add their sha once per head, so two heads on
  // one commit give b,b.
  EXPECT_EQ(GraphService::compute_graph_hash({node("b"), node("a")},
                                             {{"main", "b"}, {"origin/main", "b"}}),
            sha256_hex("nodes:a,b|heads:b,b"));
  // Names, times and parents do not count; order does not either.
  const std::vector<CommitNode> nodes{node("a"), node("b", {"a"})};
  // Here b has another time and no parents, and the head below has another name. The hashed text
  // is still "nodes:a,b|heads:b" on both sides.
  const std::vector<CommitNode> shuffled{CommitNode{"b", 99, {}}, node("a")};
  EXPECT_EQ(GraphService::compute_graph_hash(nodes, {{"main", "b"}}),
            GraphService::compute_graph_hash(shuffled, {{"renamed", "b"}}));
  // The nodes are the same and just the head moves from b to a, which must be enough to change the
  // hash.
  EXPECT_NE(GraphService::compute_graph_hash(nodes, {{"main", "b"}}),
            GraphService::compute_graph_hash(nodes, {{"main", "a"}}));
}

TEST(GraphDeltaTest, ListsWhatChangedAndLeavesEmptyListsOut) {
  GraphState saved;
  saved.nodes = {node("a"), node("b", {"a"}), node("c", {"b"})};
  saved.heads = {{"main", "c"}, {"old", "b"}, {"feature", "b"}};

  // Against the saved state, d and e are new and c is gone. main moved from c to d, old
  // disappeared, new appeared, and feature stayed on b and so belongs in no list.
  const std::vector<CommitNode> nodes{node("d", {"b"}), node("a"), node("b", {"a"}), node("e")};
  const std::vector<BranchHead> heads{{"main", "d"}, {"feature", "b"}, {"new", "e"}};
  const GraphDelta d = GraphService::compute_graph_delta(nodes, heads, saved);
  // The list is an optional and is dereferenced on the next line, so its presence has to be
  // asserted first.
  ASSERT_TRUE(d.added_nodes);
  EXPECT_EQ(*d.added_nodes, (std::vector<CommitNode>{node("d", {"b"}), node("e")}));
  // Comparing an optional with a plain value is false when the optional is empty, so these checks
  // also fail if the list was left out. Removed nodes are given by sha alone.
  EXPECT_EQ(d.removed_nodes, std::vector<std::string>{"c"});
  EXPECT_EQ(d.added_heads, (std::vector<BranchHead>{{"new", "e"}}));
  EXPECT_EQ(d.changed_heads, (std::vector<BranchHead>{{"main", "d"}}));
  EXPECT_EQ(d.removed_heads, std::vector<std::string>{"old"});

  // With no change the lists are unset rather than empty, and that is why the written record below
  // has no keys.
  const GraphDelta same = GraphService::compute_graph_delta(saved.nodes, saved.heads, saved);
  EXPECT_FALSE(same.added_nodes || same.removed_nodes || same.added_heads || same.changed_heads ||
               same.removed_heads);
  EXPECT_EQ(support::record::write(same).dump(), "{}");

  // A renamed branch: new name added, old removed, nothing changed.
  const GraphDelta renamed = GraphService::compute_graph_delta(
      saved.nodes, {{"trunk", "c"}, {"old", "b"}, {"feature", "b"}}, saved);
  // Heads are matched by name, not by sha: trunk points at the same commit as main did, yet it
  // counts as a new head.
  EXPECT_EQ(renamed.added_heads, (std::vector<BranchHead>{{"trunk", "c"}}));
  EXPECT_EQ(renamed.removed_heads, std::vector<std::string>{"main"});
  EXPECT_FALSE(renamed.changed_heads);
}

// ---- graph state files -------------------------------------------------------------------

class GraphStateTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and the service's folder lies under this
  // home, so the home has to come first.
  kit::TempHome home;
  // The fixed clock makes the timestamp in the saved file predictable.
  GraphService service{home.path() / "work", nullptr, nullptr,
                       GraphServiceOptions{[] { return at(1'700'000'000); }}};

  // A path that cannot be made is recorded as a failure and then returned as an empty path.
  fs::path state_path(const std::string& origin,
                      const std::optional<fs::path>& root = std::nullopt) {
    auto p = service.get_graph_state_path(origin, root);
    EXPECT_TRUE(p.ok());
    return p.value_or(fs::path());
  }
  // Puts raw text where the service will look for its state, going round save_graph_state, so that
  // a test can offer records the service itself would not write.
  void write_state(const std::string& origin, const std::string& text) {
    ASSERT_TRUE(support::fs::atomic_write(state_path(origin), text).ok());
  }
};

TEST_F(GraphStateTest, SavedFileIsPrettyOrderedAndReadsBack) {
  const std::string origin = "github.com:team/app";
  const std::vector<CommitNode> nodes{node("b", {"a"}), node("a")};
  const std::vector<BranchHead> heads{{"main", "b"}};
  ASSERT_TRUE(service.save_graph_state(origin, nodes, heads).ok());

  const fs::path path = state_path(origin);
  EXPECT_EQ(path.filename(), "graph-state.json");
  // Two levels up from the file is the data directory, so each state has one folder directly below
  // it.
  EXPECT_EQ(path.parent_path().parent_path(), support::paths::velk_base_dir());
  const std::string hash = GraphService::compute_graph_hash(nodes, heads);
  // The whole text is compared, which fixes the key order, the two-space indent, the form [] for a
  // root commit's parents and the lack of a final newline. The nodes stay in the order given, b
  // before a, though the hash sorts them.
  const std::string expected = "{\n  \"origin\": \"github.com:team/app\",\n  \"hash\": \"" + hash +
                               "\",\n  \"timestamp\": 1700000000,\n  \"nodes\": [\n    {\n"
                               "      \"sha\": \"b\",\n      \"t\": 1,\n      \"p\": [\n"
                               "        \"a\"\n      ]\n    },\n    {\n      \"sha\": \"a\",\n"
                               "      \"t\": 1,\n      \"p\": []\n    }\n  ],\n  \"heads\": [\n"
                               "    {\n      \"name\": \"main\",\n      \"sha\": \"b\"\n    }\n"
                               "  ]\n}";
  EXPECT_EQ(support::fs::read_file(path).value_or(""), expected);

  auto loaded = service.load_graph_state(origin);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The result has two layers: an error when the state cannot be loaded, and an empty optional
  // when there is none.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->hash, hash);
  EXPECT_EQ((*loaded)->timestamp, 1'700'000'000);
  EXPECT_EQ((*loaded)->nodes, nodes);
  EXPECT_EQ((*loaded)->heads, heads);

  ASSERT_TRUE(service.delete_graph_state(origin).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(service.delete_graph_state(origin).ok());  // nothing left to delete
  auto none = service.load_graph_state(origin);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(GraphStateTest, LoadingIsStrictAboutTheRecord) {
  const std::string origin = "github.com:team/app";
  // The valid rest of a record, without its origin, so that a case can vary the start of the
  // object and leave all else right.
  const std::string body =
      R"("hash": "h", "timestamp": 5, "nodes": [{"sha": "a", "t": 1, "p": []}], "heads": [])";
  struct Case {
    std::string text;
    bool loads;
  };
  // An unknown key is tolerated. A missing timestamp, a repeated key, a node without time and
  // parents, text that is not JSON and a byte that is not UTF-8 are all errors.
  const Case cases[] = {
      {R"({"origin": "github.com:team/app", )" + body + "}", true},
      {R"({"extra": 1, "origin": "github.com:team/app", )" + body + "}", true},
      {R"({"origin": "github.com:team/app", "hash": "h", "nodes": [], "heads": []})", false},
      {R"({"origin": "github.com:team/app", "origin": "x", )" + body + "}", false},
      {R"({"origin": "github.com:team/app", "hash": "h", "timestamp": 5, "nodes": [{"sha": "a"}], "heads": []})",
       false},
      {"not json", false},
      {"{\"origin\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    write_state(origin, c.text);
    auto loaded = service.load_graph_state(origin);
    EXPECT_EQ(loaded.ok(), c.loads) << c.text;
    if (loaded.ok()) {
      // A record that loads must also be handed over; an empty optional would mean that it was
      // taken for no state.
      EXPECT_TRUE(loaded->has_value()) << c.text;
    }
  }
}

TEST_F(GraphStateTest, AStateOfAnotherOriginIsIgnored) {
  write_state("github.com:team/app",
              R"({"origin": "github.com:team/other", "hash": "h", "timestamp": 5, "nodes": [], "heads": []})");
  // The record is well formed but names another origin, so the answer is "no state" and not an
  // error, unlike the malformed records above.
  auto loaded = service.load_graph_state("github.com:team/app");
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(*loaded);
}

TEST_F(GraphStateTest, EveryOriginHasItsOwnFolder) {
  // Origins that differ only in the characters the readable part replaces.
  const std::vector<std::string> origins = {
      "github.com:team/app", "github_com_team_app", "github.com/team:app", "github:com.team/app",
      "https://github.com/team/app", "https_github.com/team/app", "local",
  };
  // A set keeps equal names once, so its size matches the list only if all folder names differ.
  // "github.com:team/app" and "github_com_team_app" share one readable part, so the rest of the
  // name has to tell them apart.
  std::set<std::string> folders;
  for (const auto& o : origins) folders.insert(graph_state_folder_name(o, std::nullopt));
  EXPECT_EQ(folders.size(), origins.size());

  const std::string dotted = graph_state_folder_name("github.com:owner/name", std::nullopt);
  EXPECT_TRUE(dotted.starts_with("github_com_owner_name-")) << dotted;
  EXPECT_EQ(dotted.find_first_of(".:/"), std::string::npos);
  EXPECT_TRUE(support::fs::is_safe_name_component(dotted)) << dotted;

  // Repositories without an origin remote are told apart by their root.
  EXPECT_NE(graph_state_folder_name("local", fs::path("/w/a")),
            graph_state_folder_name("local", fs::path("/w/b")));
  // A trailing slash does not make another root, or one repository could end up with two states.
  EXPECT_EQ(graph_state_folder_name("local", fs::path("/w/a/")),
            graph_state_folder_name("local", fs::path("/w/a")));
  // With a real origin the root plays no part, so two checkouts of one repository share their
  // state.
  EXPECT_EQ(graph_state_folder_name("github.com:t/a", fs::path("/w/a")),
            graph_state_folder_name("github.com:t/a", fs::path("/w/b")));

  // Nothing an origin holds leads out of the data directory.
  const std::vector<std::string> hostile = {"../../etc", "..", "a/../../b", std::string("x\0y", 3),
                                            std::string(400, 'a')};
  // The list has path steps, a zero byte inside a string of length 3, and 400 letters, which must
  // be shortened to stay under 200 characters.
  for (const auto& o : hostile) {
    const std::string name = graph_state_folder_name(o, std::nullopt);
    EXPECT_EQ(name.find('/'), std::string::npos) << o;
    EXPECT_NE(name, "..");
    EXPECT_LT(name.size(), 200u);
    EXPECT_EQ(name.find('\0'), std::string::npos);
  }
}

}  // namespace
