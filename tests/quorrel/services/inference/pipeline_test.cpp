// Tests of history inference: range guard, cursor, persisting, full runs, estimate, evolution.
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../services/api/cloud_fixture.hpp"
#include "kit/signing_key.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/services/inference/pipeline.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/decisions/service.hpp"
#include "support/crypto.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::inference::pipeline;
using quorrel::services::decisions::DecisionService;

using kit::SigningKey;

// A finished reply with a single text block, which is where the callers put the story groups, the
// analysis or the edges.
json anthropic_reply(const std::string& text) {
  return {{"id", "msg"},
          {"content", json::array({{{"type", "text"}, {"text", text}}})},
          {"stop_reason", "end_turn"},
          {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
}

// The cloud, a signed prompt set, a model provider that answers by prompt, and a repository.
class InferenceTest : public cloud_test::CloudTest {
 protected:
  // The order matters: the options need the public key before the service is created, and the
  // service must be signed in before the provider key is saved.
  void SetUp() override {
    cloud_test::CloudTest::SetUp();
    auto o = options();
    o.prompt_signing_key_hex = key.public_hex();
    api = cloud_test::ApiService::create(store, o);
    sign_in();
    ASSERT_TRUE(api->save_anthropic_api_key("sk-test").ok());
    env.set("VELK_ANTHROPIC_URL", provider.url());
    decisions = std::make_shared<DecisionService>(store);

    // The catalogue is dumped once, because the signature covers exact bytes and the same string
    // has to be both signed and served. The system texts PASS1, PASS2 and EVOLVE are the markers
    // by which answer() tells the requests apart.
    const std::string catalogue = json{{"infer-pass1", {{"id", "p1"}, {"version", 1}, {"system", "PASS1"}}},
                                       {"infer-pass2", {{"id", "p2"}, {"version", 1}, {"system", "PASS2"}}},
                                       {"evolve-edges", {{"id", "e"}, {"version", 1}, {"system", "EVOLVE"}}}}
                                      .dump();
    cloud.on("GET", "/v2/prompts",
             kit::Reply::json(200, {{"signed", catalogue},
                                    {"signature", support::crypto::base64_encode(key.sign(catalogue))},
                                    {"keyId", 2}}));
    // An empty cursor with no intents is a repository never inferred before, so a test that sets
    // nothing else gets a first run.
    set_cursor("", 0);
    // The reply holds one result per uploaded story, with storyIndex equal to its position, so
    // story 0 becomes "intent-0".
    cloud.on("POST", "/v2/intents/save-history", [this](const kit::Request& r) {
      json body = r.json();
      json results = json::array();
      for (std::size_t i = 0; i < body["stories"].size(); ++i) {
        results.push_back({{"storyIndex", i}, {"intentId", "intent-" + std::to_string(i)}, {"action", "created"}});
      }
      return kit::Reply::json(200, {{"results", results}, {"created", results.size()}, {"skipped", 0}});
    });
    // With no dedup results, no decision is treated as already known. Tests that need a duplicate
    // register their own reply.
    cloud.on("POST", "/v2/decisions/batch-dedup", kit::Reply::json(200, {{"results", json::array()}}));
    cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, {{"success", true}}));
    provider.on("POST", "/v1/messages", [this](const kit::Request& r) { return answer(r.json()); });
  }

  // The provider's counts, read under its lock since its server threads write them.
  struct Calls {
    int pass1 = 0;
    int evolve = 0;
    std::map<std::string, int> pass2;
  };
  // Returns a copy, so a test can compare the counts without holding the lock that answer() needs.
  Calls calls() {
    std::lock_guard lock(mu);
    return {pass1_calls, evolve_calls, pass2_calls};
  }
  // The named story is answered with an HTTP 400. An empty title turns the failure off, as the
  // scripted stories always have one.
  void fail_story(std::string title) {
    std::lock_guard lock(mu);
    fail_title = std::move(title);
  }
  // The story's analysis answers prose instead of JSON.
  void garble_story(std::string title) {
    std::lock_guard lock(mu);
    garbled_title = std::move(title);
  }

  // Calling this again replaces the earlier reply, which lets one test step through several cursor
  // states.
  void set_cursor(const std::string& sha, int intents) {
    cloud.on("GET", "/v2/repos/last-inferred-sha",
             kit::Reply::json(200, {{"lastInferredSha", sha}, {"intentCount", intents}}));
  }

  // Pass 1 puts every ten commits into one story; pass 2 gives each story one decision on a
  // shared file; evolution links the first two stories.
  kit::Reply answer(const json& request) {
    const std::string system = request["system"];
    const std::string user = request["messages"][0]["content"];
    // Held for the whole answer, since the counters and the scripted titles are shared with the
    // test thread.
    std::lock_guard lock(mu);
    if (system.starts_with("PASS1")) {
      ++pass1_calls;
      std::vector<std::string> shas;
      // The commits are taken from the prompt itself, so the stories hold only those that the
      // pipeline really sent.
      static const std::regex sha_re(R"re("sha": "([0-9a-f]+)")re");
      for (std::sregex_iterator it(user.begin(), user.end(), sha_re), end; it != end; ++it) shas.push_back((*it)[1]);
      json groups = json::array();
      // Fifty commits give five groups, "Story 0" to "Story 4". The last group is shorter when the
      // count is no multiple of ten.
      for (std::size_t i = 0; i < shas.size(); i += 10) {
        json commits = json::array();
        for (std::size_t k = i; k < std::min(shas.size(), i + 10); ++k) commits.push_back(shas[k]);
        groups.push_back({{"title", "Story " + std::to_string(i / 10)},
                          {"summary", "s"},
                          {"templateType", "feature"},
                          {"value_hint", "high"},
                          {"commits", commits}});
      }
      // The groups are sent inside a code fence, so the run also depends on fenced replies being
      // read.
      return kit::Reply::json(200, anthropic_reply("```json\n" + groups.dump() + "\n```"));
    }
    if (system.starts_with("PASS2")) {
      static const std::regex title_re(R"(Story: (Story \d+))");
      std::smatch m;
      std::regex_search(user, m, title_re);
      const std::string title = m[1];
      // This returns before the counter below, so a refused story does not show up in pass2_calls.
      // A garbled one does, as it is counted before its prose goes out.
      if (title == fail_title) return kit::Reply(400, R"({"error":{"message":"scripted failure"}})");
      ++pass2_calls[title];
      if (title == garbled_title) return kit::Reply::json(200, anthropic_reply("I could not decide on this story."));
      // Every decision names src/core.txt, and this shared file is what brings the stories into
      // one evolution bucket.
      json reply = {{"intent", {{"title", title}, {"description", "d"}, {"templateType", "feature"}}},
                    {"decisions", json::array({{{"type", "fork"},
                                                {"summary", "Decision of " + title},
                                                {"rationale", "r"},
                                                {"relatedFiles", {"src/core.txt"}}}})}};
      return kit::Reply::json(200, anthropic_reply(reply.dump()));
    }
    // Any system text other than the two passes lands here. The edge names decisions by position,
    // so "s1:d0" is the first decision of the second story.
    ++evolve_calls;
    return kit::Reply::json(
        200, anthropic_reply(R"({"edges":[{"earlier":"s0:d0","later":"s1:d0","type":"supersedes"}]})"));
  }

  // The remote is needed for the guard to look up a cursor; without one it proceeds blind.
  void make_history(int commits) {
    repo.add_remote("origin", "git@github.com:team/app.git");
    for (int i = 0; i < commits; ++i) {
      repo.write("src/core.txt", "v" + std::to_string(i));
      // The second file cycles through f0 to f6, so commits touch different files as well as the
      // shared one.
      repo.write("src/f" + std::to_string(i % 7) + ".txt", std::to_string(i));
      std::string subject = "Change " + std::to_string(i);
      // Commits 3, 18, 33 and 48 get pull request numbers 103, 118, 133 and 148; commits 5, 25 and
      // 45 get a NOTE line in the body. Keep some of them among the newest fifty, since a first
      // run reads no further back.
      if (i % 15 == 3) subject += " (#" + std::to_string(100 + i) + ")";
      if (i % 20 == 5) subject += "\n\n// NOTE: body";
      repo.commit(subject);
    }
  }

  // The tool reports a login and a merged pull request with one human and one bot comment. Other
  // calls get an empty object and succeed.
  void fake_forge() {
    bin.add("gh", R"(case "$1 $2" in
  "auth status") exit 0 ;;
  "pr view") echo '{"state":"MERGED","body":"PR text","comments":[{"author":{"login":"ana"},"body":"ok"},{"author":{"login":"ci[bot]"},"body":"bot"}]}' ;;
  *) echo '{}' ;;
esac)");
  }

  // Takes what has arrived without waiting and empties the receiver, so callers that poll must
  // keep the earlier records themselves.
  std::vector<json> records() {
    std::vector<json> out;
    while (true) {
      auto item = rx.try_recv();
      if (!item) break;
      out.push_back(json::parse(item.value->json.dump()));
    }
    return out;
  }

  // The actions as their bindings run them: the data read as the action's record, then the
  // pipeline started on this fixture's services.
  support::Result<json> run_action(const json& data) {
    auto read = quorrel::services::inference::types::read_run_request(data, "RunInferenceRequest");
    if (!read.ok()) return read.error();
    // The empty last argument means that no feature hook is handed over; the catalog test calls
    // start_run itself for that reason.
    return start_run(RunRequest{read->first, read->second}, api, decisions, tx, *rt, {});
  }
  support::Result<json> estimate_action(const json& data) {
    auto read = quorrel::services::inference::types::read_run_request(data, "EstimateRequest");
    if (!read.ok()) return read.error();
    return estimate_run(read->first, read->second, api, tx);
  }
  support::Result<json> evolve_action(const json& data) {
    auto read = support::record::read<EvolveRequest>(data);
    if (!read.ok()) return read.error();
    return start_evolve(*read, api, decisions, tx, *rt);
  }
  // A request that cannot be read returns a plain error, while a failure of the persist step
  // itself is turned into a reply by shaped_failure.
  support::Result<json> test_persist_action(const json& data) {
    auto read = support::record::read<TestPersistRequest>(data);
    if (!read.ok()) return read.error();
    // As the action answers it: a failure in the shape its binding declares.
    static const quorrel::state::Binder engine = quorrel::state::engine_domains();
    const quorrel::handlers::IpcMessage msg{"inference", "test-persist", data, "0", std::nullopt};
    return quorrel::state::shaped_failure(*engine.failure_shape("inference", "test-persist"), msg,
                                          test_persist(read->repo_path, api, decisions));
  }

  // Runs one "run" request and collects progress records until the run ends.
  std::vector<json> run_and_collect(json data) {
    // The argument must come from run_data(), because the wait at the end works out the stem from
    // last_data.
    auto reply = run_action(data);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message());
    if (!reply.ok()) return {};
    // Kept because stem_for() needs the commit count that the guard chose, which is known only
    // from the reply.
    last_reply = *reply;
    std::vector<json> seen;
    EXPECT_TRUE(kit::eventually(
        [&] {
          for (auto& r : records()) seen.push_back(r);
          // All records so far are searched, as one drain can bring the final record along with
          // others. Evolution's own progress does not end the wait, since "Complete:" counts only
          // for the inference pipeline.
          for (const auto& r : seen) {
            const std::string msg = r["message"];
            if (r["phase"] == "error" || (r["pipeline"] == "inference" && msg.starts_with("Complete:")) ||
                msg == "No commits found")
              return true;
          }
          return false;
        },
        std::chrono::seconds(60)));
    // The last record can arrive before the run gives up its stem. Without this wait, a second run
    // started right away could be refused as already in progress.
    EXPECT_TRUE(kit::eventually([&] { return !stem_in_progress(stem_for(last_data)); }));
    return seen;
  }

  std::string stem_for(const json& data) {
    RunRequest r{data["repoPath"], {}};
    // The stem depends on the selection, so the guard's count goes first and the requested one is
    // used only when there was no auto mode. A first run asked for no count but is claimed under
    // 50.
    r.options.commits = last_reply.contains("autoMode") ? last_reply["autoMode"]["commits"].get<std::uint32_t>()
                                                         : data.value("commits", 0u);
    return run_stem(r);
  }

  static std::vector<std::string> messages(const std::vector<json>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r["message"]);
    return out;
  }
  // Compares prefixes, so a check can leave out a tail that varies, such as a provider's error
  // text.
  static bool has(const std::vector<json>& rs, const std::string& prefix) {
    for (const auto& r : rs) {
      if (r["message"].get<std::string>().starts_with(prefix)) return true;
    }
    return false;
  }

  json run_data() {
    last_data = {{"repoPath", repo.path().string()}};
    return last_data;
  }

  // First, so they outlast the provider's threads and the run time's background work.
  std::mutex mu;
  int pass1_calls = 0;
  int evolve_calls = 0;
  std::map<std::string, int> pass2_calls;
  std::string fail_title;
  std::string garbled_title;
  SigningKey key;
  kit::ScopedEnv env;
  kit::FakeHttpServer provider;
  kit::GitRepo repo;
  kit::FakeBin bin;
  std::shared_ptr<DecisionService> decisions;
  ProgressSender tx{1024};
  // Subscribed when the fixture is built, so records sent before a test starts reading are still
  // received. It must stay declared after tx, from which it is initialised.
  ProgressSender::Receiver rx = tx.subscribe();
  std::shared_ptr<quorrel::runtime::Runtime> rt = std::make_shared<quorrel::runtime::Runtime>(2);
  json last_reply;
  json last_data;
};

TEST_F(InferenceTest, RangeEndpointsAndRevisionsNeverReadAsOptions) {
  using P = std::pair<std::string, std::string>;
  // Two and three dots give the same endpoints, and "X^!" becomes the parent and the commit
  // itself. A missing endpoint or one with a leading dash is refused on either side.
  EXPECT_EQ(parse_range_endpoints("A..B"), (P{"A", "B"}));
  EXPECT_EQ(parse_range_endpoints("A...B"), (P{"A", "B"}));
  EXPECT_EQ(parse_range_endpoints("X^!"), (P{"X^", "X"}));
  for (const char* none : {"..B", "A..", "A", "^!", "A..--output=x", "--all..B"}) {
    EXPECT_FALSE(parse_range_endpoints(none)) << none;
  }
  repo.commit("one");
  EXPECT_EQ(rev_parse(repo.path().string(), "HEAD"), repo.head());
  // git would read "--all" as an option and list every ref, so it must give no revision.
  EXPECT_FALSE(rev_parse(repo.path().string(), "--all"));
  EXPECT_FALSE(rev_parse(repo.path().string(), "nope"));
  // Equal names count as ancestor and descendant even though "x" names no commit here.
  EXPECT_TRUE(is_ancestor(repo.path().string(), "x", "x"));
  EXPECT_FALSE(is_ancestor(repo.path().string(), "--help", repo.head()));
}

TEST_F(InferenceTest, GuardChoosesTheRangeOrAsksForADecision) {
  make_history(4);
  const std::string head = repo.head();
  const std::string two_back = repo.git("rev-parse", "HEAD~2");
  const std::string path = repo.path().string();
  // The count for a resume is the commits after the cursor plus one: HEAD~2 leaves two, giving 3
  // in place of the requested 10, and a cursor at HEAD gives 1. Existing intents without a usable
  // cursor block the run unless it is forced, and this holds for an explicit range too.
  struct Case {
    std::string cursor;
    int intents;
    std::uint32_t commits;
    std::optional<std::string> range;
    bool force;
    std::string want;  // "blocked:<reason>" or "<mode>/<count>" or "explicit"
  } cases[] = {
      {"", 0, 0, {}, false, "first-run/50"},
      {two_back, 5, 10, {}, false, "resume/3"},
      {head, 5, 0, {}, false, "head-equals-last/1"},
      {"0123456789012345678901234567890123456789", 7, 0, {}, false, "blocked:populated_repo_no_clean_resume"},
      {"0123456789012345678901234567890123456789", 7, 0, {}, true, "fallback-rewritten/50"},
      {"", 3, 0, {}, false, "blocked:populated_repo_no_clean_resume"},
      {"", 3, 0, std::string("HEAD~1..HEAD"), false, "blocked:populated_repo_no_clean_resume"},
      {"", 0, 0, std::string("HEAD~1..HEAD"), false, "explicit"},
      {"", 3, 0, std::string("HEAD~1..HEAD"), true, "explicit"},
  };
  for (const auto& c : cases) {
    set_cursor(c.cursor, c.intents);
    InferenceConfig options;
    options.commits = c.commits;
    options.commit_range = c.range;
    options.force = c.force;
    auto plan = evaluate_inference_plan(path, options, *api);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    // The outcome is folded into one string, with blocked tested first. The count is read only in
    // auto mode, as an explicit range need not have one.
    std::string got = plan->blocked ? "blocked:" + plan->decision.reason
                      : plan->auto_mode ? plan->auto_mode->mode + "/" + std::to_string(*plan->commits)
                                        : "explicit";
    EXPECT_EQ(got, c.want) << c.cursor << " " << c.intents;
  }

  repo.branch("feature");
  repo.checkout("feature");
  // An empty cursor would be a plain first run on the default branch, so the branch alone causes
  // the block here.
  set_cursor("", 0);
  auto off = evaluate_inference_plan(path, {}, *api);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->blocked);
  EXPECT_EQ(off->decision.to_json()["reason"], "non_default_branch");
  EXPECT_EQ(off->decision.to_json()["isDefaultBranch"], false);
  InferenceConfig forced;
  forced.force = true;
  auto allowed = evaluate_inference_plan(path, forced, *api);
  ASSERT_TRUE(allowed.ok());
  EXPECT_FALSE(allowed->blocked);
  // A forced run on a side branch may go ahead but must not move the cursor, which would otherwise
  // point at a commit outside the default branch.
  EXPECT_FALSE(allowed->advance_cursor);

  // Force overrides a decision, not a failed lookup: with the cursor unknown the plan is an error
  // even though forced is set.
  cloud.on("GET", "/v2/repos/last-inferred-sha", kit::Reply(500, "down"));
  auto failed = evaluate_inference_plan(path, forced, *api);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("will not write intents blind"), std::string::npos);
}

TEST_F(InferenceTest, GuardWithoutRemoteProceedsBlind) {
  repo.commit("one");
  auto plan = evaluate_inference_plan(repo.path().string(), {}, *api);
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(plan->auto_mode);
  EXPECT_EQ(plan->auto_mode->mode, "fallback-no-remote");
  // An explicit count is the caller's own choice, so no auto mode is reported for it.
  InferenceConfig counted;
  counted.commits = 5;
  auto explicit_plan = evaluate_inference_plan(repo.path().string(), counted, *api);
  ASSERT_TRUE(explicit_plan.ok());
  EXPECT_FALSE(explicit_plan->auto_mode);
  // With no remote there is no repository to ask the cloud about, so the lookup must not happen at
  // all.
  EXPECT_TRUE(cloud.requests_for("GET", "/v2/repos/last-inferred-sha").empty());
}

TEST_F(InferenceTest, RangeCursorAdvancesOnlyWithoutAGap) {
  make_history(6);
  const std::string path = repo.path().string();
  // With six commits HEAD~5 is the root and the cursor sits at HEAD~3. The first range covers
  // everything after it and may advance to HEAD. HEAD~1..HEAD would leave out HEAD~2 and HEAD~1,
  // and a range ending at HEAD~4 would move the cursor back.
  const std::string c2 = repo.git("rev-parse", "HEAD~3");
  set_cursor(c2, 4);
  EXPECT_EQ(compute_range_cursor_advance(path, "HEAD~5..HEAD", *api), repo.head());
  EXPECT_FALSE(compute_range_cursor_advance(path, "HEAD~1..HEAD", *api)) << "starts after the cursor";
  EXPECT_FALSE(compute_range_cursor_advance(path, "HEAD~5..HEAD~4", *api)) << "ends before the cursor";
}

TEST_F(InferenceTest, PersistSkipsResultsWithoutAStoryIndexAndAttachesEdges) {
  make_history(2);
  // The first result has no storyIndex and the second has it as text, so neither can be matched to
  // a story. The third has no action and counts as created.
  cloud.on("POST", "/v2/intents/save-history",
           kit::Reply::json(200, {{"results", json::array({{{"intentId", "i-none"}},
                                                           {{"storyIndex", "1"}, {"intentId", "i-text"}},
                                                           {{"storyIndex", 0}, {"intentId", "i0"}},
                                                           {{"storyIndex", 1}, {"intentId", "i1"}, {"action", "skipped"}}})}}));
  // Decision 1, the one of the second story, is reported as existing under X. The edge that names
  // "s1:d0" therefore has to be attached to X.
  cloud.on("POST", "/v2/decisions/batch-dedup",
           kit::Reply::json(200, {{"results", json::array({{{"action", "skip"}, {"index", 1}, {"existingId", "X"}}})}}));
  cloud.on("PATCH", "/v2/decisions/X/edges", kit::Reply::json(200, {{"success", true}}));
  auto stories = fixed_stories();
  kit::LogCapture logs;
  auto result = persist_stories(repo.path().string(), stories, {{"s0:d0", "s1:d0", "reinforces", {}}}, "abc", api,
                                decisions);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->created, 1u);
  EXPECT_EQ(result->skipped, 1u);
  EXPECT_EQ(result->decisions, 1u) << "the second decision was deduplicated";
  // A skipped story still has an intent, so it is listed along with the created one.
  ASSERT_EQ(result->story_intents.size(), 2u);
  EXPECT_EQ(result->story_intents[0].second, "i0");
  EXPECT_EQ(logs.count("Save-history: result without a valid storyIndex skipped"), 2u);

  auto ingest = cloud.requests_for("POST", "/v2/intents/save-history");
  ASSERT_EQ(ingest.size(), 1u);
  json body = ingest[0].json();
  EXPECT_EQ(body["lastInferredSha"], "abc");
  // The origin is sent in normalised form, without the user and the ".git" of the remote URL.
  EXPECT_EQ(body["origin"], "github.com:team/app");
  auto edges = cloud.requests_for("PATCH", "/v2/decisions/X/edges");
  ASSERT_EQ(edges.size(), 1u);
  // The edge is written on the later decision and points back to the earlier one.
  EXPECT_EQ(edges[0].json()["reinforces"].size(), 1u);
  // The journal is filed under the intent id that the cloud returned, not under the story's
  // position.
  auto journal = decisions->get_session("i0");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->decisions[0].context, "Needed automatic retry on expired tokens");
}

TEST_F(InferenceTest, RunRefusesBadRangesAndAsksBeforeOverwritingHistory) {
  make_history(2);
  // Both selections are set, which is refused before the cloud is asked anything.
  auto both = run_action({{"repoPath", repo.path().string()}, {"commitRange", "a..b"}, {"commits", 5}});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), "infer_history: `commits` and `commit_range` are mutually exclusive — set only one");
  EXPECT_TRUE(cloud.requests_for("GET", "/v2/repos/last-inferred-sha").empty()) << "refused before the guard";

  set_cursor("", 3);
  auto blocked = run_action({{"repoPath", repo.path().string()}, {"commitRange", "HEAD~1..HEAD"}});
  // Needing a decision is a successful reply with a status, not an error, and no model call may
  // have been paid for by then.
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ((*blocked)["status"], "needs_decision");
  EXPECT_EQ((*blocked)["decision"]["reason"], "populated_repo_no_clean_resume");
  EXPECT_TRUE(provider.requests_for("POST", "/v1/messages").empty());

  // A second run of the same repository and selection while one runs is refused.
  set_cursor("", 0);
  // The stem is claimed by hand with the count that a first run gets, so it equals the one
  // run_action() will try to claim.
  RunRequest same{repo.path().string(), {}};
  same.options.commits = kBoundedScan;
  ASSERT_TRUE(claim_stem(run_stem(same)));
  auto twice = run_action({{"repoPath", repo.path().string()}});
  // Released before the assertions, so that a failing check does not leave the stem claimed for
  // later tests.
  release_stem(run_stem(same));
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().message().find("already in progress"), std::string::npos);
}

TEST_F(InferenceTest, FullRunGroupsAnalysesUploadsAndResumesWithoutRepeatingModelCalls) {
  // Sixty commits are more than a first run scans: the newest fifty are read, which makes five
  // stories.
  make_history(60);
  fake_forge();
  const std::string head = repo.head();

  // First attempt: the fourth story's analysis fails after three were stored.
  fail_story("Story 3");
  auto first = run_and_collect(run_data());
  EXPECT_EQ(last_reply["autoMode"]["mode"], "first-run");
  EXPECT_TRUE(has(first, "Extracting commit data..."));
  EXPECT_TRUE(has(first, "Grouping commits into stories (Pass 1)..."));
  EXPECT_TRUE(has(first, "Pipeline failed: Anthropic API error")) << ::testing::PrintToString(messages(first));
  EXPECT_FALSE(has(first, "GitHub CLI")) << "the forge tool was usable";
  // Upload comes after all analyses, so a run that fails among them must leave the cloud
  // untouched.
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/intents/save-history").empty());
  EXPECT_EQ(calls().pass1, 1);
  EXPECT_EQ(calls().pass2.size(), 3u);

  // Files of another run still in progress survive the sweep; those of finished runs go,
  // except their extraction checkpoints.
  const auto dir = inference_dir();
  // The names stand for two other runs: "deadbeef" is claimed below and counts as running, "cafe"
  // is not. Only the sweep of the second run can remove them, as they are written after the first.
  for (const char* name : {"deadbeef.ckpt", "cafe.ckpt", "cafe.pass1.json", "cafe.extract.json"}) {
    std::ofstream(dir / name) << "{}\n";
  }
  ASSERT_TRUE(claim_stem("deadbeef"));

  // A second run of the same request resumes from every checkpoint.
  fail_story("");
  auto second = run_and_collect(run_data());
  const auto msgs = messages(second);
  EXPECT_TRUE(has(second, "Extractor resumed from checkpoint (50 commits)")) << ::testing::PrintToString(msgs);
  EXPECT_TRUE(has(second, "Pass 1 resumed from checkpoint (5 groups)"));
  // The analysis goes on with the fourth story, so the three stored ones cost nothing again.
  EXPECT_TRUE(has(second, "Resumed from checkpoint: 3/5 stories already done"));
  EXPECT_TRUE(has(second, "Analyzing story 4/5: Story 3"));
  EXPECT_TRUE(has(second, "Inference complete: 5 stories, 5 decisions, 0 lessons. Starting evolution..."));
  EXPECT_TRUE(has(second, "Bucket 1/1: 5 stories, 5 decisions"));
  EXPECT_TRUE(has(second, "Complete: 5 new intents, 0 skipped, 5 decisions"));
  const Calls done = calls();
  // One grouping call over both runs shows that the groups came from the checkpoint. Each story is
  // likewise counted once, as the refused request was never counted.
  EXPECT_EQ(done.pass1, 1);
  for (const auto& [title, count] : done.pass2) EXPECT_EQ(count, 1) << title;
  EXPECT_EQ(done.pass2.size(), 5u);
  EXPECT_EQ(done.evolve, 1);

  auto ingest = cloud.requests_for("POST", "/v2/intents/save-history");
  ASSERT_EQ(ingest.size(), 1u);
  json body = ingest[0].json();
  // The single upload carries all five stories, including the three restored from the first run.
  EXPECT_EQ(body["stories"].size(), 5u);
  // The cursor moves to the head of the branch although the ten oldest commits were not read.
  EXPECT_EQ(body["lastInferredSha"], head);
  EXPECT_FALSE(cloud.requests_for("POST", "/v2/decisions/sync").empty());

  // Tier 2 reached the pull requests through the fake forge tool.
  bool pr_seen = false;
  // Commits 18, 33 and 48 are among the fifty read and have pull request numbers, so the text has
  // to turn up in some model request.
  for (const auto& r : provider.requests_for("POST", "/v1/messages")) {
    if (r.body.find("PR text") != std::string::npos) pr_seen = true;
  }
  EXPECT_TRUE(pr_seen);

  release_stem("deadbeef");
  // The finished run's own files are gone too. Of "cafe" only the extraction checkpoint remains,
  // and "deadbeef" was still claimed when the sweep ran.
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"cafe.extract.json", "deadbeef.ckpt"}));
}

// A story whose analysis cannot be read ends the run without being kept: the next run asks
// the model about it again instead of uploading it without its decisions.
TEST_F(InferenceTest, AnUnreadableStoryAnalysisIsAskedAgainNotKept) {
  // Twenty commits make two stories, so one can succeed before the other is garbled.
  make_history(20);
  fake_forge();
  garble_story("Story 1");
  auto first = run_and_collect(run_data());
  EXPECT_TRUE(has(first, "Pipeline failed: ")) << ::testing::PrintToString(messages(first));
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/intents/save-history").empty());

  garble_story("");
  auto second = run_and_collect(run_data());
  // Only "Story 0" was stored. Had the prose answer been kept, this would read 2/2.
  EXPECT_TRUE(has(second, "Resumed from checkpoint: 1/2 stories already done")) << ::testing::PrintToString(messages(second));
  // One call for the garbled answer and one for the repeat.
  EXPECT_EQ(calls().pass2["Story 1"], 2);
  const auto ingest = cloud.requests_for("POST", "/v2/intents/save-history");
  ASSERT_EQ(ingest.size(), 1u);
  // Each uploaded story has its decision, so none went up empty.
  for (const auto& story : ingest[0].json()["stories"]) EXPECT_EQ(story["decisions"].size(), 1u) << story.dump();
}

// After a run, the feature catalog is built by the hook the run was handed (the engine's own),
// for the repository's origin, and its count is reported.
TEST_F(InferenceTest, TheFeatureCatalogIsBuiltByTheHookTheRunWasHanded) {
  make_history(12);
  // The forge tool fails here, and the run still has to reach the catalog step.
  bin.add_fixed("gh", "", 1, "not logged in");
  env.set("VELK_FEATURE_EXTRACTION", "1");
  // The cloud lists one feature while the hook answers three, so the reported "3" can only be the
  // hook's count.
  cloud.on("GET", "/v2/features", kit::Reply::json(200, {{"features", json::array({{{"level", "feature"}}})}}));
  std::mutex built_mu;
  std::vector<std::pair<std::string, bool>> built;
  // The hook holds references to locals of this test and runs on a background thread, so the test
  // must not return before the run has ended.
  FeatureBuild hook = [&](const std::string& origin, const ApiPtr&, bool update) -> support::Result<std::size_t> {
    std::lock_guard lock(built_mu);
    built.emplace_back(origin, update);
    return std::size_t{3};
  };

  auto read = quorrel::services::inference::types::read_run_request(run_data(), "RunInferenceRequest");
  ASSERT_TRUE(read.ok());
  auto reply = start_run(RunRequest{read->first, read->second}, api, decisions, tx, *rt, hook);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  last_reply = *reply;
  std::vector<json> seen;
  EXPECT_TRUE(kit::eventually(
      [&] {
        for (auto& r : records()) seen.push_back(r);
        // Stops on a failure as well, so a broken run is reported at once instead of after the
        // full minute.
        return has(seen, "Features: 3 in catalog") || has(seen, "Pipeline failed");
      },
      std::chrono::seconds(60)))
      << ::testing::PrintToString(messages(seen));
  EXPECT_TRUE(has(seen, "Features: 3 in catalog")) << ::testing::PrintToString(messages(seen));
  // Waiting for the stem to be released keeps the captured locals alive for as long as the run may
  // use them.
  EXPECT_TRUE(kit::eventually([&] { return !stem_in_progress(stem_for(last_data)); }));
  std::lock_guard lock(built_mu);
  // One call is expected, with the normalised origin and the update flag set.
  EXPECT_EQ(built, (std::vector<std::pair<std::string, bool>>{{"github.com:team/app", true}}));
}

TEST_F(InferenceTest, EstimatePricesTheGuardedSelection) {
  make_history(12);
  bin.add_fixed("gh", "", 1, "not logged in");
  auto reply = estimate_action({{"repoPath", repo.path().string()}});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The scan would allow fifty commits but the repository has twelve, so the count is what was
  // really found.
  EXPECT_EQ((*reply)["commit_count"], 12);
  EXPECT_EQ((*reply)["forge"], "GitHub");
  // The forge is known from the remote URL, so it is named even though its tool is not logged in.
  EXPECT_EQ((*reply)["forge_cli_available"], false);
  EXPECT_EQ((*reply)["autoMode"]["mode"], "first-run");
  EXPECT_EQ((*reply)["estimate"]["est_stories"], 5);
  auto rs = records();
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back()["message"], "Estimate ready — 12 commits");
  // An estimate must cost nothing, so the model provider may not be called.
  EXPECT_TRUE(provider.requests_for("POST", "/v1/messages").empty());
}

TEST_F(InferenceTest, EvolveAnswersAtOnceAndClassifiesInTheBackground) {
  auto missing = evolve_action(json::object());
  ASSERT_FALSE(missing.ok());
  // The request is read before anything starts, so a missing field is an error in the direct reply
  // rather than a later progress record.
  EXPECT_EQ(missing.error().message(), "missing field `stories`");
  EXPECT_FALSE(evolve_action({{"stories", json::array()}, {"model", nullptr}}).ok());

  json decision = {{"type", "fork"}, {"summary", "Use a cache"}, {"rationale", "r"}, {"relatedFiles", {"src/a.rs"}}};
  json story = {{"title", "t"}, {"summary", "s"}, {"templateType", "feature"}, {"commits", {"a"}},
                {"decisions", {decision}}};
  // The same story is sent twice: both copies name src/a.rs, so they fall into one bucket with two
  // decisions.
  auto reply = evolve_action({{"stories", {story, story}}});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The text is compared whole, and the keys stand in alphabetical order because the JSON library
  // sorts them.
  EXPECT_EQ(reply->dump(), R"({"message":"Evolution pipeline started","started":true})");
  std::vector<json> seen;
  // The reply says only that work has started, so the outcome has to be awaited through the
  // progress records. This message comes after classification, so the call count can be read then.
  ASSERT_TRUE(kit::eventually([&] {
    for (auto& r : records()) seen.push_back(r);
    return has(seen, "Annotating decisions...");
  }));
  EXPECT_TRUE(has(seen, "Bucket 1/1: 2 stories, 2 decisions"));
  EXPECT_EQ(calls().evolve, 1);
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/intents/save-history").empty()) << "no repository, nothing persisted";
}

TEST_F(InferenceTest, UnknownActionAndTestPersistWithoutOrigin) {
  repo.commit("one");
  auto reply = test_persist_action({{"repoPath", repo.path().string()}});
  // The missing origin arrives as a successful result whose body says success is false. A request
  // without repoPath stays an error, as it fails before the shaping.
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["success"], false);
  EXPECT_EQ((*reply)["error"], "No remote origin found for " + repo.path().string());
  EXPECT_FALSE(test_persist_action(json::object()).ok());
}

}  // namespace

// The run stem names checkpoint files of earlier runs: the hash stays the one they were named by.
TEST(InferenceRunStem, PathHashIsTheStoredOne) {
  // The cases cover empty text, non-ASCII text, bytes that are not valid UTF-8, a long string, and
  // lengths of seven and eight bytes. The hash works on raw bytes, so the text must not be
  // normalised or repaired first. If a value changes, checkpoints already on disk are no longer
  // found.
  const struct {
    std::string text;
    std::uint64_t want;
  } cases[] = {
      {"", 3476900567878811119u},
      {"a", 8186225505942432243u},
      {"/home/dev/app:count=100", 17772822391190659624u},
      {"/home/dev/app:range=abc123..def456", 15347166286319256151u},
      {"/srv/проект/ünï:count=7", 7199561051597657028u},
      {std::string("bad\xff\xfe utf8:count=1"), 8369666717524068754u},
      {std::string(1000, 'x'), 3686095087921407121u},
      {"1234567", 13377084036623622212u},
      {"12345678", 4669193037608055501u},
  };
  for (const auto& c : cases) EXPECT_EQ(path_hash(c.text), c.want) << c.text.size() << " bytes";
}
