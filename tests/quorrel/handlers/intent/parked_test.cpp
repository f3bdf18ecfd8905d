// Parked decision conflicts over the socket: listing, dismissing and resolving them against a
// fake cloud, checking what the cloud receives and what stays parked.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/handlers/intent/parked.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/decisions/conflict_store.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;
using quorrel::state::QuorrelState;

// Serves both as the signed-in engine's origin and as a key under `decisionConflicts`. `kOther` is
// a second key, there to show that one origin's entries are left alone when another's are listed
// or dismissed.
constexpr const char* kOrigin = "github.com:team/app";
constexpr const char* kOther = "gitlab.com:x/y";

// A decision in its stored form, with snake_case keys. The two null fields matter when a whole
// entry is compared after a resolution: they must still be there, as nulls.
json parked_decision(const std::string& id, const std::string& summary) {
  return {{"decision_id", id},          {"decision_type", "tradeoff"}, {"summary", summary},
          {"rationale", "because"},     {"related_files", {"src/a.rs"}}, {"confidence", "high"},
          {"source_thought_ids", {"t1"}}, {"applies_when", nullptr},     {"surface", nullptr}};
}

// Conflict keys are camelCase, unlike those of the decision, and `proposedDecisionId` is what ties
// the two together. The summary is built as "proposed p1" while the decision p1 says "Cache", so a
// test can tell which of the two records a cloud request took its text from.
json conflict(const std::string& proposed, const std::string& existing, const std::string& existing_summary) {
  return {{"proposedDecisionId", proposed},
          {"proposedDecisionSummary", "proposed " + proposed},
          {"proposedDecisionRationale", "because"},
          {"conflictsWith", {{"decisionId", existing}, {"summary", existing_summary}}},
          {"sharedConcern", "memory"},
          {"description", "opposite"}};
}

// Runs a signed-in engine on a temporary repository and sends it requests through the bridge,
// while the fake cloud answers and keeps what it received. Tests put entries straight into
// storage, act over the socket, then look at three places: the reply, the cloud's requests and
// `state->conflict_store`.
class ParkedOverSocket : public ::testing::Test {
 protected:
  // The API URL and both success replies are set before the engine exists, so nothing it sends can
  // arrive ahead of them. A test that wants a failure registers another reply for the same path
  // later.
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    repo.write("src/a.rs", "fn a() {}\n");
    repo.commit("first");
    cloud.on("POST", "/v2/decisions/dispositions", kit::Reply::json(200, {{"success", true}}));
    cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, {{"success", true}}));
    state = engine_socket::signed_in_engine(repo.path(), kOrigin);
    // A fatal failure here ends SetUp before the bridge gets a null state, and the test body is
    // then skipped.
    ASSERT_TRUE(state);
    bridge.start(state);
  }
  // The bridge stops while the state and the fake cloud are still alive.
  void TearDown() override { bridge.stop(); }

  // Writes an entry as the completion handler leaves it, with a chosen time.
  void park(const std::string& origin, const std::string& intent, json proposed, json conflicts,
            std::int64_t at = 1000) {
    // Goes through storage rather than the conflict store, so a test can choose the time and park
    // malformed decisions. A failed ASSERT returns from this helper only; the calling test goes
    // on.
    ASSERT_TRUE(state->storage
                    ->write([&](json& root) {
                      // Missing levels are created on the way down, and the assignment replaces
                      // the intent's whole entry. Parking the same intent again therefore resets
                      // it, which the disposition loop relies on.
                      root["decisionConflicts"][origin][intent] = {{"intentId", intent},
                                                                   {"repoOrigin", origin},
                                                                   {"conflicts", conflicts},
                                                                   {"proposedDecisions", proposed},
                                                                   {"recordedAt", at}};
                    })
                    .ok());
  }
  // Intent i1 of kOrigin with two parked decisions, p1 against d9 and p2 against d8.
  void park_two() {
    // The second pair is the control: resolving p1 must leave p2 and its conflict with d8 exactly
    // as parked.
    park(kOrigin, "i1", {parked_decision("p1", "Cache"), parked_decision("p2", "Retry")},
         {conflict("p1", "d9", "No cache"), conflict("p2", "d8", "Never retry")});
  }

  // Returns the raw reply, which holds `err` when the request could not be read and `data`
  // otherwise.
  json intent(const std::string& action, const json& data) { return bridge.request("intent", action, data); }
  // Only an `err` reply counts as a failure here. A refusal such as `{"success": false, "error":
  // ...}` is ordinary data and passes through for the caller to compare. If `data` is missing, the
  // lookup yields null, so the caller's comparison fails as well.
  json ok_data(const std::string& action, const json& data) {
    json reply = intent(action, data);
    EXPECT_FALSE(reply.contains("err")) << action << ": " << reply.dump();
    return reply["data"];
  }
  json resolve(const json& data) { return ok_data("resolve-parked-decision", data); }
  // Keeps the order of the entries, so comparing the ids also checks the sorting.
  static json ids_of(const json& entries) {
    json ids = json::array();
    for (const auto& e : entries) ids.push_back(e["intentId"]);
    return ids;
  }
  // Counts all requests since the fake server started. Tests that loop take the count before
  // acting and compare the difference.
  std::size_t posted(const char* path) const { return cloud.requests_for("POST", path).size(); }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

TEST_F(ParkedOverSocket, ListsNewestFirstForOneOriginOrAll) {
  // Times 100, 300 and 200 must give i2, i3, i1. Neither the order of parking nor its reverse
  // yields that, so only sorting by time passes.
  park(kOrigin, "i1", json::array(), json::array(), 100);
  park(kOrigin, "i2", json::array(), json::array(), 300);
  park(kOther, "i3", json::array(), json::array(), 200);

  struct Case {
    std::string action;
    json data;
    json ids;
  };
  // A request may be an object or an array holding the fields in order, so `{kOther}` filters just
  // like the named form. An empty object sets no filter and lists all three entries, while an
  // unknown origin is a valid filter that matches nothing.
  const Case cases[] = {
      {"list-decision-conflicts", json::object(), {"i2", "i3", "i1"}},
      {"list-decision-conflicts", {{"repoOrigin", kOrigin}}, {"i2", "i1"}},
      {"list-parked-decisions", {{"repoOrigin", kOther}}, {"i3"}},
      {"list-parked-decisions", {kOther}, {"i3"}},
      {"list-decision-conflicts", {{"repoOrigin", "nowhere"}}, json::array()},
      // Data that does not read as the request lists every origin.
      {"list-parked-decisions", 42, {"i2", "i3", "i1"}},
      {"list-decision-conflicts", {{"repoOrigin", 7}}, {"i2", "i3", "i1"}},
      {"list-decision-conflicts", {kOrigin, "extra"}, {"i2", "i3", "i1"}},
  };
  for (const auto& c : cases) {
    const json data = ok_data(c.action, c.data);
    EXPECT_EQ(data["success"], true);
    EXPECT_EQ(ids_of(data["conflicts"]), c.ids) << c.action << " " << c.data.dump();
  }
  // Pins the whole entry: the listing hands back the stored fields, including `recordedAt` as the
  // number 200 and the empty arrays.
  const json one = ok_data("list-decision-conflicts", {{"repoOrigin", kOther}})["conflicts"][0];
  EXPECT_EQ(one, (json{{"intentId", "i3"}, {"repoOrigin", kOther}, {"conflicts", json::array()},
                       {"proposedDecisions", json::array()}, {"recordedAt", 200}}));

  // Both actions are one handler: the same answer under either name.
  EXPECT_EQ(ok_data("list-parked-decisions", {{"repoOrigin", kOther}}),
            ok_data("list-decision-conflicts", {{"repoOrigin", kOther}}));
  // Calls the handler without the socket; with empty data it must give the same ids in the same
  // order as the first case above.
  auto direct = quorrel::handlers::intent::list_decision_conflicts(
      *state, {"intent", "list-parked-decisions", json::object(), "q1", std::string("agent-7")}, {});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(ids_of((*direct)["conflicts"]), json::array({"i2", "i3", "i1"}));
}

TEST_F(ParkedOverSocket, DismissRemovesTheWholeEntryOnce) {
  park_two();
  // The same intent id under a second origin. A removal keyed by the intent id alone would take
  // this entry too.
  park(kOther, "i1", json::array(), json::array());
  EXPECT_EQ(ok_data("dismiss-decision-conflict", {{"repoOrigin", kOrigin}, {"intentId", "i1"}}),
            (json{{"removed", true}, {"success", true}}));
  EXPECT_FALSE(state->conflict_store->get(kOrigin, "i1"));
  EXPECT_TRUE(state->conflict_store->get(kOther, "i1"));
  // Dismissing what is already gone is still a success, told apart only by `removed` being false.
  // This call also uses the array form of the request.
  EXPECT_EQ(ok_data("dismiss-decision-conflict", {kOrigin, "i1"}), (json{{"removed", false}, {"success", true}}));

  struct Refusal {
    json data;
    std::string err;
  };
  // Unlike the listing, a dismissal that does not read is answered with `err` and has no fallback.
  // In array form both elements are required: one is too few and three are too many.
  const Refusal refusals[] = {
      {42, "invalid type: integer `42`, expected struct DismissDecisionConflictRequest"},
      {{{"intentId", "i1"}}, "missing field `repoOrigin`"},
      {{{"repoOrigin", kOther}, {"intentId", 5}}, "invalid type: integer `5`, expected a string"},
      {{kOther}, "invalid length 1, expected struct DismissDecisionConflictRequest with 2 elements"},
      {{kOther, "i1", "x"}, "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(intent("dismiss-decision-conflict", r.data)["err"], r.err) << r.data.dump();
  }
  // Three of the refused requests name this very entry, so acting on a partly read request would
  // show up here.
  EXPECT_TRUE(state->conflict_store->get(kOther, "i1"));
}

TEST_F(ParkedOverSocket, EachDispositionRecordsThenWritesWithItsRelation) {
  struct Case {
    std::string disposition;
    std::optional<std::string> relation;
    bool writes;
  };
  // Three dispositions write the decision to the cloud, and `reject` is only recorded. The
  // relation is named from the new decision's side: resolving p1 against d9 with `supersede`
  // writes `supersedes: ["d9"]` on p1. `compatible` writes p1 with no relation at all.
  const Case cases[] = {
      {"supersede", "supersedes", true},
      {"contradicts", "contradicts", true},
      {"compatible", std::nullopt, true},
      {"reject", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // The previous round removed p1, so each round parks the pair afresh.
    park_two();
    const std::size_t records = posted("/v2/decisions/dispositions");
    const std::size_t syncs = posted("/v2/decisions/sync");

    // Two decisions were parked and one is resolved, which leaves 1. When there is no relation the
    // `relationship` key must be absent, not null, because the whole reply is compared.
    json expected = {{"success", true}, {"disposition", c.disposition}, {"remaining", 1}};
    if (c.relation) expected["relationship"] = *c.relation;
    EXPECT_EQ(resolve({{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"proposedDecisionId", "p1"},
                       {"disposition", c.disposition}, {"existingDecisionId", "d9"}}),
              expected);

    ASSERT_EQ(posted("/v2/decisions/dispositions"), records + 1);
    // The request carries ids and no text, so both summaries have to come from the parked
    // conflict. That is why "proposed p1" is expected here and not the decision's own "Cache".
    EXPECT_EQ(cloud.requests_for("POST", "/v2/decisions/dispositions").back().json(),
              (json{{"origin", kOrigin}, {"proposedDecisionId", "p1"}, {"existingDecisionId", "d9"},
                    {"disposition", c.disposition}, {"proposedSummary", "proposed p1"},
                    {"existingSummary", "No cache"}}));
    ASSERT_EQ(posted("/v2/decisions/sync"), syncs + (c.writes ? 1 : 0));
    if (c.writes) {
      const json body = cloud.requests_for("POST", "/v2/decisions/sync").back().json();
      EXPECT_EQ(body["origin"], kOrigin);
      EXPECT_EQ(body["intentIds"], json::array({"i1"}));
      // The workspace id must be a string, though its value is left open, and `forkAuthor` need
      // only be present. `deletedAt` has to be absent, not null.
      EXPECT_TRUE(body["workspaceId"].is_string()) << body.dump();
      EXPECT_TRUE(body.contains("forkAuthor"));
      EXPECT_FALSE(body.contains("deletedAt"));
      ASSERT_EQ(body["decisions"].size(), 1u);
      // The stored `decision_id` goes out as `decisionId`, and the summary is now the decision's
      // own, "Cache".
      const json& item = body["decisions"][0];
      EXPECT_EQ(item["decisionId"], "p1");
      EXPECT_EQ(item["summary"], "Cache");
      EXPECT_EQ(item["source"], "distiller");
      for (const char* key : {"supersedes", "contradicts"}) {
        // An empty relation equals neither key, so `compatible` requires both to be absent. For
        // `supersede`, the first key must hold d9 and the second must be missing.
        if (c.relation == key) {
          EXPECT_EQ(item[key], json::array({"d9"}));
        } else {
          EXPECT_FALSE(item.contains(key)) << key;
        }
      }
    }
    // Only the resolved decision and its conflict leave the store.
    const auto left = state->conflict_store->get(kOrigin, "i1");
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["proposedDecisions"], json::array({parked_decision("p2", "Retry")}));
    EXPECT_EQ((*left)["conflicts"], json::array({conflict("p2", "d8", "Never retry")}));
  }

  // The last one drops the intent's entry.
  EXPECT_EQ(resolve({kOrigin, "i1", "p2", "compatible", "d8"}),
            (json{{"success", true}, {"disposition", "compatible"}, {"remaining", 0}}));
  // The last loop round left p2 parked. Resolving it brings the remaining count to 0, and the
  // entry itself disappears instead of staying behind with empty arrays.
  EXPECT_FALSE(state->conflict_store->get(kOrigin, "i1"));
}

TEST_F(ParkedOverSocket, RejectWithoutAnEntryRecordsEmptySummaries) {
  // A rejection writes no decision, so it does not need the parked one and succeeds for an intent
  // the store does not know. The next test shows `supersede` being refused in the same situation.
  EXPECT_EQ(resolve({{"repoOrigin", kOrigin}, {"intentId", "gone"}, {"proposedDecisionId", "p1"},
                     {"disposition", "reject"}, {"existingDecisionId", "d9"}}),
            (json{{"success", true}, {"disposition", "reject"}, {"remaining", 0}}));
  const json body = cloud.requests_for("POST", "/v2/decisions/dispositions").at(0).json();
  // With no parked conflict to read from, the summaries are sent as empty strings, not left out.
  EXPECT_EQ(body["proposedSummary"], "");
  EXPECT_EQ(body["existingSummary"], "");
  EXPECT_EQ(posted("/v2/decisions/sync"), 0u);
}

TEST_F(ParkedOverSocket, InvalidResolutionsAreRefusedWithoutTouchingCloudOrStore) {
  park_two();
  json malformed = parked_decision("p3", "Broken");
  // The entry and the decision p3 can both be found, but the decision cannot be read. This reaches
  // a later check than an unknown intent or decision id does.
  malformed.erase("decision_type");
  park(kOrigin, "i2", {malformed}, {conflict("p3", "d9", "No cache")});
  // A snapshot across all origins, compared at the end to show that no refusal changed the store.
  const auto before = state->conflict_store->list(std::nullopt);

  struct Case {
    json data;
    std::string error;
  };
  // Without an existing id the key is left out entirely, which is a different input from an empty
  // string or a null.
  const auto req = [](const char* intent, const char* proposed, const char* disposition,
                      std::optional<std::string> existing) {
    json data = {{"repoOrigin", kOrigin}, {"intentId", intent}, {"proposedDecisionId", proposed},
                 {"disposition", disposition}};
    if (existing) data["existingDecisionId"] = *existing;
    return data;
  };
  // Disposition names are case-sensitive, so "Supersede" is unknown. An existing id that is left
  // out, empty, null or cut off the end of the array gets the same refusal, also for `reject`.
  // These requests are readable, so they are answered as data with `success` false.
  const Case cases[] = {
      {req("i1", "p1", "Supersede", "d9"), "unknown disposition: Supersede"},
      {req("i1", "p1", "merge", "d9"), "unknown disposition: merge"},
      {req("i1", "p1", "reject", std::nullopt), "reject requires existingDecisionId"},
      {req("i1", "p1", "compatible", ""), "compatible requires existingDecisionId"},
      {{kOrigin, "i1", "p1", "supersede"}, "supersede requires existingDecisionId"},
      {{kOrigin, "i1", "p1", "supersede", nullptr}, "supersede requires existingDecisionId"},
      {req("nope", "p1", "supersede", "d9"), "no parked decisions for this intent"},
      {req("i1", "p7", "contradicts", "d9"), "parked decision not found"},
      {req("i2", "p3", "supersede", "d9"), "malformed parked decision: missing field `decision_type`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.data), (json{{"success", false}, {"error", c.error}})) << c.data.dump();
  }

  struct Unreadable {
    json data;
    std::string err;
  };
  // Three elements are too few although four were accepted above: only the fifth field is
  // optional, even if the message speaks of 5. The last case has both a wrong type and one element
  // too many, and the type is reported, so elements are read in order before the length is
  // checked.
  const Unreadable unreadable[] = {
      {json::object(), "missing field `repoOrigin`"},
      {"text", "invalid type: string \"text\", expected struct ResolveParkedDecisionRequest"},
      {{kOrigin, "i1", "p1"}, "invalid length 3, expected struct ResolveParkedDecisionRequest with 5 elements"},
      {{kOrigin, "i1", "p1", "reject", "d9", "x"}, "invalid length 6, expected fewer elements in array"},
      {{kOrigin, "i1", "p1", 3, "d9", "x"}, "invalid type: integer `3`, expected a string"},
  };
  for (const auto& u : unreadable) {
    EXPECT_EQ(intent("resolve-parked-decision", u.data)["err"], u.err) << u.data.dump();
  }

  // The malformed decision p3 is covered too: it must be found unreadable before its disposition
  // is recorded, or the cloud would hold a record of a resolution that never happened.
  EXPECT_EQ(posted("/v2/decisions/dispositions"), 0u);
  EXPECT_EQ(posted("/v2/decisions/sync"), 0u);
  EXPECT_EQ(state->conflict_store->list(std::nullopt), before);
}

TEST_F(ParkedOverSocket, ACloudFailureLeavesTheDecisionParked) {
  park_two();
  const auto before = state->conflict_store->get(kOrigin, "i1");
  // `supersede` needs both cloud calls, the record and then the write, so each can be made to fail
  // in turn.
  const json request = {kOrigin, "i1", "p1", "supersede", "d9"};

  // The record fails: nothing is written.
  cloud.on("POST", "/v2/decisions/dispositions", kit::Reply::json(500, {{"error", "down"}}));
  // The error names the step that failed, then gives the status and the response body as received.
  // A sync count of 0 shows that the record comes first and that its failure stops the rest.
  json reply = resolve(request);
  EXPECT_EQ(reply, (json{{"success", false},
                          {"error", "recording the disposition failed: API request failed (500): {\"error\":\"down\"}"}}));
  EXPECT_EQ(posted("/v2/decisions/sync"), 0u);
  EXPECT_EQ(state->conflict_store->get(kOrigin, "i1"), before);

  // The record lands, the write fails: still parked.
  cloud.on("POST", "/v2/decisions/dispositions", kit::Reply::json(200, {{"success", true}}));
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(503, {{"error", "busy"}}));
  // Nothing left the store, so the same request can be sent again and starts over with the record
  // step.
  reply = resolve(request);
  EXPECT_EQ(reply, (json{{"success", false},
                          {"error", "decisions/sync failed: API request failed (503): {\"error\":\"busy\"}"}}));
  // A single sync request means the 503 was not retried within the call.
  EXPECT_EQ(posted("/v2/decisions/sync"), 1u);
  EXPECT_EQ(state->conflict_store->get(kOrigin, "i1"), before);
}

}  // namespace
