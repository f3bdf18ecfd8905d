// The feature catalog: readers of the cloud's records, accretion against a scripted model,
// the hierarchy readers, the upload payload, and whole builds against a fake cloud.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/log_capture.hpp"
#include "model_fixture.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/features/accretion.hpp"
#include "quorrel/services/features/hierarchy.hpp"
#include "quorrel/services/features/service.hpp"
#include "quorrel/services/features/source.hpp"
#include "quorrel/handlers/feature/feature.hpp"
#include "quorrel/sync_timer.hpp"

namespace {

using nlohmann::json;
namespace types = quorrel::services::features::types;
namespace source = quorrel::services::features::source;
namespace accretion = quorrel::services::features::accretion;
namespace hierarchy = quorrel::services::features::hierarchy;
namespace service = quorrel::services::features::service;
using types::CatalogFeature;
using types::SourceIntent;

// Only the id and title vary; paths, creation time and the rest stay blank, so a test that calls
// this cares about which intent went where and not about its content.
SourceIntent intent(const std::string& id) { return SourceIntent{id, "Title " + id, "", {}, "", std::nullopt}; }

// new_auto also records the title and description as the originals, so a later change to title
// leaves original_title behind. Setting the id afterwards is what makes the feature count as
// stored: the payload then sends the id, omits the originals and does not place it under a seed.
CatalogFeature stored(const std::string& id, const std::string& title, std::vector<std::string> intents,
                      bool locked = false) {
  auto f = CatalogFeature::new_auto(title, "about " + title, std::nullopt);
  f.id = id;
  f.intent_ids = std::move(intents);
  f.locked = locked;
  return f;
}

// Keeps the order of the array, so comparing the result checks order as well as membership. An id
// that is not a string makes the json conversion throw, which fails the test.
std::vector<std::string> ids_of(const json& intents) {
  std::vector<std::string> out;
  for (const auto& i : intents) out.push_back(i["id"]);
  return out;
}

// The three readers differ in strictness: intents are trimmed and dropped when blank, catalog
// features are taken nearly as they stand, and super-features are matched on the exact level text.
TEST(FeatureSource, ReadersKeepWhatQualifiesAndSkipTheRest) {
  struct Case {
    json value;
    bool kept;
  };
  // Only a real boolean false in featureWorthy drops an intent; the string "false" and null both
  // keep it. An empty id, a title of spaces and a numeric id each drop the record.
  const std::vector<Case> intents = {
      {{{"id", "a"}, {"title", " Cache  "}, {"featureWorthy", false}}, false},
      {{{"id", "a"}, {"title", "Cache"}, {"featureWorthy", "false"}}, true},
      {{{"id", "a"}, {"title", "Cache"}, {"featureWorthy", nullptr}}, true},
      {{{"id", ""}, {"title", "Cache"}}, false},
      {{{"id", "a"}, {"title", "   "}}, false},
      {{{"id", 7}, {"title", "Cache"}}, false},
  };
  // The streamed dump names the failing row, since the rows share one line number.
  for (const auto& c : intents) EXPECT_EQ(source::map_intent(c.value).has_value(), c.kept) << c.value.dump();

  // Inside paths, bad entries are skipped one by one and do not reject the intent: "" and 3 go,
  // "x.rs" and "y.rs" stay in order. A missing createdAt reads as an empty string.
  auto i = source::map_intent(
      {{"id", "a"}, {"title", "  Cache "}, {"scope", {{"paths", json::array({"x.rs", "", 3, "y.rs"})}}}});
  ASSERT_TRUE(i);
  EXPECT_EQ(i->title, "Cache");
  EXPECT_EQ(i->paths, (std::vector<std::string>{"x.rs", "y.rs"}));
  EXPECT_EQ(i->created_at, "");

  // Unlike map_intent, this reader accepts an empty id, leaves the spaces around the title and
  // keeps "" among the intent ids, dropping just the number 4. An empty originalTitle falls back
  // to the title. The text "null" counts as no domain, while "NULL" survives as a verdict, and a
  // locked value that is not a boolean reads as false.
  auto f = source::map_catalog_feature({{"id", ""},
                                        {"title", " Sync "},
                                        {"originalTitle", ""},
                                        {"intentIds", json::array({"i1", "", 4})},
                                        {"domain", "null"},
                                        {"driftVerdict", "NULL"},
                                        {"locked", "yes"}});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->id, "");
  EXPECT_EQ(f->title, " Sync ");
  EXPECT_EQ(f->original_title, " Sync ");
  EXPECT_EQ(f->intent_ids, (std::vector<std::string>{"i1", ""}));
  EXPECT_FALSE(f->domain);
  EXPECT_EQ(f->drift_verdict, "NULL");
  EXPECT_FALSE(f->locked);
  // An absent id rejects the record, although the empty id above was accepted.
  EXPECT_FALSE(source::map_catalog_feature({{"title", "no id"}}));

  // s1 is the one seed, because "Super-feature" with a capital does not match. The children are
  // looser: f3 has the level "Feature" and still lends its title, while f2 is left out for its
  // empty title.
  const std::vector<json> listing = {
      {{"id", "s1"}, {"title", "Storage"}, {"level", "super-feature"}, {"category", ""}},
      {{"id", "f1"}, {"title", "Cache"}, {"level", "feature"}, {"parentId", "s1"}},
      {{"id", "f2"}, {"title", ""}, {"level", "feature"}, {"parentId", "s1"}},
      {{"id", "f3"}, {"title", "Sync"}, {"level", "Feature"}, {"parentId", "s1"}},
      {{"id", "s2"}, {"title", "Other"}, {"level", "Super-feature"}},
  };
  auto seeds = source::map_super_catalog(listing);
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].feature_titles, (std::vector<std::string>{"Cache", "Sync"}));
  // An empty category is kept as a present value here, not turned into an absent one.
  EXPECT_EQ(seeds[0].category, "");
}

// The labeled features define which feature keys exist, here f1 and f4; a key outside that list is
// ignored wherever a reply names it.
TEST(FeatureHierarchy, ReadersClaimKeysOnceAndCheckSuperKeys) {
  const std::vector<types::LabeledFeature> labeled = {{"f1", "A", "", {}}, {"f4", "B", "", {}}};
  // The reply wraps its JSON in prose and a code fence, which the reader has to get past. Group 0
  // falls away because f9 is unknown, and group 1 because its title is blank, without using up f1.
  // Group 2 takes f4 once despite the repeat, so group 3 is left with f1.
  auto supers = hierarchy::parse_hierarchy(
      "Here:\n```json\n" +
          json{{"superFeatures", json::array({{{"title", "None"}, {"featureKeys", {"f9"}}},
                                              {{"title", " "}, {"featureKeys", {"f1"}}},
                                              {{"title", "Core"}, {"category", " Security "}, {"featureKeys", {"f4", "f4"}}},
                                              {{"title", "Dup"}, {"category", "backend"}, {"featureKeys", {"f4", "f1"}}}})}}
              .dump() +
          "\n```",
      labeled);
  ASSERT_EQ(supers.size(), 2u);
  // Keys come from the position in the reply, not in the result: dropping groups 0 and 1 leaves
  // sf2 and sf3, not sf0 and sf1.
  EXPECT_EQ(supers[0].key, "sf2");
  EXPECT_EQ(supers[0].feature_keys, (std::vector<std::string>{"f4"}));
  EXPECT_EQ(supers[0].category, "security");
  EXPECT_EQ(supers[1].key, "sf3");
  EXPECT_EQ(supers[1].feature_keys, (std::vector<std::string>{"f1"}));
  // "backend" is not an accepted category, so it is dropped while the group itself stays. "
  // Security " above was trimmed and lowercased first.
  EXPECT_FALSE(supers[1].category);

  std::vector<types::SuperFeatureSeed> seeds;
  // Six seeds make sf0 to sf5 the valid super keys, and sfN stands for the seed at index N.
  for (int i = 0; i < 6; ++i) seeds.push_back({"id" + std::to_string(i), "S", "", {}, {}});
  // sf7 is past the six seeds, so f1 remains free for its second entry. "sf+2" and "sf02" both
  // read as index 2, giving id2. f5 is not a labeled feature, and "sf1x" fails on its trailing
  // letter, so f4 keeps id2.
  auto placements = hierarchy::parse_placements(
      json{{"placements", json::array({{{"featureKey", "f1"}, {"superKey", "sf7"}},
                                       {{"featureKey", "f1"}, {"superKey", "sf+2"}},
                                       {{"featureKey", "f4"}, {"superKey", "sf02"}},
                                       {{"featureKey", "f5"}, {"superKey", "sf1"}},
                                       {{"featureKey", "f4"}, {"superKey", "sf1x"}}})}}
          .dump(),
      labeled, seeds);
  EXPECT_EQ(placements, (hierarchy::Placements{{"f1", "id2"}, {"f4", "id2"}}));

  // An unaccepted category does not use up its key: "backend" is skipped, "UX" is lowercased and
  // taken for sf0, and the later "ai" does not replace it. sf9 has no seed among the six. Results
  // are filed under the seed's id, not its key.
  auto categories = hierarchy::parse_categories(
      json{{"categories", json::array({{{"key", "sf0"}, {"category", "backend"}},
                                       {{"key", "sf0"}, {"category", "UX"}},
                                       {{"key", "sf0"}, {"category", "ai"}},
                                       {{"key", "sf9"}, {"category", "ai"}}})}}
          .dump(),
      seeds);
  EXPECT_EQ(categories, (hierarchy::Categories{{"id0", "ux"}}));
  // A reply without JSON gives an empty map and not an error, so callers see it as nothing
  // categorized.
  EXPECT_TRUE(hierarchy::parse_categories("no json here", seeds).empty());
}

// Client keys follow catalog positions, and a feature without intents is left out without
// renumbering the others. Two super-features and four of the five features make six records.
TEST(FeaturePayload, RecordsCarryKeysParentsAndOriginalsByRule) {
  std::vector<CatalogFeature> catalog = {
      stored("c0", "Stored", {"i1"}),
      stored("c1", "Empty", {}),
      CatalogFeature::new_auto("New", "fresh", std::string("ui")),
      CatalogFeature::new_auto("Placed", "p", std::nullopt),
      stored("c4", "Refined", {"i4"}),
  };
  // These features need intents, or they would be left out of the payload like c1.
  catalog[2].intent_ids = {"i2"};
  catalog[3].intent_ids = {"i3"};
  // Changed after stored() recorded "Refined" as the original, so the record has an original that
  // differs from its title and could show up in the upload if the rule broke.
  catalog[4].title = "Refined now";
  catalog[4].drift_verdict = "refinement";
  const std::vector<types::SuperFeature> supers = {{"sf0", "Zero", "", {"f0"}, std::string("data")},
                                                   {"sf2", "Two", "", {"f2", "f4"}, std::nullopt}};
  // f4 appears both here and under sf2. The last record expects parentKey sf2 and no parentId,
  // since c4 is stored.
  const hierarchy::Placements placements = {{"f3", "seed-9"}, {"f4", "seed-9"}};
  // Super-features come first and features follow in catalog order, which the indexes below rely
  // on.
  auto records = service::build_payload(catalog, supers, placements);
  std::vector<json> out;
  for (const auto& r : records) out.push_back(r.to_json());
  ASSERT_EQ(out.size(), 6u);
  // Whole objects are compared where an extra field would matter, for instance an id on a record
  // that has none. A super-feature always sends an intentIds array, empty here.
  EXPECT_EQ(out[0], json({{"category", "data"}, {"clientKey", "sf0"}, {"description", ""}, {"intentIds", json::array()},
                          {"level", "super-feature"}, {"title", "Zero"}}));
  EXPECT_EQ(out[1]["clientKey"], "sf2");
  EXPECT_FALSE(out[1].contains("category"));
  EXPECT_EQ(out[2], json({{"clientKey", "f0"}, {"description", "about Stored"}, {"id", "c0"}, {"intentIds", {"i1"}},
                          {"level", "feature"}, {"parentKey", "sf0"}, {"title", "Stored"}}));
  // A feature without an id sends its original title and description so that later drift can be
  // measured against them.
  EXPECT_EQ(out[3], json({{"clientKey", "f2"}, {"description", "fresh"}, {"domain", "ui"}, {"intentIds", {"i2"}},
                          {"level", "feature"}, {"originalDescription", "fresh"}, {"originalTitle", "New"},
                          {"parentKey", "sf2"}, {"title", "New"}}));
  // parentId holds the id of a super-feature the cloud already has, while parentKey refers to a
  // clientKey inside the same upload.
  EXPECT_EQ(out[4]["parentId"], "seed-9");
  // A stored feature is never placed, and keeps no originals.
  EXPECT_EQ(out[5], json({{"clientKey", "f4"}, {"description", "about Refined"}, {"driftVerdict", "refinement"},
                          {"id", "c4"}, {"intentIds", {"i4"}}, {"level", "feature"}, {"parentKey", "sf2"},
                          {"title", "Refined now"}}));
}

// gtest builds a new fixture for each test, so model handlers, recorded calls and captured log
// lines start empty each time.
class Accretion : public ::testing::Test {
 protected:
  model_test::FakeModel model;
  kit::LogCapture logs;
};

TEST_F(Accretion, BlocksReportProgressAndApplyNewFeaturesRefinementsAndSpinOffs) {
  // Block 1 makes a feature under the key f1 (which then names it, not the locked feature),
  // splits f0 off and renames f1; block 2 assigns to the new feature's position key and
  // tries to rename the locked feature.
  int block = 0;
  // The handler captures block by reference and runs inside accrete, so it can answer by call
  // number. It uses EXPECT because ASSERT needs a function returning void.
  model.on("feature-accretion", [&](const std::string& user) {
    const json msg = json::parse(user);
    ++block;
    if (block == 1) {
      EXPECT_EQ(ids_of(msg["intents"]), (std::vector<std::string>{"a", "b"}));
      // The main call sends each feature with its originals beside its current text, which lets
      // the model judge drift.
      EXPECT_EQ(msg["catalog"][0], json({{"domain", "db"}, {"key", "f0"}, {"locked", false},
                                         {"originalSummary", "about Store"}, {"originalTitle", "Store"},
                                         {"summary", "about Store"}, {"title", "Store"}}));
      // Store is f0 and the locked feature f1. The new feature claims the name f1 for this reply,
      // so the rename and intent b reach it at index 2. The different-concept verdict leaves Store
      // alone and adds Blob store at index 3, and intent a, assigned to f0, follows the spin-off.
      return json{{"newFeatures", {{{"key", "f1"}, {"title", " Search "}, {"description", "find"}, {"domain", "null"}}}},
                  {"refinements", {{{"featureKey", "f0"}, {"newTitle", "Blob store"}, {"driftVerdict", "different-concept"}},
                                   {{"featureKey", "f1"}, {"newTitle", "Renamed"}}}},
                  {"assignments", {{{"intentId", "a"}, {"featureKey", "f0"}}, {{"intentId", "b"}, {"featureKey", "f1"}}}}}
          .dump();
    }
    EXPECT_EQ(ids_of(msg["intents"]), (std::vector<std::string>{"c"}));
    // Store, Pinned, Renamed and Blob store; features still without intents are sent too.
    EXPECT_EQ(msg["catalog"].size(), 4u);
    // A key chosen by a reply lasts for that reply alone. Here f1 means the locked feature again,
    // so its rename is ignored, and Renamed is reached by its position, f2.
    return json{{"assignments", {{{"intentId", "c"}, {"featureKey", "f2"}}}},
                {"refinements", {{{"featureKey", "f1"}, {"newTitle", "Locked rename"}}}}}
        .dump();
  });
  auto analyzer = model.analyzer({"feature-accretion"});
  std::vector<CatalogFeature> catalog = {stored("s0", "Store", {}), stored("s1", "Pinned", {}, true)};
  catalog[0].domain = "db";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  // Three intents in blocks of two give two blocks, {a, b} and {c}, hence the progress pairs {1,
  // 2} and {2, 2}.
  auto result = accretion::accrete(analyzer, catalog, {intent("a"), intent("b"), intent("c")}, 2,
                                   [&](std::uint32_t k, std::uint32_t n) { progress.emplace_back(k, n); });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 2}}));
  const auto& c = result->catalog;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].title, "Store");
  EXPECT_TRUE(c[0].intent_ids.empty());
  EXPECT_EQ(c[1].title, "Pinned");
  EXPECT_TRUE(c[1].intent_ids.empty());
  EXPECT_EQ(c[2].title, "Renamed");
  // A rename moves the title but not the original, and a refinement that names no verdict is
  // recorded as "refinement".
  EXPECT_EQ(c[2].original_title, "Search");
  EXPECT_EQ(c[2].drift_verdict, "refinement");
  EXPECT_FALSE(c[2].domain);
  EXPECT_EQ(c[2].intent_ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(c[3].title, "Blob store");
  // The spin-off inherits the domain of the feature it was split from.
  EXPECT_EQ(c[3].domain, "db");
  EXPECT_EQ(c[3].drift_verdict, "different-concept");
  EXPECT_EQ(c[3].intent_ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(result->drift_spinoffs, 1u);
  EXPECT_EQ(result->forced_fallback, 0u);
  // One call per block: with every intent placed by the main reply there is nothing to retry.
  EXPECT_EQ(model.calls("feature-accretion").size(), 2u);
  EXPECT_EQ(logs.count("FEATURES/accretion: block 1 left"), 0u);
}

TEST_F(Accretion, OutsideAssignmentsAreRejectedAndLeftoversRetryThenFallBack) {
  // Main reply: assigns an intent of another block and leaves b and c; the retry places c
  // and again names an intent it was not given; b ends in a fresh "Unsorted".
  int call = 0;
  model.on("feature-accretion", [&](const std::string& user) {
    ++call;
    const json msg = json::parse(user);
    if (call == 1) {
      // The leading prose must not stop the JSON from being read. zz belongs to no intent in the
      // block, so it is counted as rejected and a is still placed.
      return "Sure! " +
             json{{"assignments", {{{"intentId", "zz"}, {"featureKey", "f0"}}, {{"intentId", "a"}, {"featureKey", "f0"}}}}}
                 .dump();
    }
    // The retry carries the leftovers alone, with an added instruction and catalog entries
    // stripped of their originals.
    EXPECT_EQ(ids_of(msg["intents"]), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(msg.contains("instruction"));
    EXPECT_FALSE(msg["catalog"][0].contains("originalTitle"));
    // Intent a was placed by the first reply and is not part of the retry, so naming it again is
    // rejected and does not move it to f1. With zz that makes two rejections.
    return json{{"assignments", {{{"intentId", "c"}, {"featureKey", "f0"}}, {{"intentId", "a"}, {"featureKey", "f1"}}}}}
        .dump();
  });
  auto analyzer = model.analyzer({"feature-accretion"});
  std::vector<CatalogFeature> catalog = {stored("s0", "Store", {}), stored("s1", "Unsorted", {})};
  // A block size of 80 holds all three intents in one block, and a null progress callback is
  // allowed.
  auto result = accretion::accrete(analyzer, catalog, {intent("a"), intent("b"), intent("c")}, 80, nullptr);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const auto& c = result->catalog;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].intent_ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(c[1].intent_ids.empty());  // a stored "Unsorted" is not the fallback
  EXPECT_EQ(c[2].title, "Unsorted");
  // No id means the fallback was created in this run, though a stored feature has the same title.
  EXPECT_FALSE(c[2].id);
  EXPECT_EQ(c[2].description, accretion::UNSORTED_DESCRIPTION);
  EXPECT_EQ(c[2].intent_ids, (std::vector<std::string>{"b"}));
  // Counts intents forced into the fallback, not fallback features.
  EXPECT_EQ(result->forced_fallback, 1u);
  EXPECT_EQ(result->rejected_assignments, 2u);
  EXPECT_EQ(logs.count("FEATURES/accretion: block 1 rejected 2 assignment(s) to intents outside the block"), 1u);
  EXPECT_EQ(logs.count("FEATURES/accretion: block 1 forcing 1 intent(s) into 'Unsorted'"), 1u);
}

TEST_F(Accretion, UnreadableRepliesSendTheWholeBlockToUnsortedAndAFailedCallFails) {
  model.on("feature-accretion", [](const std::string&) { return std::string("I cannot help with that."); });
  auto analyzer = model.analyzer({"feature-accretion"});
  // A block size of 1 makes two blocks, and each costs a main call and a retry, which gives the
  // four calls checked below. An unreadable reply is not an error: the run succeeds and both
  // intents end in the fallback.
  auto result = accretion::accrete(analyzer, {}, {intent("a"), intent("b")}, 1, nullptr);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->catalog.size(), 1u);  // one fallback serves every block
  EXPECT_EQ(result->catalog[0].intent_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(result->forced_fallback, 2u);
  EXPECT_EQ(model.calls("feature-accretion").size(), 4u);

  // The analyzer has no prompts, so the call itself fails. That ends the run with an error, where
  // a bad reply would have led to the fallback.
  auto missing = model.analyzer({});
  auto failed = accretion::accrete(missing, {}, {intent("a")}, 80, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Missing prompt: feature-accretion. Fetch prompts from API first.");
}

// Whole builds against the fake cloud.
class FeatureBuild : public cloud_test::CloudTest {
 protected:
  // gtest calls just the override, so the base setup has to be invoked by hand, and before
  // sign_in, which relies on it.
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
  }

  // Call this before a build; a test may then replace a single route with cloud.on. The upsert
  // reply has a string and a negative number among its counts, and both are read as 0, as the log
  // line in the rebuild test shows.
  void serve(const json& intents, const json& features) {
    cloud.on("GET", "/v2/intents", kit::Reply::json(200, {{"intents", intents}}));
    cloud.on("GET", "/v2/features", kit::Reply::json(200, {{"features", features}}));
    cloud.on("POST", "/v2/features/batch-upsert",
             kit::Reply::json(200, {{"inserted", 2}, {"updatedLocked", "x"}, {"softDeleted", -1}}));
    cloud.on("POST", "/v2/features/categorize", kit::Reply::json(200, {{"updated", 1}}));
  }

  // Expects exactly one upload in the whole test so far, so a second build that uploads would fail
  // here. It returns a null json when nothing was sent, since ASSERT cannot be used in a function
  // that returns a value.
  json upload() const {
    auto sent = cloud.requests_for("POST", "/v2/features/batch-upsert");
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? json() : sent[0].json();
  }

  model_test::FakeModel model;
  kit::LogCapture logs;
};

TEST_F(FeatureBuild, RebuildStartsFromLockedFeaturesGroupsUploadsAndCategorizes) {
  // The intents arrive newest first and the handler expects i1 before i2, so the build has to sort
  // by createdAt. i3 is not feature-worthy and never reaches the model. Unlocked U is discarded by
  // a rebuild, which frees i1 to be assigned again.
  serve(json::array({{{"id", "i2"}, {"title", "Later"}, {"createdAt", "2024-02-01T00:00:00Z"}},
                     {{"id", "i1"}, {"title", "Earlier"}, {"createdAt", "2024-01-01T00:00:00Z"}},
                     {{"id", "i3"}, {"title", "Skip"}, {"featureWorthy", false}}}),
        json::array({{{"id", "L"}, {"title", "Locked"}, {"level", "feature"}, {"locked", true}, {"intentIds", {"old"}}},
                     {{"id", "U"}, {"title", "Unlocked"}, {"level", "feature"}, {"intentIds", {"i1"}}},
                     {{"id", "S"}, {"title", "Group"}, {"level", "super-feature"}}}));
  model.on("feature-accretion", [](const std::string& user) {
    const json msg = json::parse(user);
    EXPECT_EQ(msg["catalog"].size(), 1u);  // only the locked feature
    EXPECT_EQ(ids_of(msg["intents"]), (std::vector<std::string>{"i1", "i2"}));
    // A lock protects the title but does not refuse intents: i1 goes to locked L under f0.
    return json{{"newFeatures", {{{"key", "n"}, {"title", "Search"}}}},
                {"assignments", {{{"intentId", "i1"}, {"featureKey", "f0"}}, {{"intentId", "i2"}, {"featureKey", "n"}}}}}
        .dump();
  });
  model.on("feature-hierarchy", [](const std::string& user) {
    // The hierarchy prompt is plain text with one line per feature, not JSON. Search follows L in
    // the catalog and is therefore f1, whatever key the model chose for it.
    EXPECT_NE(user.find("- f1 \u2014 Search: "), std::string::npos);
    return json{{"superFeatures", {{{"title", "Core"}, {"category", "data"}, {"featureKeys", {"f0", "f1"}}}}}}.dump();
  });
  model.on("feature-categorize", [](const std::string& user) {
    // sf0 here is S from the cloud's listing, not the Core group just uploaded: the fake answers
    // with its fixed reply and does not store uploads, so S still has no category.
    EXPECT_EQ(json::parse(user)["superFeatures"][0]["key"], "sf0");
    return json{{"categories", {{{"key", "sf0"}, {"category", "ux"}}}}}.dump();
  });
  auto analyzer = model.analyzer({"feature-accretion", "feature-hierarchy", "feature-categorize"});
  service::FeatureService features(api);
  auto outcome = features.build(analyzer, "github.com:team/app", nullptr, false);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  // Counts L and Search; the Core super-feature is not included.
  EXPECT_EQ(outcome->count, 2u);
  EXPECT_EQ(outcome->categorized, 1u);

  const json body = upload();
  EXPECT_EQ(body["mode"], "rebuild");
  EXPECT_EQ(body["origin"], "github.com:team/app");
  ASSERT_EQ(body["features"].size(), 3u);
  EXPECT_EQ(body["features"][0]["clientKey"], "sf0");
  EXPECT_EQ(body["features"][1]["id"], "L");
  // New intents are appended after those the locked feature already held, including "old", which
  // the cloud no longer lists.
  EXPECT_EQ(body["features"][1]["intentIds"], json({"old", "i1"}));
  EXPECT_EQ(body["features"][2]["parentKey"], "sf0");
  EXPECT_EQ(logs.count("Batch-upsert features (mode=rebuild): 2 inserted, 0 updated, 0 soft-deleted"), 1u);
  auto categorize = cloud.requests_for("POST", "/v2/features/categorize");
  ASSERT_EQ(categorize.size(), 1u);
  // The model's sf0 is translated back to the cloud id before it is sent.
  EXPECT_EQ(categorize[0].json()["categories"], json::array({{{"category", "ux"}, {"id", "S"}}}));
}

TEST_F(FeatureBuild, ExtendAssignsOnlyUnheldIntentsAndPlacesNewFeatures) {
  // F already holds i1, so i2 is the one intent left to assign. S has a category, which later
  // makes the categorize step unnecessary.
  serve(json::array({{{"id", "i1"}, {"title", "Held"}}, {{"id", "i2"}, {"title", "New one"}}}),
        json::array({{{"id", "F"}, {"title", "Known"}, {"level", "feature"}, {"intentIds", {"i1"}}, {"parentId", "S"}},
                     {{"id", "S"}, {"title", "Group"}, {"level", "super-feature"}, {"category", "data"}}}));
  model.on("feature-accretion", [](const std::string& user) {
    EXPECT_EQ(ids_of(json::parse(user)["intents"]), (std::vector<std::string>{"i2"}));
    return json{{"newFeatures", {{{"key", "x"}, {"title", "Fresh"}}}},
                {"assignments", {{{"intentId", "i2"}, {"featureKey", "x"}}}}}
        .dump();
  });
  model.on("feature-placement", [](const std::string& user) {
    const json msg = json::parse(user);
    // The first feature offered for placement is the new one at position 1, not stored F at
    // position 0.
    EXPECT_EQ(msg["features"][0]["key"], "f1");
    EXPECT_EQ(msg["superFeatures"][0], json({{"description", ""}, {"key", "sf0"}, {"title", "Group"}}));
    return json{{"placements", {{{"featureKey", "f1"}, {"superKey", "sf0"}}}}}.dump();
  });
  auto analyzer = model.analyzer({"feature-accretion", "feature-placement", "feature-categorize"});
  service::FeatureService features(api);
  // The last argument selects extend; false in the rebuild test selects rebuild.
  auto outcome = features.build(analyzer, "o", nullptr, true);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->count, 2u);
  EXPECT_EQ(outcome->categorized, 0u);  // every super-feature has a category
  const json body = upload();
  EXPECT_EQ(body["mode"], "extend");
  ASSERT_EQ(body["features"].size(), 2u);
  // F is listed under S, yet its record carries no parentId; an extend sends a parent just for the
  // feature it placed.
  EXPECT_FALSE(body["features"][0].contains("parentId"));
  EXPECT_EQ(body["features"][1]["parentId"], "S");
  EXPECT_TRUE(model.calls("feature-categorize").empty());
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/features/categorize").empty());

  // Once every intent is held, an extend does nothing at all.
  cloud.on("GET", "/v2/features",
           kit::Reply::json(200, {{"features", json::array({{{"id", "F"}, {"title", "Known"}, {"level", "feature"},
                                                            {"intentIds", {"i1", "i2"}}}})}}));
  // The listing now shows F holding both i1 and i2. The count is 0 although the catalog has a
  // feature, and the model call total stays at the one made by the first build.
  auto again = features.build_catalog(analyzer, "o", service::Mode::Extend, std::nullopt, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->count, 0u);
  EXPECT_EQ(model.calls("feature-accretion").size(), 1u);
  EXPECT_EQ(logs.count("FEATURES: no unassigned intents for o — extend is a no-op"), 1u);
}

TEST_F(FeatureBuild, FailuresBeforeTheUploadLeaveTheCloudUntouched) {
  serve(json::array({{{"id", "i1"}, {"title", "One"}}}), json::array());
  model.on("feature-accretion", [](const std::string&) {
    return json{{"newFeatures", {{{"key", "x"}, {"title", "Fresh"}}}},
                {"assignments", {{{"intentId", "i1"}, {"featureKey", "x"}}}}}
        .dump();
  });
  // The hierarchy prompt is absent too. The rebuild below still gets as far as the refused upload,
  // so a failed grouping does not end a build.
  auto analyzer = model.analyzer({"feature-accretion"});
  service::FeatureService features(api);

  // Extend with a new feature whose super-features cannot be loaded.
  cloud.on("GET", "/v2/features", std::vector<kit::Reply>{kit::Reply::json(200, {{"features", json::array()}}),
                                                          kit::Reply::json(500, {{"error", "down"}})});
  // The first listing answers with no features and the second with a 500. The catalog is read
  // first and the super-features later, when the new feature needs a place, so the failure comes
  // after accretion but before the upload.
  auto failed = features.build(analyzer, "o", nullptr, true);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/features/batch-upsert").empty());

  // The upload itself refused: the build fails and nothing is categorised.
  cloud.on("GET", "/v2/features", kit::Reply::json(200, {{"features", json::array()}}));
  // Replaces the successful reply from serve, so the rebuild gets through every step before this
  // one.
  cloud.on("POST", "/v2/features/batch-upsert", kit::Reply::json(422, {{"error", "bad"}}));
  auto refused = features.build(analyzer, "o", nullptr, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("422"), std::string::npos);
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/features/categorize").empty());
}

TEST_F(FeatureBuild, TheSyncTimersExtendRunsTheRealBuildWithoutProgress) {
  model_test::SigningKey key;
  auto o = options();
  // Must be set before the service is created, because the prompts served below are signed with
  // this key and checked against it.
  o.prompt_signing_key_hex = key.public_hex();
  api = cloud_test::ApiService::create(store, o);
  // The service was just replaced, so the sign-in from SetUp is repeated for the new one.
  sign_in();
  // The extender is given no analyzer; it takes the model key from these stored settings.
  ASSERT_TRUE(store->write([](json& root) { root["userSettings"] = {{"anthropicApiKey", "sk-test"}}; }).ok());
  model.analyzer({});  // aims the model client at the fake provider
  // Prompts come from the cloud route here, where the other builds had them handed to the
  // analyzer.
  cloud.on("GET", "/v2/prompts", kit::Reply::json(200, key.catalogue({"feature-accretion"})));
  serve(json::array({{{"id", "i1"}, {"title", "One"}}}), json::array());
  model.on("feature-accretion", [](const std::string&) {
    return json{{"newFeatures", {{{"key", "x"}, {"title", "Fresh"}}}},
                {"assignments", {{{"intentId", "i1"}, {"featureKey", "x"}}}}}
        .dump();
  });

  quorrel::sync_timer::SyncTimerInputs inputs;
  // Built after api is replaced, so that it gets the service that knows the signing key.
  inputs.feature_extender = std::make_shared<quorrel::handlers::feature::EngineFeatureExtender>(api);
  // The timer reports through the log alone, so the test reads the outcome from the upload and the
  // log line.
  quorrel::sync_timer::run_extend_and_log(inputs, "github.com:team/app");
  EXPECT_EQ(upload()["mode"], "extend");
  EXPECT_EQ(logs.count("SYNC_TIMER: feature extend for github.com:team/app \u2192 1 features (0 drift, 0 fallback)"), 1u);

  // Without a model key the run fails before any cloud or model call, and the timer logs it.
  ASSERT_TRUE(store->write([](json& root) { root["userSettings"] = json::object(); }).ok());
  // The first run already made requests, so the check compares totals and does not expect zero.
  const auto before = cloud.requests().size();
  quorrel::sync_timer::run_extend_and_log(inputs, "o");
  EXPECT_EQ(cloud.requests().size(), before);
  EXPECT_EQ(logs.count("SYNC_TIMER: feature extend failed for o: Anthropic selected for task 'feature' but no "
                       "Anthropic API key configured. Set it in Velk Code settings."),
            1u);
}

}  // namespace
