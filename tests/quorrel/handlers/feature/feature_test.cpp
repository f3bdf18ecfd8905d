// The "feature" and "evolutionTrack" domains as editors reach them: over the socket, through
// the router callback, against a fake cloud with a signed prompt catalogue and a scripted
// model provider.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/features/model_fixture.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;
using quorrel::state::QuorrelState;

constexpr const char* kOrigin = "github.com:team/app";

// Prompts put in the signed catalogue, at version 3 in SetUp. Both show up later in an upload's
// model version, "evolution-tracks@v3".
const std::vector<std::string> kPrompts = {"feature-accretion", "feature-hierarchy", "feature-categorize",
                                           "feature-placement", "evolution-tracks"};

// Each request travels from editor a through the router to the engine, which reads the fake cloud,
// asks the scripted model where a pipeline needs it, and uploads the outcome. Tests check three
// ends of that path: the reply, the requests the cloud recorded and the progress records. Routes
// and model answers are registered again halfway through a test to play a later state of the
// cloud, so the order of steps inside a test matters.
class FeaturesOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // The addresses and the public key are set before create(), so the engine finds the fakes at
    // whatever point it reads them.
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", model.server.url());
    env.set("VELK_PROMPT_SIGNING_KEY", key.public_hex());
    cloud.on("GET", "/v2/prompts", kit::Reply::json(200, key.catalogue(kPrompts, 3)));
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    // Replaces the whole "userSettings" object, not just this one entry; a setting added before
    // this line would be lost.
    ASSERT_TRUE(state->storage->write([](json& root) { root["userSettings"] = {{"anthropicApiKey", "sk-test"}}; }).ok());
    // Subscribed before the bridge starts, so no request can send a progress record that the tests
    // miss.
    progress = state->inference_progress_tx.subscribe();
    bridge.start(state);
  }
  // Drops only the bridge's hold on the engine. The fixture's own pointer keeps it alive until the
  // members are destroyed.
  void TearDown() override { bridge.stop(); }

  json request(const std::string& domain, const std::string& action, const json& data) {
    return bridge.request(domain, action, data);
  }

  // The progress records sent so far, as "pipeline/phase step/total message".
  std::vector<std::string> drain_progress() {
    // Takes whatever is waiting and stops at the first empty read, so call it after the reply has
    // arrived. Records are consumed: a second call shows only what was sent since the first, which
    // lets each step compare its own list exactly.
    std::vector<std::string> out;
    while (true) {
      auto got = progress.try_recv();
      if (!got) break;
      const auto& r = got.value->json;
      out.push_back(r["pipeline"].get<std::string>() + "/" + r["phase"].get<std::string>() + " " +
                    std::to_string(r["step"].get<int>()) + "/" + std::to_string(r["total"].get<int>()) + " " +
                    r["message"].get<std::string>());
      // Progress records must not carry a result; the outcome belongs to the reply.
      EXPECT_FALSE(r.contains("result"));
    }
    return out;
  }

  // Members are destroyed from the bottom up: the bridge and the engine go before the environment,
  // the model and the cloud they use. Keep that order when adding a member.
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  model_test::FakeModel model;
  model_test::SigningKey key;
  kit::ScopedEnv env;
  std::shared_ptr<QuorrelState> state;
  support::Broadcast<quorrel::channels::InferenceProgressUpdate>::Receiver progress;
  engine_socket::Bridge bridge;
};

// Rebuilds from three intents, then extends the stored catalog with a fourth. The cloud's answers
// are swapped in between, because the fake does not turn an upload into a later GET answer by
// itself.
TEST_F(FeaturesOverSocket, RebuildFromARepoPathThenExtendWithNewerIntents) {
  kit::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("first");
  repo.add_remote("origin", "git@github.com:team/app.git");

  json intents = json::array();
  for (int i = 0; i < 3; ++i) intents.push_back({{"id", "i" + std::to_string(i)}, {"title", "Intent " + std::to_string(i)}});
  cloud.on("GET", "/v2/intents", kit::Reply::json(200, {{"intents", intents}}));
  cloud.on("GET", "/v2/features", kit::Reply::json(200, {{"features", json::array()}}));
  cloud.on("POST", "/v2/features/batch-upsert", kit::Reply::json(200, {{"inserted", 2}}));
  // Builds the answer from the intents actually sent: i0 goes to "a", while i1 and i2 go to "b".
  // Two features come out, hence the count of 2 further down.
  model.on("feature-accretion", [](const std::string& user) {
    const json msg = json::parse(user);
    json assignments = json::array();
    for (const auto& i : msg["intents"]) {
      const std::string id = i["id"];
      assignments.push_back({{"intentId", id}, {"featureKey", id == "i0" ? "a" : "b"}});
    }
    return json{{"newFeatures", {{{"key", "a"}, {"title", "Alpha"}}, {{"key", "b"}, {"title", "Beta"}}}},
                {"assignments", assignments}}
        .dump();
  });
  // Features are called f0 and f1 here, by position, not by the keys "a" and "b" of the answer
  // before.
  model.on("feature-hierarchy", [](const std::string&) {
    return json{{"superFeatures", {{{"title", "Core"}, {"featureKeys", {"f0", "f1"}}}}}}.dump();
  });

  // No key at all, then a repository without the remote.
  EXPECT_EQ(request("feature", "rebuild", json::object())["err"], "feature:update requires 'origin' or 'repoPath'");
  // Has a remote, but not one called "origin", so the path alone cannot give a key.
  kit::GitRepo bare;
  bare.write("x", "x");
  bare.commit("x");
  bare.add_remote("upstream", "git@github.com:o/x.git");
  EXPECT_EQ(request("feature", "rebuild", {{"repoPath", bare.path().string()}})["err"],
            "could not resolve git remote for " + bare.path().string());

  // An empty origin counts as none, so the engine falls back to the path and derives the origin
  // from the repository's remote.
  json reply = request("feature", "rebuild", {{"origin", ""}, {"repoPath", repo.path().string()}});
  ASSERT_FALSE(reply.contains("err")) << reply.dump();
  EXPECT_EQ(reply["data"], json({{"categorized", 0}, {"count", 2}, {"driftSpinoffs", 0}, {"forcedFallback", 0},
                                 {"origin", kOrigin}, {"success", true}}));
  auto upsert = cloud.requests_for("POST", "/v2/features/batch-upsert");
  // Exactly one upload also shows that the two refused requests before it wrote nothing.
  ASSERT_EQ(upsert.size(), 1u);
  EXPECT_EQ(upsert[0].json()["origin"], kOrigin);
  // The exact list shows that the refused requests sent no progress either. Draining here leaves
  // the queue empty for the extend below.
  EXPECT_EQ(drain_progress(), (std::vector<std::string>{"features/progress 1/1 Rebuilding feature catalog \u2014 block 1/1",
                                                        "features/complete 1/1 2 features"}));

  // The stored catalog now holds i0..i2; an extend works only on the new intent i3.
  intents.push_back({{"id", "i3"}, {"title", "Intent 3"}});
  cloud.on("GET", "/v2/intents", kit::Reply::json(200, {{"intents", intents}}));
  // The stored features list i0, i1 and i2 between them, so only i3 is unassigned. The later
  // registration has to win over the empty catalog set for the rebuild.
  cloud.on("GET", "/v2/features",
           kit::Reply::json(200, {{"features", {{{"id", "A"}, {"title", "Alpha"}, {"level", "feature"}, {"intentIds", {"i0"}}},
                                                {{"id", "B"}, {"title", "Beta"}, {"level", "feature"}, {"intentIds", {"i1", "i2"}}}}}}));
  // Expectations inside the handler check what the model is asked. The answer names no new feature
  // and puts i3 under f1, the second stored feature, which is B.
  model.on("feature-accretion", [](const std::string& user) {
    const json msg = json::parse(user);
    EXPECT_EQ(msg["intents"].size(), 1u);
    EXPECT_EQ(msg["intents"][0]["id"], "i3");
    return json{{"assignments", {{{"intentId", "i3"}, {"featureKey", "f1"}}}}}.dump();
  });
  reply = request("feature", "extend", {{"origin", "git@github.com:team/app.git"}});
  ASSERT_FALSE(reply.contains("err")) << reply.dump();
  EXPECT_EQ(reply["data"]["origin"], "git@github.com:team/app.git");  // used as sent
  EXPECT_EQ(reply["data"]["count"], 2);
  upsert = cloud.requests_for("POST", "/v2/features/batch-upsert");
  // The fake keeps every request, so the rebuild's upload is still at index 0 and the extend's is
  // at index 1.
  ASSERT_EQ(upsert.size(), 2u);
  EXPECT_EQ(upsert[1].json()["mode"], "extend");
  // B is sent with its full list, i3 added after the stored i1 and i2, not with the new id alone.
  EXPECT_EQ(upsert[1].json()["features"][1]["intentIds"], json({"i1", "i2", "i3"}));
  EXPECT_EQ(drain_progress(), (std::vector<std::string>{"features/progress 1/1 Updating features \u2014 block 1/1",
                                                        "features/complete 1/1 2 features"}));
  EXPECT_EQ(request("feature", "fly", json::object())["err"], "Unknown feature action: fly");
}

// These actions make one cloud call each and hand its answer back. What matters is the request
// line: values from the editor must stay inside their own path segment or query value.
TEST_F(FeaturesOverSocket, PassThroughActionsEncodeTheOriginAndTheId) {
  cloud.on_prefix("GET", "/v2/features", kit::Reply::json(200, json::array({1, 2})));
  cloud.on_prefix("PATCH", "/v2/features/", kit::Reply::json(200, {{"ok", true}}));
  cloud.on_prefix("POST", "/v2/features", kit::Reply::json(200, 7));
  cloud.on_prefix("DELETE", "/v2/features/", kit::Reply::json(200, {{"deleted", true}}));

  // Unencoded, this id would climb out of the features path and bring an origin parameter of its
  // own.
  const std::string id = "../x?origin=evil&y";
  EXPECT_EQ(request("feature", "get", {{"origin", kOrigin}, {"id", id}})["data"], json::array({1, 2}));
  // The space must become %20 and the two UTF-8 bytes of one letter %C3%A9, while "-._~" stays as
  // it is.
  EXPECT_EQ(request("feature", "list", {{"origin", "a b/\xC3\xA9-._~"}})["data"], json::array({1, 2}));
  request("feature", "mutations", {{"origin", kOrigin}, {"id", id}});
  EXPECT_EQ(request("feature", "patch", {{"origin", kOrigin}, {"id", id}, {"title", "T"}})["data"], json({{"ok", true}}));
  EXPECT_EQ(request("feature", "create", {{"origin", kOrigin}, {"title", "N"}})["data"], 7);
  request("feature", "split", {{"origin", kOrigin}, {"id", "f1"}, {"parts", 2}});
  request("feature", "delete", {{"origin", kOrigin}, {"id", id}});

  std::vector<std::string> targets;
  for (const auto& r : cloud.requests()) {
    // The filter looks at the path, but the target is kept because it includes the query. Other
    // calls the engine makes, such as for prompts, do not disturb the list.
    if (r.path.rfind("/v2/features", 0) == 0) targets.push_back(r.method + " " + r.target);
  }
  const std::string enc_id = "..%2Fx%3Forigin%3Devil%26y";
  const std::string enc_origin = "github.com%3Ateam%2Fapp";
  // Reads and deletes carry the origin in the query; patch, create and split have none there. The
  // list follows the order of the requests above.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /v2/features/" + enc_id + "?origin=" + enc_origin,
                         "GET /v2/features?origin=a%20b%2F%C3%A9-._~",
                         "GET /v2/features/" + enc_id + "/mutations?origin=" + enc_origin,
                         "PATCH /v2/features/" + enc_id,
                         "POST /v2/features",
                         "POST /v2/features/f1/split",
                         "DELETE /v2/features/" + enc_id + "?origin=" + enc_origin,
                     }));
  auto patch = cloud.requests_for("PATCH", "/v2/features/" + enc_id);
  ASSERT_EQ(patch.size(), 1u);
  const json patched = patch[0].json();
  // The id moves from the body into the path, while the origin stays in the body.
  EXPECT_FALSE(patched.contains("id"));
  EXPECT_EQ(patched["origin"], kOrigin);
  EXPECT_EQ(patched["title"], "T");
  const json created = cloud.requests_for("POST", "/v2/features")[0].json();
  EXPECT_EQ(created["origin"], kOrigin);
  EXPECT_EQ(created["title"], "N");

  // Counted before the refusals and compared at the end: a missing value or a missing sign-in must
  // be caught before anything is sent to the cloud.
  const auto before = cloud.requests().size();
  EXPECT_EQ(request("feature", "delete", {{"origin", ""}, {"id", "x"}})["data"],
            json({{"error", "action requires 'origin'"}, {"success", false}}));
  EXPECT_EQ(request("feature", "get", {{"origin", kOrigin}})["data"]["error"], "action requires 'id'");
  // Signing out comes last, since later cloud calls would fail. The origin is valid here, so the
  // sign-in is the only thing lacking.
  state->api->clear_auth();
  EXPECT_EQ(request("feature", "count", {{"origin", kOrigin}})["data"]["error"],
            "Not authenticated. Sign in to Velk Code and retry.");
  EXPECT_EQ(cloud.requests().size(), before);
}

// Builds one track from two intents, extends it with a third, then reads it back and finishes with
// the refusals.
TEST_F(FeaturesOverSocket, EvolutionTracksAreBuiltExtendedAndReadBack) {
  cloud.on("GET", "/v2/intents",
           kit::Reply::json(200, {{"intents", {{{"id", "a"}, {"title", "A"}, {"createdAt", "2024-01-01T00:00:00Z"}},
                                               {{"id", "b"}, {"title", "B"}, {"createdAt", "2024-01-02T00:00:00Z"}}}}}));
  cloud.on("GET", "/v2/decisions", kit::Reply::json(200, {{"decisions", json::array()}}));
  cloud.on("POST", "/v2/evolution-tracks/batch-upsert", kit::Reply::json(200, {{"inserted", 1}}));
  model.on("evolution-tracks", [](const std::string&) {
    return json{{"newTracks", {{{"title", "Cache"}, {"kind", "evolution"},
                                {"steps", {{{"label", "Added"}, {"intentIds", {"a"}}}, {{"label", "Tuned"}, {"intentIds", {"b"}}}}}}}}}
        .dump();
  });

  // The building actions refuse through "err"; the readers further down answer with "data" and
  // success false. Editors see two different shapes.
  EXPECT_EQ(request("evolutionTrack", "extend", json::object())["err"], "action requires 'origin'");
  json reply = request("evolutionTrack", "rebuild", {{"origin", kOrigin}});
  ASSERT_FALSE(reply.contains("err")) << reply.dump();
  EXPECT_EQ(reply["data"], json({{"droppedEvidence", 0}, {"droppedTracks", 0}, {"extendedTracks", 0}, {"newTracks", 1},
                                 {"origin", kOrigin}, {"success", true}, {"written", 1}}));
  auto upload = cloud.requests_for("POST", "/v2/evolution-tracks/batch-upsert");
  ASSERT_EQ(upload.size(), 1u);
  // Model name, prompt name and prompt version joined together; the 3 is the catalogue version
  // given in SetUp.
  EXPECT_EQ(upload[0].json()["modelVersion"], "claude-sonnet-4-6|evolution-tracks@v3");
  EXPECT_EQ(upload[0].json()["language"], "en");
  EXPECT_EQ(drain_progress(), (std::vector<std::string>{"tracks/progress 1/1 Rebuilding evolution tracks \u2014 block 1/1",
                                                        "tracks/complete 1/1 1 evolution tracks"}));

  // The stored track ends at b; a newer intent c extends it.
  cloud.on("GET", "/v2/intents",
           kit::Reply::json(200, {{"intents", {{{"id", "a"}, {"title", "A"}, {"createdAt", "2024-01-01T00:00:00Z"}},
                                               {{"id", "b"}, {"title", "B"}, {"createdAt", "2024-01-02T00:00:00Z"}},
                                               {{"id", "c"}, {"title", "C"}, {"createdAt", "2024-01-03T00:00:00Z"}}}}}));
  cloud.on("GET", "/v2/evolution-tracks",
           kit::Reply::json(200, {{"tracks", {{{"id", "T1"}, {"title", "Cache"}, {"kind", "evolution"},
                                               {"steps", {{{"label", "Added"}, {"intentIds", {"a"}}, {"at", "2024-01-01T00:00:00Z"}},
                                                          {{"label", "Tuned"}, {"intentIds", {"b"}}, {"at", "2024-01-02T00:00:00Z"}}}}}}}}));
  // The stored steps already use a and b, so only c is sent. "t0" stands for the first stored
  // track, and the answer holds just the step to append.
  model.on("evolution-tracks", [](const std::string& user) {
    EXPECT_EQ(json::parse(user)["intents"].size(), 1u);
    return json{{"extensions", {{{"trackKey", "t0"}, {"appendSteps", {{{"label", "Dropped"}, {"intentIds", {"c"}}}}}}}}}.dump();
  });
  reply = request("evolutionTrack", "extend", {{"origin", kOrigin}});
  ASSERT_FALSE(reply.contains("err")) << reply.dump();
  EXPECT_EQ(reply["data"]["extendedTracks"], 1);
  EXPECT_EQ(reply["data"]["written"], 1);
  upload = cloud.requests_for("POST", "/v2/evolution-tracks/batch-upsert");
  ASSERT_EQ(upload.size(), 2u);
  // The stored id is kept, so the upload updates T1 and does not add a second track. It carries
  // all the steps: two stored and one appended, three in total.
  EXPECT_EQ(upload[1].json()["tracks"][0]["id"], "T1");
  EXPECT_EQ(upload[1].json()["tracks"][0]["steps"].size(), 3u);
  // Checks only the first record but drains them all, which the empty check at the end of the test
  // relies on.
  EXPECT_EQ(drain_progress().front(), "tracks/progress 1/1 Updating evolution tracks \u2014 block 1/1");

  // Readers pass the cloud's answers through with every value encoded.
  cloud.on_prefix("GET", "/v2/evolution-tracks/", kit::Reply::json(200, {{"track", "x"}}));
  // An empty language is sent on as "en", and the slash in the id must not split the path.
  EXPECT_EQ(request("evolutionTrack", "get", {{"origin", "me@host:a/b"}, {"id", "t/1"}, {"lang", ""}})["data"],
            json({{"track", "x"}}));
  auto got = cloud.requests_for("GET", "/v2/evolution-tracks/t%2F1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v2/evolution-tracks/t%2F1?origin=me%40host%3Aa%2Fb&lang=en");
  EXPECT_EQ(request("evolutionTrack", "get", {{"origin", kOrigin}})["data"],
            json({{"error", "action requires 'id'"}, {"success", false}}));
  EXPECT_EQ(request("evolutionTrack", "list", json::object())["data"]["success"], false);
  EXPECT_EQ(request("evolutionTrack", "merge", json::object())["err"], "Unknown evolutionTrack action: merge");

  // A catalogue without the track prompt fails before any model call or progress.
  cloud.on("GET", "/v2/prompts", kit::Reply::json(200, key.catalogue({"feature-accretion"})));
  EXPECT_EQ(request("evolutionTrack", "extend", {{"origin", kOrigin}})["err"],
            "Missing prompt: evolution-tracks. Update the Velk Code API.");
  EXPECT_TRUE(drain_progress().empty());
}

}  // namespace
