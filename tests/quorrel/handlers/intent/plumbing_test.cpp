// The request records of the intent handlers.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/handlers/intent/plumbing.hpp"
#include "support/record.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::handlers::intent;
namespace rec = support::record;

TEST(IntentPlumbing, RecordsReadDefaultsAndRefuseWrongTypes) {
  // Only the title, scope and origin are given; the values checked below are what the record fills
  // in for absent fields.
  auto create = rec::read<CreateIntentRequest>(
      json{{"title", "t"}, {"scope", {{"type", "repo"}, {"paths", json::array()}}}, {"repoOrigin", "o"}});
  ASSERT_TRUE(create.ok()) << create.error().message();
  EXPECT_EQ(create->template_type, "feature");
  EXPECT_EQ(create->original_lang, "en");
  EXPECT_FALSE(create->force);
  EXPECT_FALSE(create->quv);

  auto paged = rec::read<ListIntentsPaginatedRequest>(json{{"repoOrigin", "o"}});
  ASSERT_TRUE(paged.ok());
  EXPECT_EQ(paged->limit, 20u);
  EXPECT_EQ(paged->lang, "en");

  // A plain function pointer lets one table mix three record types. It returns true when the read
  // is refused and passes the message out through the string.
  struct Bad {
    json data;
    bool (*read)(const json&, std::string&);
    const char* fragment;
  };
  // The unary plus turns a lambda without captures into a function pointer.
  auto create_error = +[](const json& d, std::string& e) {
    auto r = rec::read<CreateIntentRequest>(d);
    if (!r.ok()) e = r.error().message();
    return !r.ok();
  };
  auto paged_error = +[](const json& d, std::string& e) {
    auto r = rec::read<ListIntentsPaginatedRequest>(d);
    if (!r.ok()) e = r.error().message();
    return !r.ok();
  };
  auto active_error = +[](const json& d, std::string& e) {
    auto r = rec::read<SetActiveIntentRequest>(d);
    if (!r.ok()) e = r.error().message();
    return !r.ok();
  };
  // Values are not coerced: the string "true" is no boolean. Null is not the same as absent
  // either, since `_agentId` may be left out, as in the first read above, but not be null. For
  // `limit`, -1 is a number out of range and gives "invalid value", while 2.5 is the wrong kind
  // and gives "invalid type".
  const Bad cases[] = {
      {{{"scope", {{"type", "repo"}, {"paths", json::array()}}}}, create_error, "missing field `title`"},
      {{{"title", "t"}, {"scope", {{"type", "repo"}, {"paths", json::array()}}}, {"repoOrigin", "o"}, {"force", "true"}},
       create_error, "invalid type"},
      {{{"title", "t"}, {"scope", {{"type", "repo"}, {"paths", json::array()}}}, {"repoOrigin", "o"}, {"_agentId", nullptr}},
       create_error, "invalid type: null"},
      {{{"repoOrigin", "o"}, {"limit", -1}}, paged_error, "invalid value"},
      {{{"repoOrigin", "o"}, {"limit", 2.5}}, paged_error, "invalid type"},
      {{{"repoOrigin", "o"}, {"intentId", "i"}, {"force", nullptr}}, active_error, "invalid type: null"},
      {"text", active_error, "expected struct SetActiveIntentRequest"},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so a read that wrongly succeeds also fails the fragment search.
    std::string error;
    EXPECT_TRUE(c.read(c.data, error)) << c.data.dump();
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.data.dump() << " -> " << error;
  }
}

}  // namespace
