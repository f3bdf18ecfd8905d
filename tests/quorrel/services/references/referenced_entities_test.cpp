// Tests of referenced entities: counts, markers and labels, trimming inactive records.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/references/referenced_entities.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::references::referenced_entities;

TEST(ReferencedEntities, CountsMarkersAndLabelsFollowTheSequence) {
  ReferencedEntities store;
  store.record("o", "s1", std::string("i1"), std::string("Login"), "agent label",
               {{"d1", RefKind::decision, "First"}, {"d2", RefKind::decision, "Second"}});
  auto list = store.list("o");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].to_json(),
            (json{{"active", true},
                  {"aid", "s1"},
                  {"entries",
                   {{{"count", 1}, {"id", "d1"}, {"kind", "decision"}, {"label", "First"}, {"seq", 2}},
                    {{"count", 1}, {"id", "d2"}, {"kind", "decision"}, {"label", "Second"}, {"seq", 3}}}},
                  {"intentId", "i1"},
                  {"label", "Login"},
                  {"lastActivity", 4},
                  {"markers", {{{"intentId", "i1"}, {"seq", 1}, {"title", "Login"}}}}}));

  // Same intent, a known id with an empty label, then the same id as another kind.
  store.record("o", "s1", std::string("i1"), std::string("Login"), "", {{"d1", RefKind::intent, ""}});
  // A new intent without a title: a marker, but the label stays.
  store.record("o", "s1", std::string("i2"), std::nullopt, "", {});
  // No intent given: the intent stays.
  store.record("o", "s1", std::nullopt, std::nullopt, "", {});
  const SessionRecord rec = store.list("o").at(0);
  EXPECT_EQ(rec.entries[0].count, 2u);
  EXPECT_EQ(rec.entries[0].label, "First");
  EXPECT_EQ(rec.entries[0].seq, 2u);
  EXPECT_EQ(rec.entries[0].kind, RefKind::decision);
  ASSERT_EQ(rec.markers.size(), 2u);
  EXPECT_EQ(rec.markers[1].title, "");
  EXPECT_EQ(rec.intent_id, "i2");
  EXPECT_EQ(rec.label, "Login");
  EXPECT_EQ(rec.last_activity, 8u);

  // A bare record starts with a null intent.
  store.record("p", "s9", std::nullopt, std::nullopt, "", {});
  EXPECT_TRUE(store.list("p").at(0).to_json()["intentId"].is_null());
  EXPECT_EQ(store.list("p").at(0).last_activity, 9u);
  EXPECT_TRUE(store.list("unknown").empty());
}

TEST(ReferencedEntities, InactiveRecordsAreTrimmedPerOriginAndActiveOnesStay) {
  ReferencedEntities store;
  for (int i = 0; i < 40; ++i) store.record("o", "s" + std::to_string(i), std::nullopt, std::nullopt, "", {});
  EXPECT_EQ(store.list("o").size(), 40u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(store.mark_inactive("s" + std::to_string(i)), 1u);
  EXPECT_EQ(store.list("o").size(), 40u);
  // The 26th inactive record pushes out the least recently active one.
  EXPECT_EQ(store.mark_inactive("s30"), 1u);
  const auto list = store.list("o");
  EXPECT_EQ(list.size(), 39u);
  for (const auto& r : list) EXPECT_NE(r.aid, "s0");

  // Marked in every origin; recorded again, it is active and first.
  store.record("p", "s30", std::nullopt, std::nullopt, "", {});
  EXPECT_EQ(store.mark_inactive("s30"), 2u);
  EXPECT_EQ(store.mark_inactive("nobody"), 0u);
  store.record("o", "s5", std::nullopt, std::nullopt, "", {});
  EXPECT_EQ(store.list("o").at(0).aid, "s5");
  EXPECT_TRUE(store.list("o").at(0).active);

  EXPECT_TRUE(store.remove("p", "s30"));
  EXPECT_FALSE(store.remove("p", "s30"));
  EXPECT_FALSE(store.remove("nowhere", "s1"));
  EXPECT_TRUE(store.list("p").empty());
}

}  // namespace
