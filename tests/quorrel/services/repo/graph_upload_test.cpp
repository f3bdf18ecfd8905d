// Tests of graph uploads: gzipped full upload, archive names, delta sync and retries.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git_service.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::repo::graph::GraphDelta;
using quorrel::services::repo::graph::GraphDeltaPayload;
using quorrel::services::repo::graph::graph_archive_base_name;
using quorrel::services::repo::graph::graph_delta_payload_json;
using quorrel::services::repo::graph::GraphService;
using quorrel::services::repo::graph::GraphServiceOptions;
using quorrel::services::repo::graph::RepoGraphPayload;

constexpr std::int64_t kT0 = 1704067200;
// One day after the kit's first commit, so the test commits lie inside the default 90-day bound.
constexpr std::int64_t kNow = kT0 + 86400;
const std::string kOrigin = "github.com:team/app";
const std::string kDeltaPath = "/v2/repos/graph-delta";
const std::string kFullPath = "/v2/repos/graph";
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";


// Using an error code instead of exceptions makes a folder that does not exist give an empty list,
// so "nothing left behind" also holds when the folder was never made.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

class GraphUploadTest : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    // googletest runs just the most derived SetUp, so the base class's one has to be called by
    // hand.
    CloudTest::SetUp();
    sign_in();
    graph = make_graph(api);
    // Two commits and two heads: main is at "two" and feature stays at "one". The tests count on
    // these numbers.
    repo.commit("one");
    repo.branch("feature");
    repo.commit("two");
  }

  // The clock is fixed at kNow, which makes the archive name and the age bound predictable. The
  // client is a parameter so that a test can also build a service that is not signed in.
  std::unique_ptr<GraphService> make_graph(std::shared_ptr<cloud_test::ApiService> client) {
    GraphServiceOptions options;
    options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    return std::make_unique<GraphService>(support::paths::work_dir(), nullptr, std::move(client), options);
  }

  std::string root() const { return repo.path().string(); }

  // Bodies come in the order they were sent and add up over the whole test, so a test indexes them
  // by position: the first sync is 0, the next one that reaches the cloud is 1.
  std::vector<json> delta_bodies() const {
    std::vector<json> out;
    for (const auto& r : cloud.requests_for("POST", kDeltaPath)) out.push_back(r.json());
    return out;
  }

  // An empty at_root stands for the fixture's own repository. No saved state gives nullopt; a
  // state that cannot be loaded does too, but is also recorded as a failure.
  std::optional<std::string> saved_hash(const std::string& origin = kOrigin,
                                        const std::string& at_root = {}) {
    auto s = graph->load_graph_state(origin, fs::path(at_root.empty() ? root() : at_root));
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok() || !*s) return std::nullopt;
    return (*s)->hash;
  }

  // Computed from the repository as it is now, without looking at the state file, so comparing it
  // with saved_hash shows whether the file is up to date. The client id is no part of the hash, so
  // any value will do.
  std::string current_hash() {
    auto g = graph->collect_repo_graph(root(), kOrigin, "x");
    EXPECT_TRUE(g.ok());
    return GraphService::compute_graph_hash(g->nodes, g->heads);
  }

  kit::GitRepo repo;
  std::unique_ptr<GraphService> graph;
};

using GraphFullUpload = GraphUploadTest;
using GraphDeltaSync = GraphUploadTest;

TEST_F(GraphFullUpload, PostsTheGzippedGraphAndReturnsTheCsha) {
  cloud.on("POST", kFullPath, kit::Reply::json(200, {{"cSHA", {{"sha", kSha}}}}));
  auto csha = graph->send_repo_graph(root(), kOrigin, "vscode-1");
  ASSERT_TRUE(csha.ok()) << csha.error().message();
  EXPECT_EQ(*csha, kSha);

  const auto sent = cloud.requests_for("POST", kFullPath);
  // Asserted because the next line takes the first request by index.
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer access-1");
  ASSERT_NE(req.part("origin"), nullptr);
  EXPECT_EQ(req.part("origin")->content, kOrigin);
  ASSERT_NE(req.part("async"), nullptr);
  EXPECT_EQ(req.part("async")->content, "true");
  const kit::Part* zip = req.part("zipFile");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->filename, graph_archive_base_name(kOrigin, kNow) + ".json.gz");
  // The name is also spelled out, because the check above uses the same function as the service
  // and would not notice a change in it.
  EXPECT_EQ(zip->filename, "graph_github_com_team_app_" + std::to_string(kNow) + ".json.gz");
  EXPECT_EQ(zip->content_type, "application/gzip");

  // The archive holds the pretty payload with its keys in their fixed order.
  const std::string text = kit::gunzip(zip->content);
  // The text ends with the closing brace, without a final newline.
  EXPECT_NE(text.back(), '\n');
  // The ordered type keeps keys as they stand in the text. Plain nlohmann::json sorts them, so the
  // check of the key order below would say nothing about what was sent.
  const auto payload = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"origin", "head", "heads", "nodes", "truncated",
                                            "since", "client_id"}));
  EXPECT_EQ(payload["client_id"], "vscode-1");
  EXPECT_EQ(payload["nodes"].size(), 2u);
  EXPECT_EQ(payload["truncated"], false);
  EXPECT_EQ(payload["since"], kNow - 90 * 86400);
  // Writing the parsed payload again must give the same bytes, which shows that the archive uses
  // the shared pretty form.
  EXPECT_EQ(text, support::json::dump_pretty(payload));

  // Nothing is left behind in the working folder.
  EXPECT_TRUE(files_in(support::paths::work_dir()).empty()) << files_in(support::paths::work_dir()).front();
}

TEST_F(GraphFullUpload, CshaIsTakenOnlyFromAStringUnderCsha) {
  struct Case {
    json answer;
    std::optional<std::string> csha;
  };
  // Hex strings of 40 and 64 digits are accepted. A string that looks like a command-line option,
  // a short one, null, a number, another key, no cSHA and an answer that is not an object all give
  // no value.
  const Case cases[] = {
      {{{"cSHA", {{"sha", kSha}}}}, kSha},
      {{{"cSHA", {{"sha", std::string(64, 'a')}}}}, std::string(64, 'a')},
      {{{"cSHA", {{"sha", "--output=x"}}}}, std::nullopt},
      {{{"cSHA", {{"sha", "abc123"}}}}, std::nullopt},
      {{{"cSHA", nullptr}}, std::nullopt},
      {{{"cSHA", {{"sha", 5}}}}, std::nullopt},
      {{{"cSHA", {{"other", "x"}}}}, std::nullopt},
      {{{"queued", true}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    cloud.on("POST", kFullPath, kit::Reply::json(200, c.answer));
    auto csha = graph->send_repo_graph(root(), kOrigin, "vscode-1");
    // The upload itself went through, so an answer without a usable sha is still a success; it
    // just carries an empty optional.
    ASSERT_TRUE(csha.ok()) << c.answer.dump() << ": " << csha.error().message();
    EXPECT_EQ(*csha, c.csha) << c.answer.dump();
  }
}

TEST_F(GraphFullUpload, FailuresAreReportedAndTheArchiveIsRemovedAnyway) {
  struct Case {
    kit::Reply reply;
    // Any text starts with an empty prefix, so a case that leaves this empty checks the failure
    // and the clean-up but not the wording.
    std::string error_prefix;
  };
  // The refused token has to come last: its refresh is refused too, which ends the session, and a
  // case after it would fail for want of a sign-in.
  const Case cases[] = {
      {kit::Reply(500, "boom"), "Failed to send repo graph: boom"},
      {kit::Reply(204, ""), ""},  // no JSON answer: the parse error
      // A refused token is refreshed once; a refused refresh is the failure.
      {kit::Reply(401, "{\"error\":\"expired\"}"), ""},
  };
  // Set before the loop so that the 401 case cannot get a new token and has to end in failure.
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply{401, "revoked"});
  for (const auto& c : cases) {
    cloud.on("POST", kFullPath, c.reply);
    auto csha = graph->send_repo_graph(root(), kOrigin, "vscode-1");
    ASSERT_FALSE(csha.ok()) << c.reply.status;
    EXPECT_TRUE(csha.error().message().starts_with(c.error_prefix)) << csha.error().message();
    EXPECT_TRUE(files_in(support::paths::work_dir()).empty()) << c.reply.status;
  }

  // A client of its own that has not been signed in, so the refusal comes from the missing session
  // and not from the cloud.
  auto signed_out = make_graph(make_api());
  auto csha = signed_out->send_repo_graph(root(), kOrigin, "vscode-1");
  ASSERT_FALSE(csha.ok());
  EXPECT_EQ(csha.error().message(), "Not authenticated");
  EXPECT_TRUE(files_in(support::paths::work_dir()).empty());

  // A repository that cannot be collected sends nothing.
  sign_in();
  // Earlier cases have already posted to this route, so the check is that the count does not grow.
  // Collection comes before sending, and its failure ends the call.
  const auto before = cloud.requests_for("POST", kFullPath).size();
  EXPECT_FALSE(graph->send_repo_graph((home.path() / "nowhere").string(), kOrigin, "c").ok());
  EXPECT_EQ(cloud.requests_for("POST", kFullPath).size(), before);
}

TEST(GraphArchive, NameKeepsLettersAndDigitsOfAnyScript) {
  // The two-byte sequences are UTF-8 for accented letters and stay as they are. The dot, colon,
  // slash and hyphen each become an underscore.
  EXPECT_EQ(graph_archive_base_name("gitlab.com:\xC3\x9Cn\xC3\xAF/app-x", 17),
            "graph_gitlab_com_\xC3\x9Cn\xC3\xAF_app_x_17");
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape. The byte 0xFF is not valid UTF-8 and becomes one underscore.
  EXPECT_EQ(graph_archive_base_name("a\xff" "b", 1), "graph_a_b_1");
  // The six characters before x turn into six underscores, which follow the one after "graph".
  EXPECT_EQ(graph_archive_base_name("../../x", 2), "graph_______x_2");
}

TEST(GraphArchive, SameSecondSameNameAndTheJsonIsRemoved) {
  kit::TempHome home;
  GraphServiceOptions options;
  // With the clock fixed, both archives below fall into the same second and so get the same name.
  options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  GraphService service(home.path() / "work", nullptr, nullptr, options);
  RepoGraphPayload first;
  first.origin = kOrigin;
  first.head = "first";
  // The copy differs in its head line alone, which tells later whose content the file holds.
  RepoGraphPayload second = first;
  second.head = "second";

  auto a = service.create_graph_archive(first);
  auto b = service.create_graph_archive(second);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // One name in the listing shows two things: the second archive took the place of the first, and
  // the plain JSON written before compression is gone.
  EXPECT_EQ(files_in(home.path() / "work"), std::vector<std::string>{a->filename().string()});
  const auto text = kit::gunzip(support::fs::read_file(*b).value_or(""));
  EXPECT_EQ(json::parse(text)["head"], "second");
  EXPECT_EQ(json::parse(text)["since"], nullptr);

  // An input that does not exist is reported with its quoted path, so the error tells which file
  // could not be read.
  auto missing = GraphService::compress_file(home.path() / "absent.json", home.path() / "x.gz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Failed to read input file: \"" + (home.path() / "absent.json").string() + "\"");
}

// The working folder cannot be made (a file stands there): the reply says why, not only what.
TEST(GraphArchive, FolderThatCannotBeMadeSaysWhy) {
  kit::TempHome home;
  // A plain file takes the name "work", so no folder can be made below it.
  ASSERT_TRUE(support::fs::atomic_write(home.path() / "work", "a file", 0600).ok());
  GraphService service(home.path() / "work" / "inside", nullptr, nullptr, GraphServiceOptions{});
  RepoGraphPayload payload;
  payload.origin = kOrigin;
  auto made = service.create_graph_archive(payload);
  ASSERT_FALSE(made.ok());
  const std::string prefix = "Failed to create directory \"" + (home.path() / "work" / "inside").string() + "\": ";
  // rfind with position 0 can match only at the start, so this tests that the message begins with
  // the prefix.
  EXPECT_EQ(made.error().message().rfind(prefix, 0), 0u) << made.error().message();
  // A message longer than the prefix has a reason after the colon. The reason itself is left open,
  // as its wording belongs to the system.
  EXPECT_GT(made.error().message().size(), prefix.size());
}

// ---- delta sync --------------------------------------------------------------------------

TEST_F(GraphDeltaSync, FullThenUnchangedThenDelta) {
  cloud.on("POST", kDeltaPath, kit::Reply::json(200, {{"ok", true}}));

  // No state exists yet, so this sync has nothing to compare with: it sends the whole graph and an
  // empty last known hash.
  auto first = graph->send_repo_graph_delta(root(), kOrigin, "proj-1", false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, json({{"ok", true}}));
  auto bodies = delta_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // This refers into bodies, which is assigned again after the third sync, so it must not be used
  // past that point.
  const json& full = bodies[0];
  EXPECT_EQ(full["origin"], kOrigin);
  EXPECT_EQ(full["lastKnownHash"], "");
  EXPECT_EQ(full["async"], true);
  EXPECT_EQ(full["truncated"], false);
  EXPECT_EQ(full["since"], kNow - 90 * 86400);
  EXPECT_EQ(full["head"], "2024-01-01T00:01:00+00:00 " + repo.head() + "  (HEAD -> main)");
  EXPECT_EQ(full["fullGraph"]["nodes"].size(), 2u);
  EXPECT_EQ(full["fullGraph"]["heads"].size(), 2u);
  EXPECT_FALSE(full.contains("delta"));
  EXPECT_FALSE(full.contains("branch"));
  // Taken before the next commit, while it still describes what was just sent. It is the base the
  // later delta must name.
  const std::string h1 = current_hash();
  EXPECT_EQ(saved_hash(), h1);

  auto second = graph->send_repo_graph_delta(root(), kOrigin, "proj-1", false);
  ASSERT_TRUE(second.ok());
  // The service builds this answer itself from the saved hash. The request count on the next line
  // shows that the cloud was not asked.
  EXPECT_EQ(*second, json({{"hash", h1}, {"status", "unchanged"}}));
  EXPECT_EQ(delta_bodies().size(), 1u);

  const std::string newest = repo.commit("three");
  auto third = graph->send_repo_graph_delta(root(), kOrigin, "proj-1", false);
  ASSERT_TRUE(third.ok()) << third.error().message();
  bodies = delta_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json& delta = bodies[1];
  // The delta is counted from the last accepted graph, so it has to name that graph's hash for the
  // cloud to apply it to the right base.
  EXPECT_EQ(delta["lastKnownHash"], h1);
  EXPECT_FALSE(delta.contains("fullGraph"));
  EXPECT_FALSE(delta.contains("branch"));
  ASSERT_EQ(delta["delta"]["added_nodes"].size(), 1u);
  EXPECT_EQ(delta["delta"]["added_nodes"][0]["sha"], newest);
  // The new commit moved main, while feature stayed put and is left out.
  EXPECT_EQ(delta["delta"]["changed_heads"], json::array({{{"name", "main"}, {"sha", newest}}}));
  // Lists with nothing in them are absent from the JSON, not sent as empty arrays.
  EXPECT_FALSE(delta["delta"].contains("removed_nodes"));
  EXPECT_FALSE(delta["delta"].contains("added_heads"));
  EXPECT_EQ(saved_hash(), current_hash());
  // Makes sure the commit did change the hash; otherwise the check above would also pass with a
  // state that was never updated.
  EXPECT_NE(current_hash(), h1);
}

TEST_F(GraphDeltaSync, ForceSendsTheWholeGraphDespiteAState) {
  cloud.on("POST", kDeltaPath, kit::Reply::json(200, {{"ok", true}}));
  ASSERT_TRUE(graph->send_repo_graph_delta(root(), kOrigin, "p", false).ok());
  // Nothing has changed since the first sync, so without force this call would answer "unchanged"
  // and send nothing.
  auto forced = graph->send_repo_graph_delta(root(), kOrigin, "p", true);
  ASSERT_TRUE(forced.ok()) << forced.error().message();
  const auto bodies = delta_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // A forced upload also drops the known hash, so it looks just like a first one.
  EXPECT_EQ(bodies[1]["lastKnownHash"], "");
  EXPECT_TRUE(bodies[1].contains("fullGraph"));
  EXPECT_FALSE(bodies[1].contains("delta"));
}

TEST_F(GraphDeltaSync, RejectedHashIsRetriedOnceWithTheWholeGraph) {
  cloud.on("POST", kDeltaPath, kit::Reply::json(200, {{"ok", true}}));
  ASSERT_TRUE(graph->send_repo_graph_delta(root(), kOrigin, "p", false).ok());
  // Read before the new commit and the rejected send, because the successful retry replaces the
  // saved state.
  const std::string h1 = *saved_hash();
  repo.commit("three");

  // The replies are used in turn: the delta gets the 409 and the retry gets the 200.
  cloud.on("POST", kDeltaPath,
           std::vector<kit::Reply>{kit::Reply::json(409, {{"error", "hash mismatch"}}),
                                   kit::Reply::json(200, {{"accepted", "full"}})});
  auto answer = graph->send_repo_graph_delta(root(), kOrigin, "p", false);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, json({{"accepted", "full"}}));
  const auto bodies = delta_bodies();
  // The first full upload, the rejected delta and the retry, in that order.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[1].contains("delta"));
  const json& retry = bodies[2];
  EXPECT_EQ(retry["lastKnownHash"], h1);  // repeats the first send's value
  EXPECT_FALSE(retry.contains("delta"));
  // The two commits of the set-up and "three": the retry carries the whole graph, not just the new
  // commit.
  EXPECT_EQ(retry["fullGraph"]["nodes"].size(), 3u);
  // Delta and retry describe one collected graph, so apart from delta and fullGraph their fields
  // must agree.
  for (const char* key : {"origin", "head", "truncated", "since", "async"}) {
    EXPECT_EQ(retry[key], bodies[1][key]) << key;
  }
  EXPECT_EQ(saved_hash(), current_hash());
}

TEST_F(GraphDeltaSync, FailedRetryAndOtherStatusesAreErrors) {
  cloud.on("POST", kDeltaPath, kit::Reply::json(200, {{"ok", true}}));
  ASSERT_TRUE(graph->send_repo_graph_delta(root(), kOrigin, "p", false).ok());
  repo.commit("three");

  // The 409 starts the retry, and the 500 then makes the retry fail. A retry is not itself
  // retried, so the error text speaks of it.
  cloud.on("POST", kDeltaPath,
           std::vector<kit::Reply>{kit::Reply::json(409, {{"error", "x"}}),
                                   kit::Reply::json(500, {{"error", "down"}})});
  auto after_retry = graph->send_repo_graph_delta(root(), kOrigin, "p", false);
  ASSERT_FALSE(after_retry.ok());
  EXPECT_EQ(after_retry.error().message(),
            "Failed to upload graph after retry: {\"error\":\"down\"}");
  // A state whose hash the cloud has rejected is no use as a base. With it gone, the next sync
  // sends the whole graph.
  EXPECT_FALSE(saved_hash());  // the rejected state is gone

  // Other statuses than 2xx fail and write no state.
  cloud.on("POST", kDeltaPath, kit::Reply::json(400, {{"bad", true}}));
  // Just the 409 leads to a second send; a 400 is reported at once with its status and answer. No
  // state was there before, and a failed upload must not create one.
  auto refused_status = graph->send_repo_graph_delta(root(), kOrigin, "p", false);
  ASSERT_FALSE(refused_status.ok());
  EXPECT_EQ(refused_status.error().message(),
            "Failed to upload graph: status=400, response={\"bad\":true}");
  EXPECT_FALSE(saved_hash());

  auto signed_out = make_graph(make_api());
  auto refused = signed_out->send_repo_graph_delta(root(), kOrigin, "p", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Not authenticated");

  // Any 2xx is an accepted upload.
  cloud.on("POST", kDeltaPath, kit::Reply::json(202, {{"queued", true}}));
  auto accepted = graph->send_repo_graph_delta(root(), kOrigin, "p", false);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(*accepted, (nlohmann::json{{"queued", true}}));
  // The state is saved once the upload is accepted, so a sync that follows has a base again.
  EXPECT_EQ(saved_hash(), current_hash());
}

TEST_F(GraphDeltaSync, AnUnreadableStateIsReplacedByAFullUpload) {
  cloud.on("POST", kDeltaPath, kit::Reply::json(200, {{"ok", true}}));
  // The path is asked for with the same origin and root that the sync uses, or the damaged file
  // would lie where nobody reads it.
  auto path = graph->get_graph_state_path(kOrigin, fs::path(root()));
  ASSERT_TRUE(path.ok());
  // The JSON breaks off in the middle, as after an interrupted write. load_graph_state gives an
  // error for such text, but the sync goes on as if there were no state.
  ASSERT_TRUE(support::fs::atomic_write(*path, "{\"origin\": \"github.com:team/app\", trunc").ok());

  auto answer = graph->send_repo_graph_delta(root(), kOrigin, "p", false);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  const auto bodies = delta_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["lastKnownHash"], "");
  EXPECT_TRUE(bodies[0].contains("fullGraph"));
  // The upload also replaced the damaged file, so the fault does not return at the next sync.
  EXPECT_EQ(saved_hash(), current_hash());
}

TEST_F(GraphDeltaSync, RepositoriesWithoutAnOriginKeepTheirOwnState) {
  cloud.on("POST", kDeltaPath, kit::Reply::json(200, {{"ok", true}}));
  kit::GitRepo other;
  other.commit("other one");

  // Both repositories use the origin "local", so the root alone keeps their states apart.
  ASSERT_TRUE(graph->send_repo_graph_delta(root(), "local", "a", false).ok());
  ASSERT_TRUE(graph->send_repo_graph_delta(other.path().string(), "local", "b", false).ok());
  auto bodies = delta_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["lastKnownHash"], "") << "the other repository's state was used";
  EXPECT_TRUE(bodies[1].contains("fullGraph"));

  // The first repository has not changed, and its state outlived the other one's upload, so this
  // sync has nothing to send.
  auto again = graph->send_repo_graph_delta(root(), "local", "a", false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["status"], "unchanged");
}

TEST(GraphDeltaPayloadForm, KeysInOrderAndAbsentPartsLeftOut) {
  GraphDeltaPayload p;
  p.origin = "o";
  p.lastKnownHash = "h";
  p.head = "line";
  // A delta that is set but holds no lists is written as {}, while an unset one leaves its key
  // out. The two must stay distinct.
  p.delta = GraphDelta{};
  p.truncated = false;
  p.since = 5;
  // The whole text is compared, so the key order counts. async is written as true although the
  // test does not set it.
  EXPECT_EQ(support::json::dump(graph_delta_payload_json(p)),
            R"({"origin":"o","lastKnownHash":"h","head":"line","delta":{},"truncated":false,"since":5,"async":true})");

  p.delta.reset();
  p.fullGraph = quorrel::services::repo::graph::FullGraph{{{"a", 1, {}}}, {{"main", "a"}}};
  // An unset bound drops its key altogether, so "since" is missing from the text expected below.
  p.since.reset();
  EXPECT_EQ(support::json::dump(graph_delta_payload_json(p)),
            R"({"origin":"o","lastKnownHash":"h","head":"line","fullGraph":{"nodes":[{"sha":"a","t":1,"p":[]}],"heads":[{"name":"main","sha":"a"}]},"truncated":false,"async":true})");
}

}  // namespace

// ---- the token road of every upload -------------------------------------------------------
// Uploads take their token through the road of every cloud call: renewed near expiry, and
// after a refusal of the token one refresh and the same upload sent again.
namespace upload_token {

using cloud_test::CloudTest;
using cloud_test::auth_reply;

using nlohmann::json;
using quorrel::services::diff::DiffService;
using quorrel::services::diff::DiffUploadRequest;
using quorrel::services::repo::graph::GraphService;

const std::string kOrigin = "github.com:team/app";
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

// One upload: the route it reaches, what the cloud answers once the token is taken, and the
// call that sends it (true when it reports success).
struct Upload {
  const char* name;
  const char* method;
  const char* path;
  // Sent back as the body of the 200 answer once the token is right, so it has the form that this
  // call can read.
  json accepted;
  // The calls give different result types; reducing them to a bool lets one loop run them all.
  std::function<bool()> send;
};

class UploadTokenTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The file is committed and then changed without a commit, so the diff upload has something to
    // send against csha.
    repo.write("a.txt", "one\n");
    csha = repo.commit("base");
    repo.write("a.txt", "two\n");
    git = std::make_shared<quorrel::services::git::GitService>(5000);
    diff = std::make_shared<DiffService>(git, api, support::paths::work_dir(), std::chrono::seconds(30));
    graph = std::make_shared<GraphService>(support::paths::work_dir(), nullptr, api);
    // By default a refresh succeeds and hands out access-2. The test of a refused refresh puts its
    // own reply in place of this one.
    cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));
  }

  // The send functions hold this fixture by pointer and the root by value, so the rows must not
  // outlive the test.
  std::vector<Upload> uploads() {
    const std::string root = repo.path().string();
    // The graph delta row forces a whole upload. Otherwise an unchanged graph with a saved state
    // would be answered without a request, and there would be no token to check.
    return {
        {"diff", "POST", "/v2/repos/peers", {{"acceptedFiles", json::array()}},
         [this, root] {
           DiffUploadRequest r;
           r.root = root;
           r.origin = kOrigin;
           r.csha = csha;
           r.initial_commit = csha;
           r.client_id = "0";
           r.force = true;
           return diff->send_project_diffs(r).ok();
         }},
        {"whole graph", "POST", "/v2/repos/graph", {{"cSHA", {{"sha", kSha}}}},
         [this, root] { return graph->send_repo_graph(root, kOrigin, "vscode-1").ok(); }},
        {"graph delta", "POST", "/v2/repos/graph-delta", {{"ok", true}},
         [this, root] { return graph->send_repo_graph_delta(root, kOrigin, "p1", true).ok(); }},
        {"agent diff removal", "DELETE", "/v2/repos/peers", {{"ok", true}},
         [this] { return api->delete_agent_diff(kOrigin, "agent-1").ok(); }},
    };
  }

  // The cloud takes only `good` and refuses any other token as the real one does.
  void accept_only(const Upload& u, const std::string& good) {
    // A function instead of a fixed reply, because the answer depends on the token in each
    // request. It copies the token and the body, so it does not rely on the row living on.
    cloud.on(u.method, u.path, [good, reply = u.accepted](const kit::Request& req) {
      if (req.header("Authorization") != "Bearer " + good) {
        return kit::Reply::json(401, {{"code", 401}, {"message", "Please authenticate"}});
      }
      return kit::Reply::json(200, reply);
    });
  }

  // What each request carried, the token left out.
  static std::string content(const kit::Request& req) {
    // Headers are left out, since the token travels there and is the one thing that may differ
    // between the two sends.
    std::string out = req.target + "\n" + req.body;
    for (const auto& p : req.parts) out += "\n" + p.name + "=" + p.content;
    return out;
  }

  kit::GitRepo repo;
  std::string csha;
  std::shared_ptr<quorrel::services::git::GitService> git;
  std::shared_ptr<DiffService> diff;
  std::shared_ptr<GraphService> graph;
};

TEST_F(UploadTokenTest, ARefusedTokenIsRefreshedOnceAndTheSameUploadLandsWithTheNewOne) {
  for (const Upload& u : uploads()) {
    SCOPED_TRACE(u.name);
    // Each row needs a new sign-in: the row before it ended with access-2, which the cloud would
    // accept at once, and no refresh would take place.
    sign_in();
    // Both counts grow over the rows, and some rows share a path, so the checks work on the
    // difference.
    const std::size_t refreshes = refresh_count();
    const std::size_t before = cloud.requests_for(u.method, u.path).size();
    accept_only(u, "access-2");
    EXPECT_TRUE(u.send());
    // One refusal leads to one refresh, not to a loop of them.
    EXPECT_EQ(refresh_count(), refreshes + 1);
    const auto sent = cloud.requests_for(u.method, u.path);
    // A row that fails here leaves the next rows to run.
    EXPECT_EQ(sent.size(), before + 2);
    // Besides letting other rows run, this guards the two lookups by index below.
    if (sent.size() != before + 2) continue;
    EXPECT_EQ(sent[before].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(sent[before + 1].header("Authorization"), "Bearer access-2");
    // The second send must repeat target, body and parts in full, so a consumed or half-built body
    // would show here.
    EXPECT_EQ(content(sent[before + 1]), content(sent[before]));
    // The new token is kept for later calls and not just used for the second send.
    EXPECT_EQ(api->get_tokens()->access.token, "access-2");
  }
}

TEST_F(UploadTokenTest, ARefusedRefreshEndsTheSessionAndTheUploadFails) {
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply{401, "revoked"});
  for (const Upload& u : uploads()) {
    SCOPED_TRACE(u.name);
    sign_in();
    const std::size_t before = cloud.requests_for(u.method, u.path).size();
    // access-2 is the token a refresh would have brought. It is never handed out here, so no
    // request can be accepted.
    accept_only(u, "access-2");
    EXPECT_FALSE(u.send());
    // One request more and no second: without a new token there is nothing to send the upload
    // again with.
    EXPECT_EQ(cloud.requests_for(u.method, u.path).size(), before + 1);
    EXPECT_FALSE(api->is_authenticated());
    EXPECT_TRUE(api->take_forced_sign_out());
  }
}

TEST_F(UploadTokenTest, ATokenNearItsExpiryIsRenewedBesideTheUpload) {
  for (const Upload& u : uploads()) {
    SCOPED_TRACE(u.name);
    // A lifetime of 60 seconds counts as near expiry, so the upload also sets off a renewal. The
    // token itself is still valid.
    sign_in(std::chrono::seconds(60));
    // The cloud takes just the old token, so the upload passes only if it goes out without waiting
    // for the new one.
    accept_only(u, "access-1");
    EXPECT_TRUE(u.send());
    // The renewal waits as one background task until the test runs it here; the new token can be
    // expected only after that.
    EXPECT_EQ(run_background(), 1u);
    EXPECT_EQ(api->get_tokens()->access.token, "access-2");
  }
}

}  // namespace upload_token
