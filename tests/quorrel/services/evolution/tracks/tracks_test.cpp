// Evolution tracks: readers, dates, step cleaning and track checks, the block builder, and
// builds against a fake cloud and a scripted model.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/log_capture.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/evolution/tracks/builder.hpp"
#include "quorrel/services/evolution/tracks/service.hpp"
#include "quorrel/services/evolution/tracks/source.hpp"
#include "quorrel/services/evolution/tracks/validate.hpp"
#include "quorrel/services/features/model_fixture.hpp"

namespace {

using nlohmann::json;
namespace types = quorrel::services::evolution::tracks::types;
namespace source = quorrel::services::evolution::tracks::source;
namespace validate = quorrel::services::evolution::tracks::validate;
namespace builder = quorrel::services::evolution::tracks::builder;
namespace service = quorrel::services::evolution::tracks::service;
using types::Track;
using types::TrackStep;

// The empty third field is the list of decision ids; tests that need decisions build the TrackStep
// themselves.
TrackStep step(const std::string& label, std::vector<std::string> intents, std::optional<std::string> at = {}) {
  return TrackStep{label, std::move(intents), {}, std::move(at)};
}

TEST(TrackSource, DecisionsAreKeptOnlyAsTurningPoints) {
  struct Case {
    json value;
    bool kept;
  };
  // A constraint or tradeoff counts only when it names a decision it contradicts or supersedes,
  // and an empty string or a number is no such name. The turning-point types count by themselves,
  // compared after trimming but with case respected. A blank id rules a decision out whatever its
  // type.
  const std::vector<Case> cases = {
      {{{"decisionId", "d"}, {"summary", "s"}, {"decisionType", "constraint"}}, false},
      {{{"decisionId", "d"}, {"summary", "s"}, {"decisionType", "constraint"}, {"contradicts", {"x"}}}, true},
      {{{"decisionId", "d"}, {"summary", "s"}, {"decisionType", "tradeoff"}, {"supersedes", {"", 3}}}, false},
      {{{"decisionId", "d"}, {"summary", "s"}, {"decisionType", "Fork"}}, false},
      {{{"decisionId", "d"}, {"summary", "s"}, {"decisionType", " fork "}}, true},
      {{{"decisionId", "d"}, {"summary", "s"}, {"decisionType", "abandoned"}}, true},
      {{{"decisionId", " "}, {"summary", "s"}, {"decisionType", "fork"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(source::map_decision(c.value).has_value(), c.kept) << c.value.dump();

  auto d = source::map_decision({{"decisionId", "d"}, {"summary", "s"}, {"decisionType", "fork"},
                                 {"timestamp", " 2024-01-01T00:00:00Z"}, {"intentIds", {"a", "", 7, nullptr, "b"}}});
  ASSERT_TRUE(d);
  // The timestamp field stands in for createdAt here and is kept exactly as received, leading
  // space included.
  EXPECT_EQ(d->created_at, " 2024-01-01T00:00:00Z");
  // Empty strings, numbers and nulls are skipped one by one; the usable ids keep their order.
  EXPECT_EQ(d->intent_ids, (std::vector<std::string>{"a", "b"}));

  std::string long_text;
  // Each round adds two characters in three bytes, so counting bytes and counting characters give
  // different cuts.
  for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9z";  // 500 characters
  auto i = source::map_intent({{"id", " i "}, {"title", "T"}, {"description", "  " + long_text}, {"supersededBy", " "}});
  ASSERT_TRUE(i);
  EXPECT_EQ(i->id, "i");
  // 450 bytes are 150 rounds, or 300 characters: the limit counts characters after trimming, so a
  // two-byte letter is not split.
  EXPECT_EQ(i->description, long_text.substr(0, 450));
  // A blank supersededBy reads as absent, so the intent is not taken for a superseded one.
  EXPECT_FALSE(i->superseded_by);

  // Reading a stored track is lenient: a step with a blank label still comes through, and an empty
  // date becomes no date. Only a missing id makes the whole track unreadable.
  auto t = source::map_track({{"id", "t1"}, {"title", "T"}, {"kind", " reversal "},
                              {"steps", {{{"label", " "}, {"at", ""}}, {{"label", "b"}, {"at", "2024-01-01"}}}}});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->steps.size(), 2u);
  EXPECT_FALSE(t->steps[0].at);
  EXPECT_EQ(t->kind, "reversal");
  EXPECT_FALSE(source::map_track({{"title", "no id"}}));
  // A missing track id and a missing step date are left out of the JSON, not written as null,
  // while empty evidence lists are written.
  EXPECT_EQ(service::track_json(Track{"T", "evolution", {step("s", {"a"})}, std::nullopt, true}),
            json({{"kind", "evolution"}, {"steps", {{{"decisionIds", json::array()}, {"intentIds", {"a"}}, {"label", "s"}}}},
                  {"title", "T"}}));
}

TEST(TrackDates, ComparedAsInstantsWithUnreadableDatesLast) {
  // The fraction is later in time although "." sorts before "Z" as text.
  EXPECT_TRUE(types::date_before("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z"));
  // With its offset applied the first date is 10:00 UTC, an hour before the second, though it
  // sorts after it as text.
  EXPECT_TRUE(types::date_before("2024-05-01T12:00:00+02:00", "2024-05-01T11:00:00Z"));
  EXPECT_TRUE(types::date_before("2024-05-01T10:00:00Z", "soon"));
  // An empty date is unreadable too, so it does not come before a real one.
  EXPECT_FALSE(types::date_before("", "2024-05-01T10:00:00Z"));

  std::vector<Track> tracks = {
      Track{"A", "evolution", {step("x", {}, "2024-05-01T10:00:00Z"), step("y", {}, "garbage")}, "t1", false},
      Track{"B", "evolution", {step("z", {}, "2024-05-01T10:00:00.250Z"), step("w", {})}, "t2", false}};
  // Steps with a garbage date or none are passed over, and the quarter second makes the second
  // track's step the latest.
  EXPECT_EQ(service::latest_step_date(tracks), "2024-05-01T10:00:00.250Z");
  // Without a single readable date there is no latest one, which the caller has to tell apart from
  // an old date.
  EXPECT_FALSE(service::latest_step_date({Track{"A", "evolution", {step("x", {})}, "t1", false}}));
}

TEST(TrackValidation, StepsNeedKnownEvidenceAndTracksKeepTheirEarliestThirty) {
  validate::KnownEvidence known;
  // Known evidence maps each id to its date. Intent e is known but undated, which is not the same
  // as unknown.
  known.intents = {{"a", "2024-05-02T10:00:00Z"}, {"e", ""}};
  known.decisions = {{"d", "2024-05-01T09:00:00Z"}};

  // The unknown ids b and x count as dropped; the repeated a is merged without being counted. The
  // step's own 1999 date is ignored: its date is the earliest among the evidence kept, here that
  // of d, a day before a.
  auto [cleaned, dropped] = validate::clean_step(TrackStep{"  Moved  ", {"a", "b", "a"}, {"d", "x"}, "1999-01-01T00:00:00Z"}, known);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(cleaned->label, "Moved");
  EXPECT_EQ(cleaned->intent_ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(cleaned->at, "2024-05-01T09:00:00Z");

  // An unknown id counts each time it is given, unlike a repeated known one.
  EXPECT_EQ(validate::clean_step(step("x", {"b", "b"}), known).second, 2u);
  // A step that loses its last evidence is refused, and so is one whose label is blank.
  EXPECT_FALSE(validate::clean_step(step("x", {"b"}), known).first);
  EXPECT_FALSE(validate::clean_step(step("   ", {"a"}), known).first);
  // Undated evidence is enough to keep the step; it just stays without a date.
  EXPECT_FALSE(validate::clean_step(step("x", {"e"}), known).first->at);
  EXPECT_EQ(validate::clean_step(step(std::string(301, 'l'), {"a"}), known).first->label.size(), 300u);

  struct KindCase {
    std::string kind, expected;
  };
  // The kind must match exactly. Any other spelling, or none, falls back to evolution and does not
  // cost the track.
  for (const auto& c : std::vector<KindCase>{{"reversal", "reversal"}, {"Reversal", "evolution"}, {"", "evolution"}}) {
    auto t = validate::finalize_track(Track{"T", c.kind, {step("a", {"a"}), step("b", {"a"})}, std::nullopt, true});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, c.expected);
  }
  // A blank title or fewer than two steps yields no track. Evidence is not looked at again here:
  // these steps have none and still pass in the next check.
  EXPECT_FALSE(validate::finalize_track(Track{" ", "evolution", {step("a", {}), step("b", {})}, {}, true}));
  EXPECT_FALSE(validate::finalize_track(Track{"T", "evolution", {step("a", {})}, {}, true}));
  EXPECT_EQ(validate::finalize_track(Track{std::string(250, 't'), "", {step("a", {}), step("b", {})}, {}, true})->title.size(),
            200u);

  // 35 steps: 3 undated and 32 dated, given out of order. The undated go first, then the two
  // latest; equal dates keep their order.
  Track big{"Big", "evolution", {}, "t1", true};
  for (int i = 0; i < 3; ++i) big.steps.push_back(step("u" + std::to_string(i), {}));
  for (int i = 31; i >= 0; --i) {
    // i / 2 + 1 puts two steps on each day: s31 and s30 on January 16, down to s1 and s0 on
    // January 1. Being added from 31 down, the higher number of each pair comes first.
    big.steps.push_back(step("s" + std::to_string(i), {}, fmt::format("2024-01-{:02}T00:00:00Z", i / 2 + 1)));
  }
  auto kept = validate::finalize_track(big);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->steps.size(), 30u);
  EXPECT_EQ(kept->steps.front().at, "2024-01-01T00:00:00Z");
  // s1 was given before s0 with the same date, so this order shows that the sort is stable.
  EXPECT_EQ(kept->steps.front().label, "s1");
  EXPECT_EQ(kept->steps[1].label, "s0");
  // s31 and s30 fall to the limit after the undated three, which leaves s29 and s28 of January 15
  // at the end.
  EXPECT_EQ(kept->steps.back().label, "s28");
  EXPECT_EQ(kept->steps.back().at, "2024-01-15T00:00:00Z");
  EXPECT_EQ(kept->id, "t1");
}

TEST(TrackBuilder, BlocksKeysAndMerging) {
  std::vector<types::SourceIntent> intents;
  // The intents lie one second apart, and 161 of them in blocks of 80 make 80, 80 and 1.
  for (int i = 0; i < 161; ++i) {
    intents.push_back({"i" + std::to_string(i), "T", "", {}, fmt::format("2024-01-01T00:{:02}:{:02}Z", i / 60, i % 60), ""});
  }
  // A decision follows an intent it cites if one is in the list, and its date otherwise. d1 goes
  // with i100 to the second block despite its 2030 date, d2 cites nothing and goes last by date,
  // and d3 cites only an unknown intent and goes first.
  std::vector<types::SourceDecision> decisions = {
      {"d1", "s", "fork", {}, {}, "2030-01-01T00:00:00Z", {"nowhere", "i100"}},
      {"d2", "s", "fork", {}, {}, "2030-01-01T00:00:00Z", {}},
      {"d3", "s", "fork", {}, {}, "2020-01-01T00:00:00Z", {"nowhere"}},
  };
  auto blocks = builder::split_blocks(intents, decisions, 80);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2].intents.size(), 1u);
  ASSERT_EQ(blocks[0].decisions.size(), 1u);
  EXPECT_EQ(blocks[0].decisions[0]->id, "d3");
  EXPECT_EQ(blocks[1].decisions[0]->id, "d1");
  EXPECT_EQ(blocks[2].decisions[0]->id, "d2");
  // No evidence gives no blocks at all, but decisions without intents still fill one, so they are
  // not lost.
  EXPECT_TRUE(builder::split_blocks({}, {}, 80).empty());
  EXPECT_EQ(builder::split_blocks({}, decisions, 80).at(0).decisions.size(), 3u);

  // The model sees a track under a key made from its position, t0, and not under its stored id.
  // Steps are reduced to their labels and dates to the day.
  const json prompt = json::parse(builder::build_block_prompt(
      {Track{"Old", "evolution", {step("first", {"i0"})}, "t-id", false}}, {&intents[0]}, {&decisions[1]}));
  EXPECT_EQ(prompt["tracks"][0], json({{"key", "t0"}, {"kind", "evolution"}, {"steps", {"first"}}, {"title", "Old"}}));
  EXPECT_EQ(prompt["intents"][0]["date"], "2024-01-01");
  EXPECT_EQ(prompt["decisions"][0], json({{"date", "2030-01-01"}, {"id", "d2"}, {"intentIds", json::array()},
                                          {"summary", "s"}, {"type", "fork"}}));

  validate::KnownEvidence known;
  // The intent a is dated after b on purpose, so that merging b into a step of a has to move the
  // date back.
  known.intents = {{"a", "2024-01-02T00:00:00Z"}, {"b", "2024-01-01T00:00:00Z"}};
  std::vector<Track> tracks = {Track{"Zero", "evolution", {}, "t0", false}, Track{"One", "evolution", {}, "t1", false},
                               Track{"Two", "evolution", {}, "t2", false}};
  // Each such extension carries one known id and one unknown one, so the count of dropped evidence
  // shows how many extensions were really applied.
  auto ext = [](const std::string& key) {
    return json{{"trackKey", key}, {"appendSteps", {{{"label", "x"}, {"intentIds", {"a", "zz"}}}}}};
  };
  // Keys are read as t and a number. t3 is past the last track, and T1, t-1, t and x1 are no valid
  // keys; these are skipped without counting their evidence. The t2 entry repeats the present
  // title and gives an unusable kind, so it changes nothing.
  const json reply = {
      {"extensions", {ext("t3"), ext("T1"), ext("t-1"), ext("t"), ext("x1"), ext("t+1"), ext("t01"),
                      {{"trackKey", "t2"}, {"title", "Two"}, {"kind", "sideways"}},
                      {{"trackKey", "t0"}, {"title", "Renamed"}}}},
      {"newTracks", {{{"title", "Fresh"}, {"kind", "Reversal"},
                      {"steps", {{{"label", "Step"}, {"intentIds", {"a"}}}, {{"label", " step "}, {"intentIds", {"b", "a"}}},
                                 {{"label", 5}}}}},
                     {{"title", "Empty"}, {"steps", {{{"label", "s"}, {"intentIds", {"zz"}}}}}}}}};
  auto applied = builder::apply_block(tracks, builder::parse_block_output("```json\n" + reply.dump() + "\n```"), known);
  // Only tracks that really changed are marked: t0 by its new title, t1 by its step.
  EXPECT_EQ(applied.touched, (std::set<std::size_t>{0, 1}));
  // The track named Empty loses its only step because zz is unknown, so it is not added.
  EXPECT_EQ(applied.new_tracks, 1u);
  EXPECT_EQ(applied.dropped_evidence, 3u);  // t+1 and t01 once each, the empty track once
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0].title, "Renamed");
  ASSERT_EQ(tracks[1].steps.size(), 1u);  // t+1 and t01 name one track: the step merged
  EXPECT_FALSE(tracks[2].touched);
  EXPECT_EQ(tracks[3].kind, "evolution");
  // Labels that differ only in case and outer spaces name one step, and the entry whose label is a
  // number is skipped.
  ASSERT_EQ(tracks[3].steps.size(), 1u);
  EXPECT_EQ(tracks[3].steps[0].label, "Step");
  // Merging unites the evidence: b joins, and the second a is not repeated.
  EXPECT_EQ(tracks[3].steps[0].intent_ids, (std::vector<std::string>{"a", "b"}));
  // b is a day older than a, so the merged step takes the date of b.
  EXPECT_EQ(tracks[3].steps[0].at, "2024-01-01T00:00:00Z");

  // The two labels differ only in the case of their accented first letter.
  Track t{"T", "evolution", {step("\xC3\x89t\xC3\xA9", {"a"})}, {}, false};
  builder::append_step(t, step("\xC3\xA9t\xC3\xA9", {"b"}));
  EXPECT_EQ(t.steps.size(), 2u);  // non-ASCII case differences do not merge
}

class TrackBuild : public cloud_test::CloudTest {
 protected:
  // The base set-up has to come first, as it prepares what sign_in and the cloud routes work on.
  // The upload route answers every test of this class, so a test for no upload fails on the
  // recorded request and not on a missing route.
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    cloud.on("POST", "/v2/evolution-tracks/batch-upsert", kit::Reply::json(200, {{"inserted", 1}}));
  }

  // Calling this again replaces the earlier list, which the extend test uses to make the newer
  // evidence vanish.
  void serve_intents(const json& intents) { cloud.on("GET", "/v2/intents", kit::Reply::json(200, {{"intents", intents}})); }

  std::vector<json> uploads() const {
    std::vector<json> out;
    for (const auto& r : cloud.requests_for("POST", "/v2/evolution-tracks/batch-upsert")) out.push_back(r.json());
    return out;
  }

  model_test::FakeModel model;
  kit::LogCapture logs;
};

TEST_F(TrackBuild, DecisionListingPagesUntilTotalCount) {
  auto page = [](int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"decisionId", "d"}, {"summary", "s"}});
    return list;
  };
  struct Case {
    json total;
    std::size_t requests;
  };
  // 237 needs pages of 100, 100 and 37. With 200 the second full page already reaches the total,
  // so no third request follows. Without a total the listing stops after one page, even a full
  // one.
  for (const auto& c : std::vector<Case>{{237, 3}, {200, 2}, {nullptr, 1}}) {
    cloud.on(
        "GET", "/v2/decisions",
        std::vector<kit::Reply>{kit::Reply::json(200, {{"decisions", page(100)}, {"totalCount", c.total}}),
                                kit::Reply::json(200, {{"decisions", page(100)}, {"totalCount", c.total}}),
                                kit::Reply::json(200, {{"decisions", page(37)}, {"totalCount", c.total}})});
    // Requests pile up over the cases, so each case counts only those made after this point.
    const auto before = cloud.requests_for("GET", "/v2/decisions").size();
    auto all = source::list_all_decisions(*api, "git@host:a/b");
    ASSERT_TRUE(all.ok());
    auto sent = cloud.requests_for("GET", "/v2/decisions");
    ASSERT_EQ(sent.size() - before, c.requests) << c.total.dump();
    // The origin holds an at sign, a colon and a slash, which have to be percent-encoded to stay
    // one query value.
    EXPECT_EQ(sent[before].target, "/v2/decisions?origin=git%40host%3Aa%2Fb&limit=100&offset=0");
    if (c.requests == 3) {
      EXPECT_EQ(sent.back().param("offset"), "200");
    }
  }
}

TEST_F(TrackBuild, RebuildUploadsFinishedTracksAndCountsWhatWasDropped) {
  serve_intents(json::array({{{"id", "a"}, {"title", "A"}, {"createdAt", "2024-01-01T00:00:00Z"}},
                             {{"id", "b"}, {"title", "B"}, {"createdAt", "2024-01-02T00:00:00Z"}}}));
  cloud.on("GET", "/v2/decisions",
           kit::Reply::json(200, {{"decisions", {{{"decisionId", "d"}, {"summary", "Dropped X"}, {"decisionType", "abandoned"},
                                                  {"createdAt", "2024-01-03T00:00:00Z"}}}}}));
  // The id ghost is unknown to the cloud and is the one piece of evidence dropped. Lonely has a
  // single step with valid evidence, so it enters as a new track and falls only at the final
  // check.
  model.on("evolution-tracks", [](const std::string&) {
    return json{{"newTracks", {{{"title", "Storage"}, {"kind", "reversal"},
                                {"steps", {{{"label", "Began"}, {"intentIds", {"a", "ghost"}}},
                                           {{"label", "Dropped"}, {"decisionIds", {"d"}}}}}},
                               {{"title", "Lonely"}, {"steps", {{{"label", "One"}, {"intentIds", {"b"}}}}}}}}}
        .dump();
  });
  auto analyzer = model.analyzer({"evolution-tracks"});
  service::EvolutionTrackService tracks(*api, analyzer);
  auto outcome = tracks.build("o", false, "en", "m|evolution-tracks@v1", nullptr);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->written, 1u);
  // Both tracks count as new although one is never uploaded: the count is taken when blocks are
  // applied, before the tracks are finished.
  EXPECT_EQ(outcome->new_tracks, 2u);
  EXPECT_EQ(outcome->dropped_tracks, 1u);
  EXPECT_EQ(outcome->dropped_evidence, 1u);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["mode"], "rebuild");
  EXPECT_EQ(sent[0]["modelVersion"], "m|evolution-tracks@v1");
  EXPECT_EQ(sent[0]["tracks"][0]["kind"], "reversal");
  // A track made in this run has no stored id, and the key is absent, not null.
  EXPECT_FALSE(sent[0]["tracks"][0].contains("id"));
  // The model gave no date; this one comes from the decision d.
  EXPECT_EQ(sent[0]["tracks"][0]["steps"][1]["at"], "2024-01-03T00:00:00Z");
  // A rebuild starts from nothing, so the stored tracks are not even fetched.
  EXPECT_TRUE(cloud.requests_for("GET", "/v2/evolution-tracks").empty());
}

TEST_F(TrackBuild, ExtendSendsOnlyNewerEvidenceCountingUnreadableDatesAsNewer) {
  // The latest stored step is at 10:00:00.500. The intent dated exactly then is not newer, the one
  // at .900 is, and the undated one is sent too because its age cannot be told.
  serve_intents(json::array({{{"id", "old"}, {"title", "Old"}, {"createdAt", "2024-05-01T10:00:00Z"}},
                             {{"id", "same"}, {"title", "Same"}, {"createdAt", "2024-05-01T10:00:00.500Z"}},
                             {{"id", "frac"}, {"title", "Frac"}, {"createdAt", "2024-05-01T10:00:00.900Z"}},
                             {{"id", "undated"}, {"title", "Undated"}}}));
  cloud.on("GET", "/v2/decisions", kit::Reply::json(200, {{"decisions", json::array()}}));
  cloud.on("GET", "/v2/evolution-tracks",
           kit::Reply::json(200, {{"tracks", {{{"id", "T1"}, {"title", "Stored"}, {"kind", "evolution"},
                                               {"steps", {{{"label", "Began"}, {"intentIds", {"old"}}, {"at", "2024-05-01T10:00:00Z"}},
                                                          {{"label", "Moved"}, {"intentIds", {"same"}},
                                                           {"at", "2024-05-01T10:00:00.500Z"}}}}},
                                              {{"id", "T2"}, {"title", "Untouched"}, {"steps", json::array()}}}}}));
  model.on("evolution-tracks", [](const std::string& user) {
    const json msg = json::parse(user);
    std::vector<std::string> ids;
    for (const auto& i : msg["intents"]) ids.push_back(i["id"]);
    // A failed EXPECT lets the handler go on; an ASSERT could not be used here, since it returns
    // without a value.
    EXPECT_EQ(ids, (std::vector<std::string>{"frac", "undated"}));
    return json{{"extensions", {{{"trackKey", "t0"}, {"appendSteps", {{{"label", "Sped up"}, {"intentIds", {"frac", "old"}}}}}}}}}
        .dump();
  });
  auto analyzer = model.analyzer({"evolution-tracks"});
  service::EvolutionTrackService tracks(*api, analyzer);
  auto outcome = tracks.build("o", true, "en", "v", nullptr);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->extended, 1u);
  EXPECT_EQ(outcome->written, 1u);
  EXPECT_EQ(logs.count("EVOLUTION: 1 intent(s) or decision(s) of o have no readable date; counted as newer"), 1u);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["mode"], "extend");
  // T2 was not changed by the model, so only T1 is sent.
  ASSERT_EQ(sent[0]["tracks"].size(), 1u);
  EXPECT_EQ(sent[0]["tracks"][0]["id"], "T1");
  // The upload holds the whole track: the two stored steps and the one added.
  EXPECT_EQ(sent[0]["tracks"][0]["steps"].size(), 3u);

  // Nothing newer now: no prompt, no model, no upload.
  serve_intents(json::array({{{"id", "old"}, {"title", "Old"}, {"createdAt", "2024-05-01T10:00:00Z"}}}));
  auto idle = tracks.build("o", true, "en", "v", nullptr);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle->written, 0u);
  // The model's call log covers both builds, so one call means that the second build made none.
  EXPECT_EQ(model.calls("evolution-tracks").size(), 1u);
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(TrackBuild, AModelFailureUploadsNothing) {
  std::vector<json> intents;
  // 170 intents make blocks of 80, 80 and 10, hence the three steps of progress expected below.
  for (int i = 0; i < 170; ++i) intents.push_back({{"id", "i" + std::to_string(i)}, {"title", "T"}});
  serve_intents(intents);
  cloud.on("GET", "/v2/decisions", kit::Reply::json(200, {{"decisions", json::array()}}));
  int calls = 0;
  model.server.on("POST", "/v1/messages", [&](const kit::Request&) {
    // The first two blocks get an empty but readable answer, and only the last one fails. A build
    // that uploaded block by block would have had its chance by then.
    return ++calls < 3 ? model_test::model_reply("{}") : kit::Reply::json(400, {{"error", {{"message", "bad request"}}}});
  });
  auto analyzer = model.analyzer({"evolution-tracks"});
  service::EvolutionTrackService tracks(*api, analyzer);
  std::vector<std::uint32_t> steps;
  auto outcome = tracks.build("o", false, "en", "v", [&](std::uint32_t k, std::uint32_t n) {
    EXPECT_EQ(n, 3u);
    steps.push_back(k);
  });
  EXPECT_FALSE(outcome.ok());
  // Progress is told before a block's model call, so the failing third block is reported as well.
  EXPECT_EQ(steps, (std::vector<std::uint32_t>{1, 2, 3}));
  // Uploading waits until all blocks have succeeded, so a failure midway leaves the stored tracks
  // as they were.
  EXPECT_TRUE(uploads().empty());
}

}  // namespace
