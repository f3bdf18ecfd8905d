// Tests of the decision distiller: prompt, reply reading, stable ids, sync payload.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/decisions/pipeline_fixture.hpp"
#include "quorrel/services/decisions/distiller.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::decisions::distiller;
using quorrel::services::decisions::DecisionType;
using quorrel::services::decisions::ephemeral_store::Bucket;
using pipeline_test::PipelineTest;

// Checks the distiller from end to end: the prompt built from an intent and its bucket of captured
// decisions, the reading of the model's reply, the ids given to proposals and the body that syncs
// them. A bucket goes to the model in one call, and the reply is parsed into ProposedDecision
// values. Tests of the prompt and parser need no server; the service test uses the pipeline
// fixture's fake provider and store.
Bucket bucket_of(std::vector<quorrel::services::decisions::ephemeral_store::EphemeralDecision> decisions) {
  Bucket b;
  b.intent_id = "i1";
  b.origin = "host:a/b";
  b.decisions = std::move(decisions);
  return b;
}

TEST(DistillerPrompt, HeaderBoundaryAndNumberedEphemerals) {
  auto first = PipelineTest::captured("use sqlite", {"t1", "t2"});
  first.related_files = {"db.rs", "lib.rs"};
  auto second = PipelineTest::captured("drop cache");
  second.decision_type = DecisionType::Abandoned;
  const std::string prompt = quorrel::services::decisions::distiller_prompt::build_distiller_user_prompt(
      {"i1", "Storage", "", ""}, bucket_of({first, second}), {"db.rs", "x/y.rs"});
  // Entries are numbered from 0 and keep the bucket's order. Optional lines appear only when they
  // have content: the second entry has no files or thought ids, and the intent has no description
  // or template type, so those lines are missing.
  EXPECT_EQ(prompt,
            "Intent\n  id: i1\n  title: Storage\n\n"
            "Files changed by this intent's commit (the change boundary):\n  - db.rs\n  - x/y.rs\n\n"
            "Ephemeral micro-decisions (2 entries, chronological — earlier first):\n\n"
            "--- ephemeral #0 | session=s1 | type=tradeoff\nsummary: use sqlite\nrationale: because\n"
            "relatedFiles: db.rs, lib.rs\nsourceThoughtIds: t1, t2\n\n"
            "--- ephemeral #1 | session=s1 | type=abandoned\nsummary: drop cache\nrationale: because\n\n");
  // The opposite case: description and template type are printed, and with no changed files the
  // whole change boundary section goes away.
  const std::string with_details = quorrel::services::decisions::distiller_prompt::build_distiller_user_prompt(
      {"i1", "T", "Desc", "bugfix"}, bucket_of({}), {});
  EXPECT_TRUE(with_details.starts_with("Intent\n  id: i1\n  title: T\n  description: Desc\n  templateType: bugfix\n\n"
                                       "Ephemeral micro-decisions (0 entries"));
}

TEST(DistillerReply, ReadingsOfTheReply) {
  // The type and summary have spaces around them and the type a capital letter, so the count of 1
  // below also needs trimming and case folding.
  const json one = {{"decisions", {{{"type", " Fork "}, {"summary", " s "}, {"rationale", "r"}}}}};
  struct Case {
    const char* label;
    std::string reply;
    bool readable;
    std::size_t count;
  };
  // A fence may lack its end, but its opening must stand on a line of its own. The top level must
  // be an object with a decisions key, so a bare array is unreadable. An empty list is readable
  // with a count of 0: the model decided there was nothing to propose.
  const std::vector<Case> cases = {
      {"plain", one.dump(), true, 1},
      {"fenced with a tag", "```json\n" + one.dump() + "\n```", true, 1},
      {"fence without its end", "```json\n" + one.dump(), true, 1},
      {"fence on one line", "```json " + one.dump() + " ```", false, 0},
      {"only a fence", "```", false, 0},
      {"prose around", "Here:\n" + one.dump() + "\nDone.", true, 1},
      {"bare array", json::array({one["decisions"][0]}).dump(), false, 0},
      {"no decisions key", R"({"items": []})", false, 0},
      {"empty list", R"({"decisions": []})", true, 0},
      {"garbage", "I could not decide.", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_distiller_reply(c.reply);
    // parse_distiller_reply tells an unreadable reply from an empty one; parse_distiller_response
    // gives an empty list for both.
    EXPECT_EQ(parsed.ok(), c.readable);
    EXPECT_EQ(parse_distiller_response(c.reply).size(), c.count);
  }
}

TEST(DistillerReply, ElementRulesAndStableIds) {
  // Only the first two of these six elements survive. The others have an unknown type, a blank
  // summary, no rationale, or are not objects, and each is dropped without harm to its neighbours.
  const json elements = json::array({
      {{"type", "Fork "}, {"summary", "s"}, {"rationale", " r "}, {"confidence", "HIGH"},
       {"relatedFiles", {"a", 1, "b"}}, {"surface", {1, 2}}, {"appliesWhen", "  "}},
      {{"type", "fork"}, {"summary", " s"}, {"rationale", "r"}, {"confidence", "sure"}, {"surface", {"api"}},
       {"appliesWhen", " offline "}},
      {{"type", "idea"}, {"summary", "s"}, {"rationale", "r"}},
      {{"type", "fork"}, {"summary", "  "}, {"rationale", "r"}},
      {{"type", "fork"}, {"summary", "s"}},
      "not an object",
  });
  const auto list = parse_distiller_response(json{{"decisions", elements}}.dump());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].decision_type, DecisionType::Fork);
  EXPECT_EQ(list[0].rationale, "r");
  EXPECT_EQ(list[0].confidence, "high");
  // The number among the file names is dropped and the texts around it are kept.
  EXPECT_EQ(list[0].related_files, (std::vector<std::string>{"a", "b"}));
  // A bad optional field becomes unset and does not cost the element: a surface without any text,
  // a blank appliesWhen, and below a confidence outside the known words.
  EXPECT_FALSE(list[0].surface);
  EXPECT_FALSE(list[0].applies_when);
  EXPECT_FALSE(list[1].confidence);
  EXPECT_EQ(list[1].applies_when, "offline");
  // The id is made from the type, summary and rationale after trimming and lower-casing the type.
  // "Fork ", "s", " r " and "fork", " s", "r" therefore give the same id, although confidence and
  // surface differ.
  EXPECT_EQ(list[0].decision_id, list[1].decision_id);
  EXPECT_EQ(list[0].decision_id, proposed_decision_id("fork", "s", "r"));
  // Name-based version 5 UUID in the ISO OID namespace.
  EXPECT_EQ(list[0].decision_id.substr(14, 1), "5");
  // The type is part of the name, so the same words under another type are another decision.
  EXPECT_NE(proposed_decision_id("fork", "s", "r"), proposed_decision_id("tradeoff", "s", "r"));

  // Stored form and back.
  const json stored = list[1].to_json();
  // An unset field is stored as an explicit null, and the round trip below must read it back as
  // unset.
  EXPECT_TRUE(stored["confidence"].is_null());
  auto back = ProposedDecision::from_json(stored);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, list[1]);
  json missing = stored;
  missing.erase("source_thought_ids");
  // The stored form uses snake case keys, unlike the model's reply, and this list may not be left
  // out when reading.
  EXPECT_EQ(ProposedDecision::from_json(missing).error().message(), "missing field `source_thought_ids`");
}

using DistillerTest = PipelineTest;

TEST_F(DistillerTest, OneModelCallPerBucketAndAnUnreadableReplyIsAnError) {
  DistillerService distiller(api);
  // An empty bucket succeeds with no proposals and must not cost a model call.
  auto empty = distiller.distill(bucket_of({}), {"i1", "T", "", ""}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(provider.requests().empty());

  // The replies are used up in order, one for each of the next three distill calls: a good list,
  // plain prose and an HTTP 400. Adding or moving a call shifts which reply the later checks see.
  provider.on("POST", "/v1/messages",
              std::vector<kit::Reply>{
                  pipeline_test::model_reply(pipeline_test::decisions_reply(
                      {{{"type", "tradeoff"}, {"summary", "Use sqlite"}, {"rationale", "one file"},
                        {"sourceThoughtIds", {"t1"}}}})),
                  pipeline_test::model_reply("Sorry, I cannot help with that."),
                  kit::Reply::json(400, {{"error", {{"message", "bad key"}}}}),
              });
  const auto bucket = bucket_of({PipelineTest::captured("sqlite", {"t1"})});
  auto proposed = distiller.distill(bucket, {"i1", "T", "", ""}, {});
  ASSERT_TRUE(proposed.ok()) << proposed.error().chain();
  ASSERT_EQ(proposed->size(), 1u);
  EXPECT_EQ(proposed->at(0).source_thought_ids, std::vector<std::string>{"t1"});
  const json request = provider.requests_for("POST", "/v1/messages").at(0).json();
  EXPECT_EQ(request["model"], "claude-sonnet-4-6");
  EXPECT_EQ(request["max_tokens"], 4096);
  EXPECT_FALSE(request.contains("temperature"));

  // Prose must fail instead of counting as no proposals; otherwise the caller could not tell a bad
  // reply from a considered empty answer.
  auto garbage = distiller.distill(bucket, {"i1", "T", "", ""}, {});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "distiller: unreadable model reply");

  auto failed = distiller.distill(bucket, {"i1", "T", "", ""}, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "distiller: LLM call failed");

  // Emptying the settings takes away the API key, so the call now fails with a message about the
  // configuration, not as a failed model call.
  ASSERT_TRUE(store->write([](json& root) { root["userSettings"] = json::object(); }).ok());
  auto no_key = distiller.distill(bucket, {"i1", "T", "", ""}, {});
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().message(),
            "Anthropic selected for task 'distiller' but no Anthropic API key configured. Set it in Velk Code "
            "settings.");
}

TEST(DistilledSyncPayload, ShapeOfTheBody) {
  ProposedDecision d;
  d.decision_id = "p1";
  d.summary = "s";
  d.rationale = "r";
  d.confidence = "low";
  // The same decision is passed twice so that the two entries can be compared with each other.
  const json body = build_distilled_sync_payload("host:a/b", "i1", {d, d});
  EXPECT_EQ(body["intentIds"], json::array({"i1"}));
  EXPECT_FALSE(body.contains("deletedAt"));
  ASSERT_EQ(body["decisions"].size(), 2u);
  EXPECT_EQ(body["decisions"][0]["source"], "distiller");
  EXPECT_EQ(body["decisions"][0]["confidence"], "low");
  // Both entries must carry the same time, so it cannot be taken anew for each decision.
  EXPECT_EQ(body["decisions"][0]["timestamp"], body["decisions"][1]["timestamp"]);
  // The offset is written out as +00:00, not as Z.
  EXPECT_TRUE(body["decisions"][0]["timestamp"].get<std::string>().ends_with("+00:00"));
}

}  // namespace
